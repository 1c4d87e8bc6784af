#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfFontTables.h"
#include "File/Document/VPdfFile/VPdfFonts.h"

#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

// Moves count values from one block to a fresh one (the old block's values are destroyed).
template <typename T> T* Relocate(T* old, int32_t count, int32_t capacity) {
    T* block = static_cast<T*>(VMalloc(uint64_t(capacity) * sizeof(T)));
    if (block == nullptr) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        ::new (&block[i]) T(std::move(old[i]));
        old[i].~T();
    }
    VFree(old);
    return block;
}

int32_t NextCapacity(int32_t capacity) {
    if (capacity == 0) return VPdfLimits::kFirstContainerCapacity;
    if (capacity > VPdfLimits::kMaxContainerCapacity) return 0;
    return capacity * 2;
}

// The most entries growth gives one container (the capacity after the last doubling).
constexpr int32_t kMaxParsedEntries = VPdfLimits::kMaxContainerCapacity * 2;

// The items of the arrays and dictionaries being parsed, the innermost level last. A level appends
// its items above those of the levels around it and, when it ends, moves them into blocks of the
// exact size: one allocation per container in place of a growth sequence and a final shrink, and
// no blocks freed half-way that would break up the heap. The blocks stay for the next parse on
// the thread, unless they grew past kRetainedEntries.
struct ParseStack {
    static constexpr int32_t kRetainedEntries = 4096;

    VPdfObject* values = nullptr;
    VString* keys = nullptr;
    int32_t valueCount = 0;
    int32_t valueCapacity = 0;
    int32_t keyCount = 0;
    int32_t keyCapacity = 0;

    ~ParseStack() { Release(); }

    void Release() {
        for (int32_t i = 0; i < valueCount; ++i) values[i].~VPdfObject();
        for (int32_t i = 0; i < keyCount; ++i) keys[i].~VString();
        VFree(values);
        VFree(keys);
        values = nullptr;
        keys = nullptr;
        valueCount = valueCapacity = keyCount = keyCapacity = 0;
    }
    // After a level ended: an empty stack gives back large blocks.
    void Trim() {
        if (valueCount == 0 && keyCount == 0 &&
            (valueCapacity > kRetainedEntries || keyCapacity > kRetainedEntries))
            Release();
    }
    template <typename T> static bool Reserve(T*& block, int32_t count, int32_t& capacity) {
        if (count < capacity) return true;
        const int32_t grown = capacity == 0 ? 64 : capacity * 2;
        T* moved = Relocate(block, count, grown);
        if (moved == nullptr) return false;
        block = moved;
        capacity = grown;
        return true;
    }
    bool ReserveValue() { return Reserve(values, valueCount, valueCapacity); }
    bool ReserveEntry() { return ReserveValue() && Reserve(keys, keyCount, keyCapacity); }
    // Moves values [from, valueCount) into an exact block; null when none or no memory (the values
    // are destroyed either way).
    VPdfObject* TakeValues(int32_t from) {
        const int32_t n = valueCount - from;
        VPdfObject* block =
            n > 0 ? static_cast<VPdfObject*>(VMalloc(uint64_t(n) * sizeof(VPdfObject))) : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            if (block != nullptr) ::new (&block[i]) VPdfObject(std::move(values[from + i]));
            values[from + i].~VPdfObject();
        }
        valueCount = from;
        return block;
    }
    VString* TakeKeys(int32_t from) {
        const int32_t n = keyCount - from;
        VString* block = n > 0 ? static_cast<VString*>(VMalloc(uint64_t(n) * sizeof(VString))) : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            if (block != nullptr) ::new (&block[i]) VString(std::move(keys[from + i]));
            keys[from + i].~VString();
        }
        keyCount = from;
        return block;
    }
};

thread_local ParseStack t_parseStack;

}  // namespace

VPdfObject VPdfObject::MakeBoolean(bool value) {
    VPdfObject v;
    v.kind = kVPdfBoolean;
    v.boolean = value ? 1 : 0;
    return v;
}

VPdfObject VPdfObject::MakeNumber(double value) {
    VPdfObject v;
    v.kind = kVPdfNumber;
    v.number = value;
    return v;
}

VPdfObject VPdfObject::MakeString(const void* data, int32_t length) {
    VPdfObject v;
    v.kind = kVPdfString;
    if (data != nullptr && length > 0) v.bytes.InitFromBytes(data, uint32_t(length));
    return v;
}

