// JSON (RFC 8259): a strict one-pass parser into a tree of plain records, read-only accessors,
// and the text helpers the application uses to answer and store JSON. There is no tree-to-text
// writer: output is composed as text with printf formats and VJsonEscape.
//
// Ownership: a VJsonValue owns everything below it (string texts, item and member blocks, keys);
// VJsonValue::Clear frees it all. Every block comes from VMalloc. A failed parse leaves the value
// null and owning nothing.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>

struct VJsonMember;

struct VJsonValue {
    enum Kind : int32_t {
        kNumber = 1,
        kNumberAlt = 2,  // read as a number by every accessor; the parser never makes it
        kString = 3,
        kTrue = 4,
        kFalse = 5,
        kNull = 6,
        kArray = 7,
        kObject = 8,
    };
    // Parse error codes; 0 is success.
    enum Error : int {
        kErrorEndOfText = 1,
        kErrorInvalidValue = 2,
        kErrorTrailingText = 3,
        kErrorInfinity = 4,
        kErrorUnclosedString = 5,
        kErrorBadEscape = 6,
        kErrorControlInString = 7,
        kErrorBadHex = 8,
        kErrorBadSurrogate = 9,
        kErrorArraySeparator = 10,
        kErrorMemberStart = 11,
        kErrorMemberColon = 12,
        kErrorObjectSeparator = 13,
        kErrorOutOfMemory = 14,
    };
    static constexpr int kMaxDepth = 1024;

    union {
        double number;         // kNumber
        char* text;            // kString: NUL-terminated copy
        VJsonValue* items;     // kArray: count records, null when empty
        VJsonMember* members;  // kObject: count records in text order, null when empty
    } payload;
    uint64_t count;  // string bytes (NULs from \u0000 included), items or members
    int32_t kind;

    [[nodiscard]] static int Parse(VJsonValue* value, const char* text);
    static void Clear(VJsonValue* value);
    static void SetString(VJsonValue* value, const char* bytes, int64_t length);
    static void Init(VJsonValue* value);

    static int32_t Type(const VJsonValue* value);
    static double Number(const VJsonValue* value);
    static const char* String(const VJsonValue* value);
    static uint64_t StringLength(const VJsonValue* value);
    static uint64_t ItemCount(const VJsonValue* value);
    static const VJsonValue* Item(const VJsonValue* value, uint64_t index);
    static uint64_t MemberCount(const VJsonValue* value);
    static const char* KeyAt(const VJsonValue* value, uint64_t index);
    static uint64_t KeyLengthAt(const VJsonValue* value, uint64_t index);
    static const VJsonValue* ValueAt(const VJsonValue* value, uint64_t index);
    static const VJsonValue* Find(const VJsonValue* value, const char* key);

    // Tree getters for loaders that read many fields of one parsed text.
    static bool GetBool(const VJsonValue* object, const char* key, bool fallback);
    static double GetNumber(const VJsonValue* object, const char* key, double fallback);
    static VString GetString(const VJsonValue* object, const char* key, const char* fallback);
    // Zeroes the bytes of every string value (not the keys) in the tree.
    static void WipeStrings(VJsonValue* value);
};

struct VJsonMember {
    char* key;           // NUL-terminated copy of the decoded key
    uint64_t keyLength;  // bytes
    VJsonValue value;
};

// Parses a JSON text into a value on the stack and clears it when the owner leaves scope.
class VJsonDocument {
public:
    VJsonDocument() { VJsonValue::Init(&root_); }
    ~VJsonDocument() { VJsonValue::Clear(&root_); }
    VJsonDocument(const VJsonDocument&) = delete;
    VJsonDocument& operator=(const VJsonDocument&) = delete;
    [[nodiscard]] int Parse(const char* text) { return VJsonValue::Parse(&root_, text); }
    const VJsonValue* Root() const { return &root_; }
    VJsonValue* MutableRoot() { return &root_; }

private:
    VJsonValue root_;
};

// The body of a JSON string literal for text (no quotation marks around it).
VString VJsonEscape(const char* text);
bool VJsonGetBool(const char* text, const char* key, bool fallback);
int64_t VJsonGetInt64(const char* text, const char* key, int64_t fallback);
// A top-level finite number; fallback when absent, not a number or not finite.
double VJsonGetDouble(const char* text, const char* key, double fallback);
VString VJsonGetString(const char* text, const char* key);

// Whole-file text read (up to the first NUL) and atomic writes of bytes and text.
VString VReadTextFile(const VString& path, uint32_t limit);
[[nodiscard]] bool VAtomicWriteBuffer(const VString& path, const VByteBuffer& bytes);
[[nodiscard]] bool VAtomicWriteString(const VString& path, const VString& text);
