// Composite fonts' CMaps: codes to CIDs; see VPdfCidCMap.h.
#include "File/Document/VPdfFile/VPdfCidCMap.h"

#include "Base/File/VFile.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <cstring>

namespace {

// Where the system keeps the CMap files, one folder per character collection.
constexpr const char* kCMapFolder = "/usr/share/poppler/cMap/";
// These are tried in this order once the folder for the font's own ordering has failed, so a CMap
// name that stands in several of them resolves to the first.
constexpr const char* kCollections[] = {"Adobe-Japan1", "Adobe-GB1", "Adobe-CNS1",
                                        "Adobe-Korea1", "Adobe-KR",  "Adobe-Japan2"};

// One token of CMap text (PostScript syntax, as ISO 32000-1 §9.7.5.4 and the CMap files use it).
struct Token {
    // kEnd is the default, so a token returned untouched tells the caller that the input is used
    // up.
    enum Kind { kEnd, kHex, kNumber, kName, kWord, kOther } kind = kEnd;
    uint32_t value = 0;  // kHex: the code; kNumber: the number (non-negative integers only)
    int32_t bytes = 0;   // kHex: the code's byte length
    const uint8_t* text = nullptr;
    int32_t length = 0;  // kName, kWord: the text (without the '/')
    // Only bare words match: a name such as /def does not count as the operator. The text is not
    // NUL-terminated, so the lengths must agree before the bytes are compared.
    bool Is(const char* word) const {
        return kind == kWord && int32_t(strlen(word)) == length && memcmp(text, word, size_t(length)) == 0;
    }
};

bool Space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
bool Delimiter(uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}
int32_t HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits CMap text into tokens without copying. The text of names and words points into the
// caller's bytes, so those must outlive the tokens held from them.
class Lexer {
public:
    Lexer(const uint8_t* data, int32_t length) : p_(data), end_(data + length) {}
    Token Next() {
        Token t;
        for (;;) {
            while (p_ < end_ && Space(*p_)) ++p_;
            if (p_ < end_ && *p_ == '%') {
                while (p_ < end_ && *p_ != '\n' && *p_ != '\r') ++p_;
                continue;
            }
            break;
        }
        if (p_ >= end_) return t;
        const uint8_t c = *p_;
        // A single '<' opens a hex string, while "<<" falls through to the delimiter case. For
        // <8140> four digits give the value 0x8140 and a length of 2 bytes.
        if (c == '<' && p_ + 1 < end_ && p_[1] != '<') {
            ++p_;
            int32_t digits = 0;
            uint64_t value = 0;
            while (p_ < end_ && *p_ != '>') {
                const int32_t d = HexDigit(*p_++);
                // Anything that is not a hex digit, such as a space or line break inside the
                // string, is passed over and does not count towards the length.
                if (d < 0) continue;
                value = (value << 4) | uint64_t(d);
                ++digits;
            }
            if (p_ < end_) ++p_;
            // Eight digits fill the 32-bit value. An empty or longer string becomes kOther, so
            // that a truncated value is never taken for a code.
            t.kind = digits > 0 && digits <= 8 ? Token::kHex : Token::kOther;
            t.value = uint32_t(value);
            t.bytes = (digits + 1) / 2;
            return t;
        }
        if (c == '(') {
            // The loop starts on the opening parenthesis itself, which raises the nesting to 1;
            // the string ends when it falls back to 0. A backslash skips the byte after it, so
            // "\)" closes nothing. An unclosed string runs to the end of the data.
            int32_t nesting = 0;
            while (p_ < end_) {
                const uint8_t b = *p_++;
                if (b == '\\' && p_ < end_) ++p_;
                else if (b == '(') ++nesting;
                else if (b == ')' && --nesting == 0) break;
            }
            t.kind = Token::kOther;
            return t;
        }
        if (c == '/') {
            ++p_;
            t.text = p_;
            while (p_ < end_ && !Space(*p_) && !Delimiter(*p_)) ++p_;
            t.kind = Token::kName;
            t.length = int32_t(p_ - t.text);
            return t;
        }
        if (Delimiter(c)) {
            // "<<" and ">>" are consumed as one token. Other delimiters take one byte, which also
            // keeps the lexer moving past stray ones.
            p_ += (c == '<' || c == '>') && p_ + 1 < end_ && p_[1] == c ? 2 : 1;
            t.kind = Token::kOther;
            return t;
        }
        t.text = p_;
        while (p_ < end_ && !Space(*p_) && !Delimiter(*p_)) ++p_;
        t.length = int32_t(p_ - t.text);
        t.kind = Token::kWord;
        uint64_t number = 0;
        // Ten digits can exceed 32 bits, so the sum is kept in 64 bits and checked below. Signed,
        // fractional or too large numbers stay kWord, and ReadText then handles them like any
        // other word.
        bool digits = t.length > 0 && t.length <= 10;
        for (int32_t i = 0; i < t.length && digits; ++i) {
            if (t.text[i] < '0' || t.text[i] > '9') digits = false;
            else number = number * 10 + uint64_t(t.text[i] - '0');
        }
        if (digits && number <= 0xFFFFFFFFu) {
            t.kind = Token::kNumber;
            t.value = uint32_t(number);
        }
        return t;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Names and orderings come from the PDF and become part of a file path. Refusing slashes, a
// leading dot, and empty or overlong text keeps each one a single path component.
bool PlainName(const VString& name) {
    if (name.IsEmpty() || name.Length() > 64 || name.Data()[0] == '.') return false;
    for (int32_t i = 0; i < name.Length(); ++i) {
        const char c = name.Data()[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Gives how many bytes of a shown string make up the next code: 0 at the end, otherwise 1 or 2,
// never more than are left. With ranges 00..80 and 8140..9FFC, byte 41 gives 1 and bytes 81 40
// give 2. Bytes 81 20 fit no range, but 81 matches the first byte of the second, so both are
// consumed together.
int32_t VPdfCidCMap::CodeLength(const uint8_t* bytes, int32_t left) const {
    if (left <= 0) return 0;
    // ISO 32000-1 §9.7.6.2: the shortest code the code space holds, matched byte by byte (each byte
    // within the range's bounds at that position).
    int32_t partial = 0;
    for (int32_t n = 1; n <= 2 && n <= left; ++n) {
        for (int32_t i = 0; i < spaces_.Count(); ++i) {
            const Space& space = spaces_[i];
            if (space.bytes != n) continue;
            bool inside = true;
            for (int32_t k = 0; k < n && inside; ++k) {
                // Takes the bounds for byte k from the packed values, high byte first: for
                // two-byte codes the shift is 8, then 0.
                const uint32_t shift = uint32_t(8 * (n - 1 - k));
                const uint8_t low = uint8_t(space.low >> shift), high = uint8_t(space.high >> shift);
                inside = bytes[k] >= low && bytes[k] <= high;
                if (k == 0 && inside && partial == 0) partial = n;
            }
            if (inside) return n;
        }
    }
    // No range holds it: as many bytes as the shortest range whose first byte matches, else one.
    return partial > 0 && partial <= left ? partial : 1;
}

// Level 0 is the font's own CMap and later levels are its bases, so the first level that maps the
// code overrides the rest. Within a level, only the last range starting at or before the code is
// tested. With 8140..817E mapped from CID 633, code 8142 gives 633 + 2 = 635. A code no level maps
// gives CID 0.
uint32_t VPdfCidCMap::Cid(uint32_t code) const {
    for (int32_t level = 0; level < levelCount_; ++level) {
        const VGrowArray<Range>& ranges = levels_[level].ranges;
        const Range* begin = ranges.Data();
        const Range* end = begin + ranges.Count();
        const Range* after =
            std::upper_bound(begin, end, code, [](uint32_t c, const Range& r) { return c < r.first; });
        if (after != begin && (after - 1)->last >= code)
            return (after - 1)->cid + (code - (after - 1)->first);
    }
    return 0;
}

// Ordering "Japan1" gives the path /usr/share/poppler/, the folder, then /Adobe-Japan1. The result
// is empty when the ordering is not a plain name or nothing exists at that path.
VString VPdfCidCMap::CollectionFile(const char* folder, const VString& ordering) {
    if (!PlainName(ordering)) return VString();
    VString path("/usr/share/poppler/");
    path.AppendCStr(folder);
    path.AppendCStr("/Adobe-");
    path.Append(ordering);
    return VPathExists(path.Data()) ? path : VString();
}

VString VPdfCidCMap::PredefinedPath(const VString& name, const VString& ordering) {
    if (!PlainName(name)) return VString();
    VString own;
    if (PlainName(ordering)) {
        own = VString("Adobe-");
        own.Append(ordering);
    }
    // Index -1 stands for the font's own collection and is skipped when its ordering is unusable.
    // The cast to a signed type matters: compared with an unsigned count, -1 would become huge and
    // the loop would not run at all.
    for (int32_t i = -1; i < int32_t(sizeof kCollections / sizeof kCollections[0]); ++i) {
        if (i < 0 && own.IsEmpty()) continue;
        VString path(kCMapFolder);
        path.Append(i < 0 ? own : VString(kCollections[i]));
        path.AppendCStr("/");
        path.Append(name);
        if (VPathExists(path.Data())) return path;
    }
    return VString();
}

bool VPdfCidCMap::ReadNamed(const VString& name, const VString& ordering, int32_t depth) {
    const VString path = PredefinedPath(name, ordering);
    if (path.IsEmpty()) return false;
    const VByteBuffer bytes = VReadFileBytes(path.Data());
    // The size is checked while still unsigned, before the narrowing to int32_t in the call below.
    if (bytes.IsEmpty() || bytes.Size() > uint32_t(VPdfCidCMapBudget::kMaxFileBytes)) return false;
    return ReadText(bytes.Data(), int32_t(bytes.Size()), ordering, depth);
}

// Parses one CMap into the next free level, then reads its base through ReadNamed, which calls
// back here with depth + 1. The depth limit ends a chain of CMaps that name each other in a
// circle; the level limit also covers bases added by Read.
bool VPdfCidCMap::ReadText(const uint8_t* data, int32_t length, const VString& ordering, int32_t depth) {
    if (data == nullptr || length <= 0 || length > VPdfCidCMapBudget::kMaxFileBytes ||
        depth >= VPdfCidCMapBudget::kMaxDepth || levelCount_ >= VPdfCidCMapBudget::kMaxDepth)
        return false;
    const int32_t mine = levelCount_;
    // The level is claimed before any base is read, so bases land at higher indices and Cid
    // consults them later.
    Level& level = levels_[levelCount_++];
    // Read resets only the level count, so this slot may still hold ranges from an earlier CMap.
    level.ranges.Clear();
    // Gives back this level and any claimed after it, so that Cid does not look at a half-read
    // CMap.
    auto refuse = [&]() {
        levelCount_ = mine;
        return false;
    };
    enum Mode { kNone, kSpace, kCidRange, kCidChar, kSkip } mode = kNone;
    Token held[3];
    int32_t heldCount = 0;
    bool twoByteSpace = false;
    Token before, previous;  // the two tokens before this one
    Lexer lexer(data, length);
    VString base;
    // The step runs on every continue too, so the two remembered tokens stay right for "/Name
    // usecmap" and "/WMode 1 def", whose operands come before the operator.
    for (Token t = lexer.Next(); t.kind != Token::kEnd; before = previous, previous = t, t = lexer.Next()) {
        if (t.kind == Token::kWord) {
            if (t.Is("begincodespacerange")) mode = kSpace;
            else if (t.Is("begincidrange")) mode = kCidRange;
            else if (t.Is("begincidchar")) mode = kCidChar;
            else if (t.Is("beginnotdefrange") || t.Is("beginnotdefchar") || t.Is("beginbfrange") ||
                     t.Is("beginbfchar"))
                mode = kSkip;
            else if (t.Is("endcodespacerange") || t.Is("endcidrange") || t.Is("endcidchar") ||
                     t.Is("endnotdefrange") || t.Is("endnotdefchar") || t.Is("endbfrange") ||
                     t.Is("endbfchar"))
                mode = kNone;
            else if (t.Is("usecmap") && previous.kind == Token::kName)
                base = VString(reinterpret_cast<const char*>(previous.text), previous.length);
            else if (t.Is("def") && previous.kind == Token::kNumber && before.kind == Token::kName &&
                     before.length == 5 && memcmp(before.text, "WMode", 5) == 0)
                vertical = depth == 0 ? previous.value == 1 : vertical;  // the font's own CMap decides
            // Any word drops a partly gathered entry, so operands left over from one block cannot
            // pair up with those of the next.
            heldCount = 0;
            continue;
        }
        // Outside a block nothing is gathered, which also discards the entry count written before
        // each begin operator.
        if (mode == kNone || mode == kSkip) continue;
        if (heldCount < 3) held[heldCount++] = t;
        if (mode == kSpace && heldCount == 2) {
            // The first CMap of the chain with a code space gives the font's (a base's counts when
            // the font's own names none).
            const bool owned = spaces_.Count() == 0 || spacesLevel_ == mine;
            if (held[0].kind == Token::kHex && held[1].kind == Token::kHex &&
                held[0].bytes == held[1].bytes && (held[0].bytes == 1 || held[0].bytes == 2) && owned &&
                spaces_.Count() < kMaxSpaces) {
                (void)spaces_.Push(Space{held[0].bytes, held[0].value, held[1].value});
                // Bases are read only after this whole text, so a CMap's own code space is stored
                // first and then shuts out those of its bases.
                spacesLevel_ = mine;
            }
            // Noted even when the range was not stored, as for a base whose code space is not
            // used, so that the check after the loop does not take the text for an empty one.
            if (held[0].kind == Token::kHex && held[0].bytes == 2) twoByteSpace = true;
            heldCount = 0;
        } else if ((mode == kCidRange && heldCount == 3) || (mode == kCidChar && heldCount == 2)) {
            const Token& first = held[0];
            // A single character is kept as a range whose first and last codes are equal, so Cid
            // needs only one kind of lookup.
            const Token& last = mode == kCidRange ? held[1] : held[0];
            const Token& cid = held[heldCount - 1];
            heldCount = 0;
            // Ranges of other code lengths (a UTF-16 CMap's four-byte ones) are left out.
            if (first.kind != Token::kHex || last.kind != Token::kHex || cid.kind != Token::kNumber ||
                first.bytes > 2 || first.bytes != last.bytes || last.value < first.value)
                continue;
            // Too many ranges, or no memory for one, refuses the whole CMap rather than keeping
            // part of its mappings.
            if (level.ranges.Count() >= VPdfCidCMapBudget::kMaxRanges) return refuse();
            if (!level.ranges.Push(Range{first.value, last.value, cid.value})) return refuse();
        }
    }
    if (!twoByteSpace && spaces_.Count() == 0 && level.ranges.IsEmpty() && base.IsEmpty()) return refuse();
    Range* ranges = level.ranges.Data();
    // Cid's binary search needs this order. The sort is stable and the search takes the last of
    // equal starts, so when two ranges start at the same code the one written later in the text
    // wins.
    std::stable_sort(ranges, ranges + level.ranges.Count(),
                     [](const Range& a, const Range& b) { return a.first < b.first; });
    // A base that cannot be read leaves this CMap's own mappings, unless it has none.
    if (!base.IsEmpty() && !ReadNamed(base, ordering, depth + 1) && level.ranges.IsEmpty()) return refuse();
    // Codes of one byte in the code space: shown strings are split by it.
    mixed = false;
    // Worked out again as each level finishes, over all stored ranges, so a code space supplied by
    // a base is counted as well.
    for (int32_t i = 0; i < spaces_.Count(); ++i) mixed = mixed || spaces_[i].bytes == 1;
    return true;
}

// Loads the CMap named by, or embedded in, a font's encoding. The state is reset first, so the
// object can be read into again; present becomes true only once a CMap has been read.
bool VPdfCidCMap::Read(VPdfParser& parser, const VPdfObject* encoding, const VString& ordering) {
    present = false;
    vertical = false;
    mixed = false;
    levelCount_ = 0;
    spaces_.Clear();
    spacesLevel_ = -1;
    encoding = parser.Resolve(encoding);
    if (encoding == nullptr) return false;
    bool read = false;
    if (encoding->IsName()) {
        name = encoding->name;
        // The identity encodings need no CMap file: the result is false with name already set, and
        // vertical left false even for Identity-V.
        if (name == "Identity-H" || name == "Identity-V") return false;
        read = ReadNamed(name, ordering, 0);
        // The suffix decides even when the file sets no WMode. The bare name "V" is too short for
        // this test and depends on the WMode in its text.
        if (read && name.Length() > 2 && name.Data()[name.Length() - 1] == 'V' &&
            name.Data()[name.Length() - 2] == '-')
            vertical = true;
    } else if (encoding->IsStream()) {
        const VByteBuffer text = parser.LoadStreamData(*encoding);
        if (const VPdfObject* own = parser.Resolve(encoding->DictFind("CMapName"));
            own != nullptr && own->IsName())
            name = own->name;
        read = ReadText(text.Data(), int32_t(text.Size()), ordering, 0);
        // /UseCMap in the stream's dictionary names (or is) the base (ISO 32000-1 Table 120).
        if (const VPdfObject* use = parser.Resolve(encoding->DictFind("UseCMap")); read && use != nullptr) {
            // Depth 1 keeps the base's WMode from changing vertical. The result is ignored because
            // the stream's own mappings stand without a base. If its text already brought one in
            // through usecmap, this one takes a later level and is consulted after it.
            if (use->IsName()) (void)ReadNamed(use->name, ordering, 1);
            else if (use->IsStream()) {
                const VByteBuffer baseText = parser.LoadStreamData(*use);
                (void)ReadText(baseText.Data(), int32_t(baseText.Size()), ordering, 1);
            }
        }
        // Read last, so a WMode in the stream's dictionary overrides the one in its text, in
        // either direction.
        if (const VPdfObject* mode = parser.Resolve(encoding->DictFind("WMode"));
            mode != nullptr && mode->IsNumber())
            vertical = mode->number == 1;
    }
    if (!read) {
        // With no levels, Cid gives 0 for every code after a failed read.
        levelCount_ = 0;
        return false;
    }
    present = true;
    return true;
}