VPdfObject VPdfObject::MakeName(const char* text) {
    VPdfObject v;
    v.kind = kVPdfName;
    v.name = text;
    return v;
}

VPdfObject VPdfObject::MakeReference(int32_t number, int32_t generation) {
    VPdfObject v;
    v.kind = kVPdfReference;
    v.refNumber = number;
    v.refGeneration = generation;
    return v;
}

VPdfObject VPdfObject::MakeArray() {
    VPdfObject v;
    v.kind = kVPdfArray;
    return v;
}

VPdfObject VPdfObject::MakeDictionary() {
    VPdfObject v;
    v.kind = kVPdfDictionary;
    return v;
}

// Every field but the string's bytes, the name and the containers.
void VPdfObject::CopyScalars(const VPdfObject& other) {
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

void VPdfObject::Assign(const VPdfObject& other) {
    if (this == &other) return;
    Clear();
    CopyScalars(other);
    bytes = other.bytes;
    name = other.name;
    if (other.itemCount > 0) {
        items = static_cast<VPdfObject*>(VMalloc(uint64_t(other.itemCount) * sizeof(VPdfObject)));
        if (items != nullptr) {
            for (int32_t i = 0; i < other.itemCount; ++i) ::new (&items[i]) VPdfObject(other.items[i]);
            itemCount = itemCapacity = other.itemCount;
        }
    }
    if (other.entryCount > 0) {
        keys = static_cast<VString*>(VMalloc(uint64_t(other.entryCount) * sizeof(VString)));
        values = static_cast<VPdfObject*>(VMalloc(uint64_t(other.entryCount) * sizeof(VPdfObject)));
        if (keys != nullptr && values != nullptr) {
            for (int32_t i = 0; i < other.entryCount; ++i) {
                ::new (&keys[i]) VString(other.keys[i]);
                ::new (&values[i]) VPdfObject(other.values[i]);
            }
            entryCount = entryCapacity = other.entryCount;
        } else {
            VFree(keys);
            VFree(values);
            keys = nullptr;
            values = nullptr;
        }
    }
}

void VPdfObject::TakeFrom(VPdfObject& other) {
    // The string's bytes and the name move too: no share is counted up here and down again when
    // other is destroyed.
    // Numbers, references and the like have both empty (the one shared empty block): nothing moves.
    CopyScalars(other);
    if (bytes.Data() != other.bytes.Data()) bytes = std::move(other.bytes);
    if (name.Data() != other.name.Data()) name = std::move(other.name);
    items = other.items;
    itemCount = other.itemCount;
    itemCapacity = other.itemCapacity;
    keys = other.keys;
    values = other.values;
    entryCount = other.entryCount;
    entryCapacity = other.entryCapacity;
    other.items = nullptr;
    other.itemCount = other.itemCapacity = 0;
    other.keys = nullptr;
    other.values = nullptr;
    other.entryCount = other.entryCapacity = 0;
    other.kind = kVPdfNull;
}

void VPdfObject::Clear() {
    // Most values are numbers, names and strings: they hold no blocks here.
    if (items != nullptr) {
        for (int32_t i = 0; i < itemCount; ++i) items[i].~VPdfObject();
        VFree(items);
        items = nullptr;
    }
    itemCount = itemCapacity = 0;
    if (keys != nullptr || values != nullptr) {
        for (int32_t i = 0; i < entryCount; ++i) {
            keys[i].~VString();
            values[i].~VPdfObject();
        }
        VFree(keys);
        VFree(values);
        keys = nullptr;
        values = nullptr;
    }
    entryCount = entryCapacity = 0;
    kind = kVPdfNull;
}

bool VPdfObject::GrowItems() {
    if (itemCount < itemCapacity) return true;
    const int32_t capacity = NextCapacity(itemCapacity);
    if (capacity == 0) return false;
    VPdfObject* block = Relocate(items, itemCount, capacity);
    if (block == nullptr) {
        memoryShort = 1;
        return false;
    }
    items = block;
    itemCapacity = capacity;
    return true;
}

bool VPdfObject::GrowEntries() {
    if (entryCount < entryCapacity) return true;
    const int32_t capacity = NextCapacity(entryCapacity);
    if (capacity == 0) return false;
    if (RelocateEntries(capacity)) return true;
    memoryShort = 1;
    return false;
}

bool VPdfObject::RelocateEntries(int32_t capacity) {
    // Both blocks first, so that a failure leaves the dictionary as it was.
    VString* newKeys = static_cast<VString*>(VMalloc(uint64_t(capacity) * sizeof(VString)));
    VPdfObject* newValues = static_cast<VPdfObject*>(VMalloc(uint64_t(capacity) * sizeof(VPdfObject)));
    if (newKeys == nullptr || newValues == nullptr) {
        VFree(newKeys);
        VFree(newValues);
        return false;
    }
    for (int32_t i = 0; i < entryCount; ++i) {
        ::new (&newKeys[i]) VString(std::move(keys[i]));
        ::new (&newValues[i]) VPdfObject(std::move(values[i]));
        keys[i].~VString();
        values[i].~VPdfObject();
    }
    VFree(keys);
    VFree(values);
    keys = newKeys;
    values = newValues;
    entryCapacity = capacity;
    return true;
}

void VPdfObject::ArrayAppend(const VPdfObject& value) {
    if (kind != kVPdfArray) return;
    VPdfObject copy(value);
    ArrayAppend(std::move(copy));
}

void VPdfObject::ArrayAppend(VPdfObject&& value) {
    if (kind != kVPdfArray || !GrowItems()) return;
    ::new (&items[itemCount]) VPdfObject(std::move(value));
    ++itemCount;
}

void VPdfObject::ArrayClearKeepingCapacity() {
    for (int32_t i = 0; i < itemCount; ++i) items[i].~VPdfObject();
    itemCount = 0;
}

int32_t VPdfObject::FindKey(const char* key, int32_t keyLength) const {
    for (int32_t i = 0; i < entryCount; ++i) {
        if (keys[i].Length() == keyLength && memcmp(keys[i].Data(), key, size_t(keyLength)) == 0) return i;
    }
    return -1;
}

void VPdfObject::DictSet(const VString& key, const VPdfObject& value) {
    if (kind != kVPdfDictionary) return;
    VPdfObject copy(value);
    DictSet(key, std::move(copy));
}

void VPdfObject::DictSet(const VString& key, VPdfObject&& value) {
    if (kind != kVPdfDictionary) return;
    const int32_t at = FindKey(key.Data(), key.Length());
    if (at >= 0) {
        values[at] = std::move(value);
        return;
    }
    if (!GrowEntries()) return;
    ::new (&keys[entryCount]) VString(key);
    ::new (&values[entryCount]) VPdfObject(std::move(value));
    ++entryCount;
}

const VPdfObject* VPdfObject::DictFind(const char* key) const {
    if (kind != kVPdfDictionary || key == nullptr) return nullptr;
    const int32_t at = FindKey(key, int32_t(strlen(key)));
    return at >= 0 ? &values[at] : nullptr;
}

VString VPdfObject::AsText() const {
    if (kind == kVPdfName) return name;
    if (kind == kVPdfString && bytes.Size() > 0) {
        return VString::FromBytes(bytes.Data(), int32_t(bytes.Size()));
    }
    return VString();
}

void VPdfObject::MarkFromObjectStream() {
    fromObjectStream = 1;
    for (int32_t i = 0; i < itemCount; ++i) items[i].MarkFromObjectStream();
    for (int32_t i = 0; i < entryCount; ++i) values[i].MarkFromObjectStream();
}

VPdfObject VPdfObject::Parse(VPdfLexer& lexer, int32_t depth, int32_t ownerNumber, int32_t ownerGeneration) {
    VPdfObject result;
    result.ownerNumber = ownerNumber;
    result.ownerGeneration = ownerGeneration;
    if (depth > VPdfLimits::kMaxParseDepth) return result;
    lexer.SkipWhitespace();
    if (lexer.AtEnd()) return result;
    const VPdfTokenSpan token = lexer.NextTokenSpan();
    if (token.IsEmpty()) return result;
    const uint8_t first = token.bytes[0];

    if (token.length == 1 && first == '(') {
        result.kind = kVPdfString;
        result.bytes = lexer.ReadLiteralString();
    } else if (token.length == 1 && first == '<') {
        result.kind = kVPdfString;
        result.bytes = lexer.ReadHexString();
    } else if (first == '/') {
        result.kind = kVPdfName;
        result.name = VPdfDecodeNameToken(token.bytes, token.length);
    } else if (token.length == 1 && first == '[') {
        result.kind = kVPdfArray;
        if (depth >= VPdfLimits::kMaxParseDepth) return result;
        // Parsed values stay as they are until the load ends: the items go into an exact block.
        ParseStack& stack = t_parseStack;
        const int32_t start = stack.valueCount;
        for (;;) {
            lexer.SkipWhitespace();
            if (lexer.AtEnd()) break;
            const int32_t before = lexer.position;
            const VPdfTokenSpan next = lexer.NextTokenSpan();
            if (next.IsEmpty() || next.Equals("]")) break;
            lexer.position = before;
            VPdfObject item = Parse(lexer, depth + 1, ownerNumber, ownerGeneration);
            if (item.memoryShort) result.memoryShort = 1;
            if (stack.valueCount - start >= kMaxParsedEntries) {
                // Dropped as a full container drops it.
            } else if (stack.ReserveValue()) {
                ::new (&stack.values[stack.valueCount++]) VPdfObject(std::move(item));
            } else {
                result.memoryShort = 1;
            }
            if (lexer.position == before) break;
        }
        const int32_t n = stack.valueCount - start;
        result.items = stack.TakeValues(start);
        if (result.items != nullptr) {
            result.itemCount = result.itemCapacity = n;
        } else if (n > 0) {
            result.memoryShort = 1;
        }
        stack.Trim();
    } else if (token.length == 2 && first == '<' && token.bytes[1] == '<') {
        result.kind = kVPdfDictionary;
        if (depth >= VPdfLimits::kMaxParseDepth) return result;
        ParseStack& stack = t_parseStack;
        const int32_t valueStart = stack.valueCount;
        const int32_t keyStart = stack.keyCount;
        for (;;) {
            lexer.SkipWhitespace();
            if (lexer.AtEnd()) break;
            const VPdfTokenSpan key = lexer.NextTokenSpan();
            if (key.IsEmpty() || key.Equals(">>")) break;
            if (key.bytes[0] != '/') continue;
            const int32_t before = lexer.position;
            VPdfObject value = Parse(lexer, depth + 1, ownerNumber, ownerGeneration);
            if (value.memoryShort) result.memoryShort = 1;
            VString name = VPdfDecodeNameToken(key.bytes, key.length);
            // A repeated key replaces the value and keeps its first place, as DictSet does.
            int32_t at = -1;
            for (int32_t i = keyStart; i < stack.keyCount && at < 0; ++i) {
                if (stack.keys[i] == name) at = i - keyStart;
            }
            if (at >= 0) {
                stack.values[valueStart + at] = std::move(value);
            } else if (stack.keyCount - keyStart >= kMaxParsedEntries) {
                // Dropped as a full container drops it.
            } else if (stack.ReserveEntry()) {
                ::new (&stack.keys[stack.keyCount++]) VString(std::move(name));
                ::new (&stack.values[stack.valueCount++]) VPdfObject(std::move(value));
            } else {
                result.memoryShort = 1;
            }
            if (lexer.position == before) break;
        }
        const int32_t n = stack.keyCount - keyStart;
        result.keys = stack.TakeKeys(keyStart);
        result.values = stack.TakeValues(valueStart);
        if (result.keys != nullptr && result.values != nullptr) {
            result.entryCount = result.entryCapacity = n;
        } else {
            if (n > 0) result.memoryShort = 1;
            for (int32_t i = 0; result.keys != nullptr && i < n; ++i) result.keys[i].~VString();
            for (int32_t i = 0; result.values != nullptr && i < n; ++i) result.values[i].~VPdfObject();
            VFree(result.keys);
            VFree(result.values);
            result.keys = nullptr;
            result.values = nullptr;
        }
        stack.Trim();
    } else if (token.Equals("null")) {
        // Stays null.
    } else if (token.Equals("true") || token.Equals("false")) {
        result.kind = kVPdfBoolean;
        result.boolean = first == 't' ? 1 : 0;
    } else {
        double value = 0;
        if (!VPdfParseNumberBytes(token.bytes, token.length, value))
            return result;  // an operator or stray token
        if (token.IsDigits()) {
            // "n g R" (ISO 32000-1 §7.3.10): both numbers of digits only.
            const int32_t after = lexer.position;
            const VPdfTokenSpan generation = lexer.NextTokenSpan();
            if (generation.IsDigits()) {
                const VPdfTokenSpan keyword = lexer.NextTokenSpan();
                if (keyword.Equals("R")) {
                    result.kind = kVPdfReference;
                    result.refNumber = VPdfParseIntBytes(token.bytes, token.length);
                    result.refGeneration = VPdfParseIntBytes(generation.bytes, generation.length);
                    return result;
                }
            }
            lexer.position = after;
        }
        result.kind = kVPdfNumber;
        result.number = value;
    }
    return result;
}

namespace {

// Name bytes that must be written as #xx: outside "!".."~", delimiters and "#" (ISO 32000-1 §7.3.5).
void AppendName(VString& out, const VString& name) {
    static const char kHex[] = "0123456789ABCDEF";
    out.AppendChar('/');
    for (int32_t i = 0; i < name.Length(); ++i) {
        const uint8_t c = uint8_t(name.CharAt(i));
        if (c < '!' || c > '~' || c == '#' || VPdfIsDelimiter(c)) {
            out.AppendChar('#');
            out.AppendChar(kHex[c >> 4]);
            out.AppendChar(kHex[c & 15]);
        } else {
            out.AppendChar(char(c));
        }
    }
}

}  // namespace

VString VPdfObject::Serialize(int32_t depth) const {
    VString out;
    if (depth > VPdfLimits::kMaxSerializeDepth) return out;
    switch (kind) {
    case kVPdfNull: out = "null"; break;
    case kVPdfBoolean: out = boolean ? "true" : "false"; break;
    case kVPdfNumber:
        if (number >= -2147483640.0 && number <= 2147483640.0 && number == double(int32_t(number))) {
            out = VString::FromInt(int32_t(number));
        } else {
            out = VString::Format("%.4f", double(float(number)));
        }
        break;
    case kVPdfString: {
        static const char kHex[] = "0123456789ABCDEF";
        out.Reserve(int32_t(bytes.Size()) * 2 + 2);
        out.AppendChar('<');
        for (uint32_t i = 0; i < bytes.Size(); ++i) {
            out.AppendChar(kHex[bytes.Data()[i] >> 4]);
            out.AppendChar(kHex[bytes.Data()[i] & 15]);
        }
        out.AppendChar('>');
        break;
    }
    case kVPdfName: AppendName(out, name); break;
    case kVPdfReference: out = VString::Format("%d %d R", refNumber, refGeneration); break;
    case kVPdfArray:
        out = "[ ";
        for (int32_t i = 0; i < itemCount; ++i) {
            const VString item = items[i].Serialize(depth + 1);
            if (item.IsEmpty()) return VString();
            out.Append(item);
            out.AppendChar(' ');
        }
        out.AppendChar(']');
        break;
    case kVPdfDictionary:
        if (streamOffset >= 0) return VString();
        out = "<< ";
        for (int32_t i = 0; i < entryCount; ++i) {
            const VString value = values[i].Serialize(depth + 1);
            if (value.IsEmpty()) return VString();
            AppendName(out, keys[i]);
            out.AppendChar(' ');
            out.Append(value);
            out.AppendChar(' ');
        }
        out.AppendCStr(">>");
        break;
    }
    return out;
}

VString VPdfTextStringToUtf8(const uint8_t* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0) return VString();
    VString text;
    if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        // UTF-16BE; a lone surrogate becomes U+FFFD. Zero units carry no text.
        for (int32_t i = 2; i + 1 < length; i += 2) {
            uint32_t unit = (uint32_t(bytes[i]) << 8) | bytes[i + 1];
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < length) {
                const uint32_t low = (uint32_t(bytes[i + 2]) << 8) | bytes[i + 3];
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            if (unit != 0) VPdfAppendUtf8(text, unit);
        }
        return text;
    }
    if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        // UTF-8 (PDF 2.0); each ill-formed part becomes U+FFFD.
        const char* p = reinterpret_cast<const char*>(bytes);
        for (int32_t i = 3; i < length;) {
            uint32_t cp = 0;
            const int used = VUtf8DecodeCharLenient(p + i, length - i, &cp);
            if (used <= 0) break;
            if (cp != 0) VPdfAppendUtf8(text, cp);
            i += used;
        }
        return text;
    }
    // PDFDocEncoding (ISO 32000-1 Annex D.3); undefined bytes become U+FFFD, NUL is dropped.
    text.Reserve(length);
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0) continue;
        const uint32_t cp = VPdfFontTables::kPdfDoc[b];
        VPdfAppendUtf8(text, cp != 0 ? cp : 0xFFFD);
    }
    return text;
}
