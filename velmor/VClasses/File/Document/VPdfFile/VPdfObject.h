// VPdfObject: one PDF value in memory (ISO 32000-1 §7.3), the parser that reads it from a lexer,
// the serialiser that writes it back as PDF text, and the conversion of text strings to UTF-8.
// Internal to the engine.
//
// Ownership: a value owns its array items and dictionary keys and values; copying copies the whole
// tree into blocks of its own, moving takes it. The values a parser caches keep their containers in
// the parser's VPdfValueArena (see arenaBlocks) and are handed out as const pointers only. Names
// share their text blocks through a per-thread cache (VPdfSharedName). Stream data is never copied into a
// value: a stream is a dictionary whose streamOffset/streamLength point into the file buffer.
//
// Tolerance: parsing never fails. Unrecognised tokens become null, missing closers end arrays and
// dictionaries at the end of the data, and nesting deeper than VPdfLimits::kMaxParseDepth is left
// unread. A failed growth drops the new entry silently; the value keeps what it had.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

struct VPdfLexer;

// Blocks for the arrays and dictionaries of parsed values that live as long as their parser: cut
// from large chunks by moving a pointer, and given back all at once when the arena goes, so that
// a load's thousands of small containers cost neither a heap request nor a release each.
class VPdfValueArena {
public:
    VELMOR_HEAP_OPERATORS

    VPdfValueArena() = default;
    ~VPdfValueArena();
    VPdfValueArena(const VPdfValueArena&) = delete;
    VPdfValueArena& operator=(const VPdfValueArena&) = delete;

    // size bytes aligned for any value; null when no memory can be had.
    void* Alloc(uint64_t size);
    // A block of size bytes from Alloc is no longer used (it stays until the arena goes; the
    // sanitizer build marks it unreadable).
    static void Retire(void* block, uint64_t size);

private:
    struct Chunk;
    Chunk* chunks_ = nullptr;  // owned, newest first
    uint8_t* next_ = nullptr;  // free bytes of the newest small-block chunk
    uint8_t* end_ = nullptr;   // end of those bytes
    uint64_t chunkSize_ = 0;   // bytes of the last small-block chunk
};

enum VPdfObjectKind : int32_t {
    kVPdfNull = 0,
    kVPdfBoolean = 1,
    kVPdfNumber = 2,  // integers and reals alike
    kVPdfString = 3,
    kVPdfName = 4,
    kVPdfReference = 5,
    kVPdfArray = 6,
    kVPdfDictionary = 7,  // a stream too, when streamOffset >= 0
};

class VPdfObject {
public:
    VELMOR_HEAP_OPERATORS

    VPdfObject() = default;
    VPdfObject(const VPdfObject& other) { Assign(other); }
    VPdfObject(VPdfObject&& other) noexcept { TakeFromFresh(other); }
    // Most values hold no array or dictionary block: they skip the call.
    ~VPdfObject() {
        if (items != nullptr || keys != nullptr || values != nullptr) Clear();
    }
    VPdfObject& operator=(const VPdfObject& other) {
        Assign(other);
        return *this;
    }
    VPdfObject& operator=(VPdfObject&& other) noexcept {
        if (this != &other) {
            Clear();
            TakeFrom(other);
        }
        return *this;
    }

    // Simple values (owner 0 0, not a stream).
    static VPdfObject MakeBoolean(bool value);
    static VPdfObject MakeNumber(double value);
    static VPdfObject MakeString(const void* bytes, int32_t length);
    static VPdfObject MakeName(const char* name);
    static VPdfObject MakeReference(int32_t number, int32_t generation);
    static VPdfObject MakeArray();
    static VPdfObject MakeDictionary();

    // Deep copy of every field; assigning a value to itself does nothing.
    void Assign(const VPdfObject& other);
    // Frees items, keys and values and makes the value null (the other fields stay).
    void Clear();
    // Appends a copy (or the moved value) to an array; dropped when the array cannot grow or the
    // value is not an array.
    void ArrayAppend(const VPdfObject& value);
    void ArrayAppend(VPdfObject&& value);
    // Destroys an array's items but keeps their block for the next appends.
    void ArrayClearKeepingCapacity();
    // Replaces the value of an existing key, or appends key and value; dropped when the dictionary
    // cannot grow or the value is not a dictionary.
    void DictSet(const VString& key, const VPdfObject& value);
    void DictSet(const VString& key, VPdfObject&& value);
    // The stored value of key (references unresolved); null when absent, not a dictionary or no key.
    // Inline, so that the length of a literal key folds away.
    const VPdfObject* DictFind(const char* key) const {
        return key != nullptr && kind == kVPdfDictionary ? DictFindBytes(key, int32_t(__builtin_strlen(key)))
                                                         : nullptr;
    }
    VPdfObject* DictFindMutable(const char* key) { return const_cast<VPdfObject*>(DictFind(key)); }
    // A name's text, or a non-empty string's bytes as text; otherwise empty.
    VString AsText() const;

