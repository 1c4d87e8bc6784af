// Repair: a damaged file is first given to the loader, whose cross-reference fallbacks already
// rebuild a broken table by scanning for objects, and written anew; a file the loader cannot read
// becomes a text-only document of the literal strings found in its bytes and in the data of its
// uncompressed and Flate-compressed streams.
#include "File/Document/VPdfFile/VPdfFile.h"

#include "Data/Compress/VInflate.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfLoader.h"
#include "File/Document/VPdfFile/VPdfObject.h"

#include <cstring>

namespace {

constexpr float kPageWidth = 595;
constexpr float kPageHeight = 842;
constexpr float kFirstLine = 56;
constexpr float kLineStep = 18;
constexpr float kLastLine = 780;  // a line position above this starts a new page
constexpr uint32_t kTextColor = 0x1E293BFF;

// Whether a string's bytes read as text: UTF-16BE with its mark, or bytes without control
// characters (but tab, line feed, carriage return) of which at least three in five are ASCII
// letters, digits or spaces. The bytes of a picture or of compressed data between two brackets
// are neither.
bool LooksLikeText(const uint8_t* bytes, int32_t length) {
    if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return true;
    int32_t plain = 0;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
        plain += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
    }
    return int64_t(plain) * 5 >= int64_t(length) * 3;
}

// The salvaged strings, laid out one per line.
class Rebuild {
public:
    explicit Rebuild(VPdfFile& document) : doc_(document) {}

    bool Start() {
        doc_.Clear();
        VPdfDocumentInfo info;
        info.version = "1.7";
        info.title = "Recovered PDF Document";
        info.author = "Orvane PDF Repair Engine";
        info.creator = "Orvane PDF (Velmor Core)";
        info.producer = "Velmor Core VPdfFile Engine 1.7";
        doc_.SetDocumentInfo(info);
        doc_.MarkLoaded(true);
        return NewPage();
    }

    // One string's bytes as they stand in the file; texts of fewer than 2 UTF-8 bytes and strings
    // that do not read as text (LooksLikeText) are dropped.
    bool Add(const VByteBuffer& bytes) {
        if (!LooksLikeText(bytes.Data(), int32_t(bytes.Size()))) return true;
        const VString text = VPdfTextStringToUtf8(bytes.Data(), int32_t(bytes.Size()));
        if (text.Length() < 2) return true;
        VPdfTextRun run;
        run.x = 48;
        run.y = line_;
        run.width = VPdfEstimateTextWidth(text.Data(), 11, 0, 0, 100);
        run.lineHeight = 14;
        run.fontSize = 11;
        run.color = kTextColor;
        run.fontName = "Helvetica";
        run.text = text;
        if (!doc_.GetPage(page_)->AddTextRun(run)) return false;
        ++strings_;
        line_ += kLineStep;
        if (line_ > kLastLine) {
            doc_.GetPage(page_)->BuildTextAndContentBox();
            return NewPage();
        }
        return true;
    }

    int32_t Salvaged() const { return strings_; }

    bool Finish() {
        doc_.GetPage(page_)->BuildTextAndContentBox();
        return true;
    }

private:
    bool NewPage() {
        page_ = doc_.AddBlankPage(kPageWidth, kPageHeight);
        line_ = kFirstLine;
        return page_ >= 0;
    }

    VPdfFile& doc_;
    int32_t page_ = -1;
    float line_ = kFirstLine;
    int32_t strings_ = 0;
};

