// Repair: a damaged file is first given to the loader, whose cross-reference fallbacks already
// rebuild a broken table by scanning for objects, and written anew; a file the loader cannot read
// becomes a text-only document of the literal strings found in its bytes.
#include "File/Document/VPdfFile/VPdfFile.h"

#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLoader.h"
#include "File/Document/VPdfFile/VPdfObject.h"

namespace {

constexpr float kPageWidth = 595;
constexpr float kPageHeight = 842;
constexpr float kFirstLine = 56;
constexpr float kLineStep = 18;
constexpr float kLastLine = 780;  // a line position above this starts a new page
constexpr uint32_t kTextColor = 0x1E293BFF;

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

    // One string's bytes as they stand in the file; texts of fewer than 2 UTF-8 bytes are dropped.
    bool Add(const VByteBuffer& bytes) {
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

// Reads every literal string outside comments into the rebuild; false when a page or run cannot
// be stored.
bool Salvage(const uint8_t* data, int32_t length, Rebuild& rebuild) {
    VPdfLexer lexer{data, length, 0};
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
        }
        if (lexer.position <= before) lexer.position = before + 1;  // never stall on a byte
    }
    return true;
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
    } else if (VPdfFindHeader(data, length) >= 0 || HasObjectHeader(data, length)) {
        Rebuild rebuild(*doc);
        // A rebuild that salvaged no text has found nothing usable: no page is made up for it.
        if (rebuild.Start() && Salvage(data, length, rebuild) && rebuild.Salvaged() > 0 && rebuild.Finish()) {
            out = doc->Serialize();
            ok = !out.IsEmpty();
        }
    }
    if (ok && pageCount) *pageCount = doc->PageCount();
    delete doc;
    return ok;
}