    // Reads one value at the lexer's position and moves past it. depth starts at 0; values deeper
    // than VPdfLimits::kMaxParseDepth are not read. Every nested value carries the owner pair.
    static VPdfObject Parse(VPdfLexer& lexer, int32_t depth, int32_t ownerNumber, int32_t ownerGeneration);
    // Parse at depth 0 straight into out (which is replaced), every value marked as taken out of
    // an object stream when fromObjectStream is set. With an arena, the containers' blocks come
    // from it: out and everything inside must then go before the arena does (copies of them are
    // ordinary values).
    static void ParseInto(VPdfLexer& lexer, VPdfObject& out, int32_t ownerNumber, int32_t ownerGeneration,
                          bool fromObjectStream, VPdfValueArena* arena);
    // Moves the lexer past the value at its position exactly as Parse at depth reads it, without
    // making the value: for a reader that looks at a few keys of a dictionary and passes over the
    // values of the others.
    static void SkipValue(VPdfLexer& lexer, int32_t depth);
    // The value as PDF text; the empty text when it cannot be written (a stream, nesting deeper than
    // VPdfLimits::kMaxSerializeDepth, or an item that cannot be written).
    VString Serialize(int32_t depth = 0) const;

    bool IsNull() const { return kind == kVPdfNull; }
    bool IsNumber() const { return kind == kVPdfNumber; }
    bool IsName() const { return kind == kVPdfName; }
    bool IsName(const char* text) const { return kind == kVPdfName && name.Compare(text) == 0; }
    bool IsString() const { return kind == kVPdfString; }
    bool IsReference() const { return kind == kVPdfReference; }
    bool IsArray() const { return kind == kVPdfArray; }
    bool IsDictionary() const { return kind == kVPdfDictionary; }
    bool IsStream() const { return kind == kVPdfDictionary && streamOffset >= 0; }
    int32_t Count() const {
        return kind == kVPdfArray ? itemCount : kind == kVPdfDictionary ? entryCount : 0;
    }
    // Array item i, or null outside the array.
    const VPdfObject* Item(int32_t i) const {
        return kind == kVPdfArray && i >= 0 && i < itemCount ? &items[i] : nullptr;
    }