bool IsRepairSpace(uint8_t c) {
    return c == 0x00 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// The most bytes the salvage inflates from the compressed streams of one file, all together.
constexpr int64_t kMostInflated = 64 << 20;

// Where a stream's data begins, after the keyword "stream" that ends at `at` and its end of line
// (ISO 32000-1 §7.3.8.1), and where it ends: at the next "endstream", or at the end of a cut file.
void StreamData(const uint8_t* data, int32_t length, int32_t at, int32_t* begin, int32_t* end) {
    if (at < length && data[at] == '\r') ++at;
    if (at < length && data[at] == '\n') ++at;
    *begin = at;
    static constexpr char kEnd[] = "endstream";
    constexpr int32_t kEndLength = int32_t(sizeof kEnd - 1);
    for (int32_t i = at; i + kEndLength <= length; ++i) {
        if (data[i] == 'e' && std::memcmp(data + i, kEnd, size_t(kEndLength)) == 0) {
            *end = i;
            return;
        }
    }
    *end = length;
}

struct Salvager {
    Rebuild& rebuild;
    int64_t inflated = 0;

    bool Salvage(const uint8_t* data, int32_t length, bool inStream);
    bool SalvageStream(const uint8_t* data, int32_t length, int32_t dictionaryStart, int32_t begin,
                       int32_t end);
};

// A stream's data is read for strings only where they are text the file wrote: data without a
// filter as it stands, /FlateDecode data inflated as far as it goes (the stream of a cut file
// ends early). The bytes of any other filter (pictures, fonts) are passed over: their chance
// brackets are no strings.
bool Salvager::SalvageStream(const uint8_t* data, int32_t length, int32_t dictionaryStart, int32_t begin,
                             int32_t end) {
    if (dictionaryStart < 0) return true;
    VPdfLexer dictionaryLexer{data, length, dictionaryStart};
    const VPdfObject dictionary = VPdfObject::Parse(dictionaryLexer, 0, 0, 0);
    if (!dictionary.IsDictionary()) return true;
    const VPdfObject* filter = dictionary.DictFind("Filter");
    if (filter != nullptr && filter->IsArray() && filter->itemCount == 1) filter = filter->Item(0);
    if (filter == nullptr) return Salvage(data + begin, end - begin, true);
    if (!filter->IsName("FlateDecode") && !filter->IsName("Fl")) return true;
    // A zlib header (RFC 1950 §2.2: deflate, and the check bits) or nothing: data that lacks one
    // is no stream this file compressed (ciphertext, say), whose inflated noise holds no text.
    const int32_t n = end - begin;
    if (n < 2 || (data[begin] & 0x0F) != 8 || ((data[begin] << 8) | data[begin + 1]) % 31 != 0) return true;
    if (inflated >= kMostInflated) return true;
    bool overLimit = false;
    const VByteBuffer plain =
        VZlibDecompressSalvage(data + begin, end - begin, kMostInflated - inflated, 0, &overLimit, nullptr);
    inflated += overLimit ? kMostInflated : int64_t(plain.Size());
    return plain.IsEmpty() || Salvage(plain.Data(), int32_t(plain.Size()), true);
}

// Reads every literal string outside comments and outside the data of streams into the rebuild
// (a stream's data through SalvageStream); false when a page or run cannot be stored.
bool Salvager::Salvage(const uint8_t* data, int32_t length, bool inStream) {
    VPdfLexer lexer{data, length, 0};
    // Where the last dictionary outside any other began, and how deep the dictionaries now nest: a
    // stream's dictionary is the one that ends just before its keyword (found so without the
    // object's header, which a damaged file may have lost).
    int32_t dictionaryStart = -1, depth = 0;
    while (lexer.position < length) {
        const uint8_t c = data[lexer.position];
        if (IsRepairSpace(c)) {
            ++lexer.position;
            continue;
        }
        if (c == '%') {
            while (lexer.position < length && data[lexer.position] != '\n' && data[lexer.position] != '\r')
                ++lexer.position;
            continue;
        }
        const int32_t before = lexer.position;
        const VPdfTokenSpan token = lexer.NextTokenSpan();
        if (token.length == 1 && token.bytes[0] == '(') {
            if (!rebuild.Add(lexer.ReadLiteralString())) return false;
        } else if (!inStream && token.Equals("<<")) {
            if (depth == 0) dictionaryStart = before;
            if (depth < VPdfLimits::kMaxParseDepth) ++depth;
        } else if (!inStream && token.Equals(">>")) {
            if (depth > 0) --depth;
        } else if (!inStream && token.Equals("stream")) {
            int32_t begin = 0, end = 0;
            StreamData(data, length, lexer.position, &begin, &end);
            if (!SalvageStream(data, length, depth == 0 ? dictionaryStart : -1, begin, end)) return false;
            lexer.position = end;
            dictionaryStart = -1;
            depth = 0;
        }
        if (lexer.position <= before) lexer.position = before + 1;  // never stall on a byte
    }
    return true;
}

// Whether the bytes hold an encryption dictionary of the standard security handler ("/Filter
// /Standard", ISO 32000-1 §7.6.3): a cut file may have lost the trailer that names it, but its
// strings and streams are still ciphertext.
bool HasStandardEncryption(const uint8_t* data, int32_t length) {
    static constexpr char kName[] = "/Standard";
    constexpr int32_t kNameLength = int32_t(sizeof kName - 1);
    for (int32_t at = 0; at + kNameLength <= length; ++at) {
        if (data[at] != '/' || std::memcmp(data + at, kName, size_t(kNameLength)) != 0) continue;
        int32_t i = at - 1;
        while (i >= 0 && IsRepairSpace(data[i])) --i;
        if (i >= 6 && std::memcmp(data + i - 6, "/Filter", 7) == 0) return true;
    }
    return false;
}

// Whether the bytes hold at least one object header "<number> <number> obj". Text, pictures and
// random bytes hold neither that nor a PDF header: they have nothing to repair.
bool HasObjectHeader(const uint8_t* data, int32_t length) {
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    for (int32_t at = 0; at + 3 <= length; ++at) {
        if (data[at] != 'o' || data[at + 1] != 'b' || data[at + 2] != 'j') continue;
        int32_t i = at - 1;
        if (i < 0 || !IsRepairSpace(data[i])) continue;
        while (i >= 0 && IsRepairSpace(data[i])) --i;
        if (i < 0 || !digit(data[i])) continue;
        while (i >= 0 && digit(data[i])) --i;
        if (i < 0 || !IsRepairSpace(data[i])) continue;
        while (i >= 0 && IsRepairSpace(data[i])) --i;
        if (i >= 0 && digit(data[i])) return true;
    }
    return false;
}

}  // namespace

bool VPdfFile::RepairBytes(const uint8_t* data, int32_t length, VByteBuffer& out, int32_t* pageCount) {
    if (pageCount) *pageCount = 0;
    if (!data || length < 16) return false;
    VPdfFile* doc = new VPdfFile();
    if (!doc) return false;
    bool ok = false;
    if (doc->LoadFromBuffer(data, length, "") && doc->PageCount() > 0) {
        out = doc->Serialize();
        ok = !out.IsEmpty();
    } else if ((doc->info.encrypted && !doc->info.unlocked) || HasStandardEncryption(data, length)) {
        // Without the password its strings and streams are ciphertext: nothing to read as text.
    } else if (VPdfFindHeader(data, length) >= 0 || HasObjectHeader(data, length)) {
        Rebuild rebuild(*doc);
        // A rebuild that salvaged no text has found nothing usable: no page is made up for it.
        Salvager salvager{rebuild};
        if (rebuild.Start() && salvager.Salvage(data, length, false) && rebuild.Salvaged() > 0 &&
            rebuild.Finish()) {
            out = doc->Serialize();
            ok = !out.IsEmpty();
        }
    }
    if (ok && pageCount) *pageCount = doc->PageCount();
    delete doc;
    return ok;
}
