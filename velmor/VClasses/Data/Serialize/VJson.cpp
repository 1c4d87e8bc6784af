#include "Data/Serialize/VJson.h"

#include "Base/Memory/VMemory.h"
#include "Base/Number/VNumberText.h"

#include <cmath>
#include <cstring>

namespace {

// The parse context: cursor, a scratch stack for decoded strings and pending records (addressed by
// offset, since the block may move when it grows), a sticky out-of-memory flag and the depth.
class VJsonParser {
public:
    explicit VJsonParser(const char* text) : cursor_(text) {}
    ~VJsonParser() { VFree(stack_); }

    int ParseValue(VJsonValue* out);
    void SkipSpace() {
        while (*cursor_ == ' ' || *cursor_ == '\t' || *cursor_ == '\n' || *cursor_ == '\r') ++cursor_;
    }
    char Peek() const { return *cursor_; }

private:
    int ParseString(char** text, uint64_t* length);
    int ParseArray(VJsonValue* out);
    int ParseObject(VJsonValue* out);
    int ParseNumber(VJsonValue* out);
    int ParseLiteral(VJsonValue* out, const char* word, int32_t kind);
    bool ParseHex4(uint32_t* value);
    uint8_t* Push(uint64_t n);
    bool PushUtf8(uint32_t codePoint);
    uint8_t* At(uint64_t offset) { return stack_ + offset; }
    // Moves the count records pushed since base into one exact block (*block, null when count is
    // 0), or on an error frees what they own. Pops them either way; returns the error.
    template <class Record> int FinishRecords(uint64_t base, uint64_t count, int error, Record** block);
    // The frame arrays and objects share: depth, the empty form, records parsed by parseOne and
    // pushed until the closer (separated by commas), then FinishRecords.
    template <class Record, class ParseOne>
    int ParseRecords(char closer, int separatorError, ParseOne parseOne, Record** block, uint64_t* count);
    static void FreeRecord(VJsonValue& item) { VJsonValue::Clear(&item); }
    static void FreeRecord(VJsonMember& member) {
        VFree(member.key);
        VJsonValue::Clear(&member.value);
    }