    VPdfObjectKind kind = kVPdfNull;  // what the value is
    uint8_t boolean = 0;              // kVPdfBoolean: 0 or 1
    // The flags share the kind's eight bytes: a value takes 96 bytes, and a load holds thousands.
    uint8_t fromObjectStream = 0;  // 1: taken out of an object stream (strings already plain)
    uint8_t memoryShort = 0;  // 1: an item or entry of it, or of a value inside, was lost for want of memory
    // kArenaItems, kArenaEntries: the items, or the keys and values, lie in a VPdfValueArena and
    // are not freed here. Moves carry it; copies never do (their blocks are their own).
    uint8_t arenaBlocks = 0;
    static constexpr uint8_t kArenaItems = 1;
    static constexpr uint8_t kArenaEntries = 2;
    double number = 0;             // kVPdfNumber
    VByteBuffer bytes;             // kVPdfString: raw bytes as decoded (still encrypted in an encrypted file)
    VString name;                  // kVPdfName: without "/", escapes decoded
    int32_t refNumber = 0;         // kVPdfReference: object number
    int32_t refGeneration = 0;     // kVPdfReference: generation
    VPdfObject* items = nullptr;   // kVPdfArray: owned items
    int32_t itemCount = 0;         // items in use
    int32_t itemCapacity = 0;      // items allocated
    VString* keys = nullptr;       // kVPdfDictionary: owned keys without "/", unique, in insertion order
    VPdfObject* values = nullptr;  // kVPdfDictionary: owned values parallel to keys
    int32_t entryCount = 0;        // entries in use
    int32_t entryCapacity = 0;     // entries allocated
    int32_t streamOffset = -1;     // first stream data byte in the file buffer; -1: not a stream
    int32_t streamLength = 0;      // stream data bytes
    int32_t ownerNumber = 0;       // indirect object the value was read from (0: none)
    int32_t ownerGeneration = 0;   // its generation

private:
    void TakeFrom(VPdfObject& other);
    // TakeFrom for a value just constructed (its name and bytes are empty). Inline, with the two
    // below: the parser moves every value it reads once.
    void TakeFromFresh(VPdfObject& other) {
        // Both empty here: a swap hands other the empty blocks.
        bytes.Swap(other.bytes);
        name.Swap(other.name);
        TakeRest(other);
    }
    // Every field but the name and the bytes; other is left null without containers.
    void TakeRest(VPdfObject& other) {
        CopyScalars(other);
        arenaBlocks = other.arenaBlocks;
        items = other.items;
        itemCount = other.itemCount;
        itemCapacity = other.itemCapacity;
        keys = other.keys;
        values = other.values;
        entryCount = other.entryCount;
        entryCapacity = other.entryCapacity;
        other.arenaBlocks = 0;
        other.items = nullptr;
        other.itemCount = other.itemCapacity = 0;
        other.keys = nullptr;
        other.values = nullptr;
        other.entryCount = other.entryCapacity = 0;
        other.kind = kVPdfNull;
    }
    // Every field but the string's bytes, the name, the containers and arenaBlocks.
    void CopyScalars(const VPdfObject& other) {
        kind = other.kind;
        boolean = other.boolean;
        number = other.number;
        refNumber = other.refNumber;
        refGeneration = other.refGeneration;
        streamOffset = other.streamOffset;
        streamLength = other.streamLength;
        ownerNumber = other.ownerNumber;
        ownerGeneration = other.ownerGeneration;
        fromObjectStream = other.fromObjectStream;
        memoryShort = other.memoryShort;
    }
    bool GrowItems();
    bool GrowEntries();
    // Moves the dictionary into blocks of the given capacity (at least entryCount); false leaves it.
    bool RelocateEntries(int32_t capacity);
    int32_t FindKey(const char* key, int32_t keyLength) const;
    const VPdfObject* DictFindBytes(const char* key, int32_t keyLength) const;
};

// A key a dictionary scan looks for: its text without the "/" and the text's length.
struct VPdfScanKey {
    const char* text;
    int32_t length;
};
// Reads the value of key names[key] of a dictionary scan, the lexer at it (after the key): true
// with the lexer past the value, where the parser would end it; false ends the scan.
using VPdfScanReader = bool (*)(void* context, int32_t key, VPdfLexer& lexer);
// With the lexer at a dictionary's "<<" (white space before it allowed): the positions of the
// values of the keys names gives (count of them, at[k] -1 for a key that is absent), the lexer
// then past the dictionary. Those values go to reader when one is given; the others are passed
// over as the parser passes over them, at depth + 1. False for a dictionary the parser might take
// differently: a token where a key belongs, a key with an escape or given twice, a value it would
// not move past, more than 64 keys, or no ">>"; and when reader answers false.
bool VPdfScanDictionary(VPdfLexer& lexer, int32_t depth, const VPdfScanKey* names, int32_t count, int32_t* at,
                        VPdfScanReader reader = nullptr, void* context = nullptr);
// The bytes of the literal string at the lexer (after white space) when it holds no escape and no
// parenthesis, where they stand; the position ends after it. False, position unchanged, for any
// other value.
bool VPdfPlainLiteralAt(VPdfLexer& lexer, const uint8_t** bytes, int32_t* length);
// The object number of the reference "N G R" at the lexer (after white space), written with N
// from 1 to 999999999 in plain digits; the position ends after the R. 0, position unchanged, for
// anything else.
int32_t VPdfPlainReferenceAt(VPdfLexer& lexer);

// Names of up to this many bytes are shared through a per-thread cache.
inline constexpr int32_t kVPdfSharedNameMaxLength = 32;
// A name's text: for up to kVPdfSharedNameMaxLength bytes a share of the block the calling
// thread's cache holds for that text (a document repeats a few dozen names thousands of times),
// otherwise a block of its own; empty when there is no memory.
VString VPdfSharedName(const char* bytes, int32_t length);
// Empties the calling thread's cache; a parser does when it goes, so that a load's names go with
// it rather than with the thread.
void VPdfForgetSharedNames();

// A PDF text string (ISO 32000-1 §7.9.2.2) as UTF-8: UTF-16BE after FE FF, UTF-8 after EF BB BF,
// otherwise PDFDocEncoding; NUL bytes and units are dropped, and malformed input gives U+FFFD, never
// invalid UTF-8.
VString VPdfTextStringToUtf8(const uint8_t* bytes, int32_t length);