    const char* cursor_;
    uint8_t* stack_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t top_ = 0;
    bool outOfMemory_ = false;
    int32_t depth_ = 0;
};

uint8_t* VJsonParser::Push(uint64_t n) {
    if (outOfMemory_) return nullptr;
    if (top_ > UINT64_MAX - n) {
        outOfMemory_ = true;
        return nullptr;
    }
    const uint64_t need = top_ + n;
    if (capacity_ < need) {
        uint64_t c = capacity_ == 0 ? 256 : capacity_;
        while (c < need) {
            if (c > UINT64_MAX - c / 2) {
                c = need;
                break;
            }
            c += c / 2;
        }
        auto* grown = static_cast<uint8_t*>(VRealloc(stack_, c));
        if (!grown) {
            outOfMemory_ = true;
            return nullptr;
        }
        stack_ = grown;
        capacity_ = c;
    }
    uint8_t* p = stack_ + top_;
    top_ = need;
    return p;
}

bool VJsonParser::PushUtf8(uint32_t cp) {
    uint8_t bytes[4];
    int n;
    if (cp < 0x80) {
        bytes[0] = uint8_t(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = uint8_t(0xC0 | (cp >> 6));
        bytes[1] = uint8_t(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = uint8_t(0xE0 | (cp >> 12));
        bytes[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = uint8_t(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = uint8_t(0xF0 | (cp >> 18));
        bytes[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = uint8_t(0x80 | (cp & 0x3F));
        n = 4;
    }
    for (int i = 0; i < n; ++i) {
        uint8_t* p = Push(1);
        if (!p) return false;
        *p = bytes[i];
    }
    return true;
}

bool VJsonParser::ParseHex4(uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = cursor_[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else return false;  // also stops at the terminator, so it never reads past the text
        v = (v << 4) | d;
    }
    cursor_ += 4;
    *value = v;
    return true;
}

// Decodes the string at the cursor (on its opening quotation mark) into a new NUL-terminated block.
int VJsonParser::ParseString(char** text, uint64_t* length) {
    ++cursor_;
    const uint64_t base = top_;
    int error = 0;
    for (;;) {
        const auto c = static_cast<uint8_t>(*cursor_);
        if (c == '"') {
            ++cursor_;
            break;
        }
        if (c == 0) {
            error = VJsonValue::kErrorUnclosedString;
            break;
        }
        if (c < 0x20) {
            error = VJsonValue::kErrorControlInString;
            break;
        }
        if (c != '\\') {
            // Copy the plain run at once.
            const char* run = cursor_;
            while (static_cast<uint8_t>(*cursor_) >= 0x20 && *cursor_ != '"' && *cursor_ != '\\') ++cursor_;
            uint8_t* p = Push(uint64_t(cursor_ - run));
            if (!p) {
                error = VJsonValue::kErrorOutOfMemory;
                break;
            }
            std::memcpy(p, run, size_t(cursor_ - run));
            continue;
        }
        ++cursor_;
        char plain = 0;
        switch (*cursor_) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: error = VJsonValue::kErrorBadEscape; break;
        }
        if (error) break;
        ++cursor_;
        if (plain) {
            uint8_t* p = Push(1);
            if (!p) {
                error = VJsonValue::kErrorOutOfMemory;
                break;
            }
            *p = uint8_t(plain);
            continue;
        }
        uint32_t cp;
        if (!ParseHex4(&cp)) {
            error = VJsonValue::kErrorBadHex;
            break;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            error = VJsonValue::kErrorBadSurrogate;
            break;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (cursor_[0] != '\\' || cursor_[1] != 'u') {
                error = VJsonValue::kErrorBadSurrogate;
                break;
            }
            cursor_ += 2;
            if (!ParseHex4(&low)) {
                error = VJsonValue::kErrorBadHex;
                break;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                error = VJsonValue::kErrorBadSurrogate;
                break;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (!PushUtf8(cp)) {
            error = VJsonValue::kErrorOutOfMemory;
            break;
        }
    }
    if (!error) {
        const uint64_t n = top_ - base;
        char* block = static_cast<char*>(VMalloc(n + 1));
        if (!block) {
            error = VJsonValue::kErrorOutOfMemory;
        } else {
            if (n) std::memcpy(block, At(base), n);
            block[n] = '\0';
            *text = block;
            *length = n;
        }
    }
    top_ = base;
    return error;
}

int VJsonParser::ParseNumber(VJsonValue* out) {
    const char* start = cursor_;
    const char* p = cursor_;
    if (*p == '-') ++p;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (*p >= '0' && *p <= '9') ++p;
    } else {
        return VJsonValue::kErrorInvalidValue;
    }
    if (*p == '.') {
        ++p;
        if (!(*p >= '0' && *p <= '9')) return VJsonValue::kErrorInvalidValue;
        while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!(*p >= '0' && *p <= '9')) return VJsonValue::kErrorInvalidValue;
        while (*p >= '0' && *p <= '9') ++p;
    }
    // Convert exactly the matched text: what follows (such as "x1" after "0") is not ours.
    const uint64_t n = uint64_t(p - start);
    const uint64_t base = top_;
    uint8_t* copy = Push(n + 1);
    if (!copy) return VJsonValue::kErrorOutOfMemory;
    std::memcpy(copy, start, n);
    copy[n] = 0;
    const double value = VStrtod(reinterpret_cast<const char*>(At(base)), nullptr);
    top_ = base;
    if (std::isinf(value)) return VJsonValue::kErrorInfinity;
    cursor_ = p;
    out->kind = VJsonValue::kNumber;
    out->payload.number = value;
    out->count = 0;
    return 0;
}

int VJsonParser::ParseLiteral(VJsonValue* out, const char* word, int32_t kind) {
    const size_t n = std::strlen(word);
    if (std::strncmp(cursor_, word, n) != 0) return VJsonValue::kErrorInvalidValue;
    cursor_ += n;
    out->kind = kind;
    return 0;
}

template <class Record>
int VJsonParser::FinishRecords(uint64_t base, uint64_t count, int error, Record** block) {
    *block = nullptr;
    if (!error && count > 0) {
        if (count > UINT64_MAX / sizeof(Record)) error = VJsonValue::kErrorInvalidValue;
        else if (!(*block = static_cast<Record*>(VMalloc(count * sizeof(Record)))))
            error = VJsonValue::kErrorOutOfMemory;
        else std::memcpy(*block, At(base), count * sizeof(Record));
    }
    if (error) {
        for (uint64_t i = 0; i < count; ++i) {
            Record record;
            std::memcpy(&record, At(base + i * sizeof(Record)), sizeof record);
            FreeRecord(record);
        }
    }
    top_ = base;
    return error;
}

template <class Record, class ParseOne>
int VJsonParser::ParseRecords(char closer, int separatorError, ParseOne parseOne, Record** block,
                              uint64_t* count) {
    if (depth_ >= VJsonValue::kMaxDepth) return VJsonValue::kErrorInvalidValue;
    ++depth_;
    ++cursor_;
    const uint64_t base = top_;
    *count = 0;
    int error = 0;
    SkipSpace();
    if (*cursor_ == closer) {
        ++cursor_;
    } else {
        for (;;) {
            Record record;
            error = parseOne(&record);
            if (error) break;
            uint8_t* slot = Push(sizeof(Record));
            if (!slot) {
                FreeRecord(record);
                error = VJsonValue::kErrorOutOfMemory;
                break;
            }
            std::memcpy(slot, &record, sizeof record);
            ++*count;
            SkipSpace();
            if (*cursor_ == ',') {
                ++cursor_;
                continue;
            }
            if (*cursor_ == closer) {
                ++cursor_;
                break;
            }
            error = separatorError;
            break;
        }
    }
    error = FinishRecords(base, *count, error, block);
    top_ = base;
    --depth_;
    return error;
}

int VJsonParser::ParseArray(VJsonValue* out) {
    VJsonValue* block = nullptr;
    uint64_t count = 0;
    const int error = ParseRecords(
        ']', VJsonValue::kErrorArraySeparator,
        [this](VJsonValue* item) {
            VJsonValue::Init(item);
            SkipSpace();
            return ParseValue(item);
        },
        &block, &count);
    if (!error) {
        out->kind = VJsonValue::kArray;
        out->payload.items = block;
        out->count = count;
    }
    return error;
}

int VJsonParser::ParseObject(VJsonValue* out) {
    VJsonMember* block = nullptr;
    uint64_t count = 0;
    const int error = ParseRecords(
        '}', VJsonValue::kErrorObjectSeparator,
        [this](VJsonMember* member) {
            SkipSpace();
            if (*cursor_ != '"') return int(VJsonValue::kErrorMemberStart);
            member->key = nullptr;
            member->keyLength = 0;
            VJsonValue::Init(&member->value);
            int error = ParseString(&member->key, &member->keyLength);
            if (error) return error;
            SkipSpace();
            if (*cursor_ != ':') {
                VFree(member->key);
                return int(VJsonValue::kErrorMemberColon);
            }
            ++cursor_;
            SkipSpace();
            error = ParseValue(&member->value);
            if (error) VFree(member->key);
            return error;
        },
        &block, &count);
    if (!error) {
        out->kind = VJsonValue::kObject;
        out->payload.members = block;
        out->count = count;
    }
    return error;
}

int VJsonParser::ParseValue(VJsonValue* out) {
    int error;
    switch (*cursor_) {
    case '\0': return VJsonValue::kErrorEndOfText;
    case '"': {
        char* text = nullptr;
        uint64_t length = 0;
        error = ParseString(&text, &length);
        if (!error) {
            out->kind = VJsonValue::kString;
            out->payload.text = text;
            out->count = length;
        }
        break;
    }
    case '[': error = ParseArray(out); break;
    case '{': error = ParseObject(out); break;
    case 't': error = ParseLiteral(out, "true", VJsonValue::kTrue); break;
    case 'f': error = ParseLiteral(out, "false", VJsonValue::kFalse); break;
    case 'n': error = ParseLiteral(out, "null", VJsonValue::kNull); break;
    default: error = ParseNumber(out); break;
    }
    if (!error && outOfMemory_) error = VJsonValue::kErrorOutOfMemory;
    return error;
}

}  // namespace

// --- VJsonValue ---

void VJsonValue::Init(VJsonValue* value) {
    if (!value) return;
    value->payload.items = nullptr;
    value->count = 0;
    value->kind = kNull;
}

int VJsonValue::Parse(VJsonValue* value, const char* text) {
    if (!value) return kErrorInvalidValue;
    Init(value);
    if (!text) return kErrorInvalidValue;
    VJsonParser parser(text);
    parser.SkipSpace();
    int error = parser.ParseValue(value);
    if (!error) {
        parser.SkipSpace();
        if (parser.Peek() != '\0') error = kErrorTrailingText;
    }
    if (error) Clear(value);
    return error;
}

void VJsonValue::Clear(VJsonValue* value) {
    if (!value) return;
    switch (value->kind) {
    case kString: VFree(value->payload.text); break;
    case kArray:
        for (uint64_t i = 0; i < value->count; ++i) Clear(&value->payload.items[i]);
        VFree(value->payload.items);
        break;
    case kObject:
        for (uint64_t i = 0; i < value->count; ++i) {
            VFree(value->payload.members[i].key);
            Clear(&value->payload.members[i].value);
        }
        VFree(value->payload.members);
        break;
    default: break;
    }
    Init(value);
}

void VJsonValue::SetString(VJsonValue* value, const char* bytes, int64_t length) {
    if (!value || (!bytes && length > 0)) return;
    Clear(value);
    if (length < 0 || length >= 0x7fffffff) return;
    char* block = static_cast<char*>(VMalloc(uint64_t(length) + 1));
    if (!block) return;
    if (length) std::memcpy(block, bytes, size_t(length));
    block[length] = '\0';
    value->kind = kString;
    value->payload.text = block;
    value->count = uint64_t(length);
}

int32_t VJsonValue::Type(const VJsonValue* value) { return value ? value->kind : kNull; }

double VJsonValue::Number(const VJsonValue* value) {
    return value && (value->kind == kNumber || value->kind == kNumberAlt) ? value->payload.number : 0.0;
}

const char* VJsonValue::String(const VJsonValue* value) {
    return value && value->kind == kString && value->payload.text ? value->payload.text : "";
}

uint64_t VJsonValue::StringLength(const VJsonValue* value) {
    return value && value->kind == kString ? value->count : 0;
}

uint64_t VJsonValue::ItemCount(const VJsonValue* value) {
    return value && value->kind == kArray ? value->count : 0;
}

const VJsonValue* VJsonValue::Item(const VJsonValue* value, uint64_t index) {
    return index < ItemCount(value) ? &value->payload.items[index] : nullptr;
}

uint64_t VJsonValue::MemberCount(const VJsonValue* value) {
    return value && value->kind == kObject ? value->count : 0;
}

const char* VJsonValue::KeyAt(const VJsonValue* value, uint64_t index) {
    return index < MemberCount(value) ? value->payload.members[index].key : nullptr;
}

uint64_t VJsonValue::KeyLengthAt(const VJsonValue* value, uint64_t index) {
    return index < MemberCount(value) ? value->payload.members[index].keyLength : 0;
}

const VJsonValue* VJsonValue::ValueAt(const VJsonValue* value, uint64_t index) {
    return index < MemberCount(value) ? &value->payload.members[index].value : nullptr;
}

const VJsonValue* VJsonValue::Find(const VJsonValue* value, const char* key) {
    if (!key) return nullptr;
    const uint64_t n = MemberCount(value);
    const size_t keyLength = std::strlen(key);
    for (uint64_t i = 0; i < n; ++i) {
        const VJsonMember& m = value->payload.members[i];
        if (m.keyLength == keyLength && std::memcmp(m.key, key, keyLength) == 0) return &m.value;
    }
    return nullptr;
}

bool VJsonValue::GetBool(const VJsonValue* object, const char* key, bool fallback) {
    const VJsonValue* v = Find(object, key);
    if (!v) return fallback;
    switch (v->kind) {
    case kTrue: return true;
    case kFalse: return false;
    case kNumber:
    case kNumberAlt: return v->payload.number != 0.0;  // NaN is not 0, so it counts as true
    default: return fallback;
    }
}

double VJsonValue::GetNumber(const VJsonValue* object, const char* key, double fallback) {
    const VJsonValue* v = Find(object, key);
    return v && (v->kind == kNumber || v->kind == kNumberAlt) ? v->payload.number : fallback;
}

VString VJsonValue::GetString(const VJsonValue* object, const char* key, const char* fallback) {
    const VJsonValue* v = Find(object, key);
    if (v && v->kind == kString) return VString(v->payload.text, int32_t(v->count));
    return fallback ? VString(fallback) : VString();
}

void VJsonValue::WipeStrings(VJsonValue* value) {
    if (!value) return;
    switch (value->kind) {
    case kString: VSecureZero(value->payload.text, size_t(value->count)); break;
    case kArray:
        for (uint64_t i = 0; i < value->count; ++i) WipeStrings(&value->payload.items[i]);
        break;
    case kObject:
        for (uint64_t i = 0; i < value->count; ++i) WipeStrings(&value->payload.members[i].value);
        break;
    default: break;
    }
}

// --- Text helpers ---

VString VJsonEscape(const char* text) {
    if (!text || !*text) return VString();
    constexpr uint64_t kLimit = 0x3fffffff;
    uint64_t length = 0;
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<uint8_t>(*p);
        if (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\') length += 2;
        else if (c < 0x20) length += 6;
        else length += 1;
        if (length > kLimit) return VString();
    }
    VByteBuffer scratch;
    scratch.InitZeroed(uint32_t(length));
    if (scratch.IsEmpty()) return VString();
    static const char kHex[] = "0123456789abcdef";
    uint8_t* out = scratch.MutableData();
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<uint8_t>(*p);
        switch (c) {
        case '\t':
            *out++ = '\\';
            *out++ = 't';
            break;
        case '\n':
            *out++ = '\\';
            *out++ = 'n';
            break;
        case '\r':
            *out++ = '\\';
            *out++ = 'r';
            break;
        case '"':
            *out++ = '\\';
            *out++ = '"';
            break;
        case '\\':
            *out++ = '\\';
            *out++ = '\\';
            break;
        default:
            if (c < 0x20) {
                *out++ = '\\';
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = uint8_t(kHex[c >> 4]);
                *out++ = uint8_t(kHex[c & 15]);
            } else {
                *out++ = c;
            }
        }
    }
    VString result(reinterpret_cast<const char*>(scratch.Data()), int32_t(length));
    scratch.Wipe();
    return result;
}

namespace {

// Parses text and finds the first top-level member with the key; the document is wiped and freed
// by the caller's VJsonDocument.
const VJsonValue* FindTopLevel(VJsonDocument& doc, const char* text, const char* key) {
    if (!text || !key) return nullptr;
    if (doc.Parse(text) != 0) return nullptr;
    return VJsonValue::Find(doc.Root(), key);
}

struct WipingDocument : VJsonDocument {
    ~WipingDocument() { VJsonValue::WipeStrings(MutableRoot()); }
};

}  // namespace

bool VJsonGetBool(const char* text, const char* key, bool fallback) {
    WipingDocument doc;
    const VJsonValue* v = FindTopLevel(doc, text, key);
    if (!v) return fallback;
    if (v->kind == VJsonValue::kTrue) return true;
    if (v->kind == VJsonValue::kFalse) return false;
    return fallback;
}

int64_t VJsonGetInt64(const char* text, const char* key, int64_t fallback) {
    WipingDocument doc;
    const VJsonValue* v = FindTopLevel(doc, text, key);
    if (!v || (v->kind != VJsonValue::kNumber && v->kind != VJsonValue::kNumberAlt)) return fallback;
    const double x = v->payload.number;
    // [-2^63, 2^63): both bounds are exact doubles.
    if (!std::isfinite(x) || x < -9223372036854775808.0 || x >= 9223372036854775808.0) return fallback;
    return int64_t(x);
}

double VJsonGetDouble(const char* text, const char* key, double fallback) {
    WipingDocument doc;
    const VJsonValue* v = FindTopLevel(doc, text, key);
    if (!v || (v->kind != VJsonValue::kNumber && v->kind != VJsonValue::kNumberAlt)) return fallback;
    return std::isfinite(v->payload.number) ? v->payload.number : fallback;
}

VString VJsonGetString(const char* text, const char* key) {
    WipingDocument doc;
    const VJsonValue* v = FindTopLevel(doc, text, key);
    if (!v || v->kind != VJsonValue::kString) return VString();
    return VString(v->payload.text, int32_t(v->count));
}
