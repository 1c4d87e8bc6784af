// Redaction: keywords and built-in patterns cut out of text runs; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfGlyphRun.h"

#include <algorithm>
#include <cmath>

namespace PDFToolbox {

namespace {

// Cover box sizes, points: a narrow run still gets a box wide enough to see, and a run without a
// usable line height takes 1.15 em (or a fixed height for tiny or missing font sizes).
constexpr float kMinimumRunWidth = 12.0f;
constexpr float kNarrowRunBoxWidth = 80.0f;
constexpr float kMinimumBoxMeasure = 6.0f;
constexpr float kLineHeightPerEm = 1.15f;
constexpr float kFallbackBoxHeight = 14.0f;
constexpr uint32_t kCoverColor = 0x000000FFu;  // opaque black

constexpr int32_t kIdCardDigits = 18;
constexpr int32_t kBankCardMinimumDigits = 16;
constexpr int32_t kBankCardMaximumDigits = 19;
constexpr int32_t kPhoneDigits = 11;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Bytes an address may start with (the at sign may only follow).
bool IsAddressByte(char c) {
    return IsDigit(c) || IsLetter(c) || c == '+' || c == '-' || c == '.' || c == '_';
}

// The e-mail scan from start: address bytes and at most one at sign. *end is where the scan
// stopped and *at the at sign's position (-1 when none). True when the span is an address: a user
// part, the at sign, a domain part, the last dot after the at sign and at least one byte after it.
bool ScanAddress(const char* s, int32_t length, int32_t start, int32_t* end, int32_t* at) {
    int32_t i = start, atSign = -1, dot = -1;
    for (; i < length; ++i) {
        if (s[i] == '@') {
            if (atSign >= 0) break;
            atSign = i;
        } else if (!IsAddressByte(s[i])) {
            break;
        } else if (s[i] == '.' && atSign >= 0) {
            dot = i;
        }
    }
    *end = i;
    *at = atSign;
    return atSign >= 0 && start < atSign && atSign + 1 < dot && dot + 1 < i;
}

// Bytes of the digit-run match that begins at start, whose run is runLength digits long; 0 when
// no rule that is on matches. Tried in the order idcard, bankcard, phone.
int32_t DigitRunMatch(const char* s, int32_t length, int32_t start, int32_t runLength, bool idcard,
                      bool phone, bool bankcard) {
    if (idcard) {
        const int32_t after = start + runLength;
        if (runLength == kIdCardDigits - 1 && after < length && (s[after] == 'X' || s[after] == 'x'))
            return kIdCardDigits;
        if (runLength == kIdCardDigits && s[start] >= '1' && s[start] <= '8') return kIdCardDigits;
    }
    if (bankcard && runLength >= kBankCardMinimumDigits && runLength <= kBankCardMaximumDigits)
        return runLength;
    if (phone && runLength == kPhoneDigits && s[start] == '1' && s[start + 1] >= '3' && s[start + 1] <= '9')
        return kPhoneDigits;
    return 0;
}

// Bytes of the money amount that begins at start: '$', U+00A5 or U+FFE5, any spaces, then digits,
// ',' and '.' (at least one). 0 when there is none.
int32_t AmountMatch(const char* s, int32_t length, int32_t start) {
    const auto byte = [&](int32_t i) { return i < length ? uint8_t(s[i]) : uint8_t(0); };
    int32_t i = start;
    if (byte(i) == '$') i += 1;
    else if (byte(i) == 0xC2 && byte(i + 1) == 0xA5) i += 2;
    else if (byte(i) == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) == 0xA5) i += 3;
    else return 0;
    while (i < length && s[i] == ' ') ++i;
    const int32_t number = i;
    while (i < length && (IsDigit(s[i]) || s[i] == ',' || s[i] == '.')) ++i;
    return i > number ? i - start : 0;
}

// Where the bytes of a text being redacted came from: for each byte, the bytes [from, to) of the
// run's own text it stands for (a match's space stands for the whole match), and the matches
// found so far as such ranges. For covers over the matched glyphs alone.
struct Origins {
    struct Range {
        int32_t from, to;
    };
    VGrowArray<Range> bytes;
    VGrowArray<Range> matches;
    bool ok = true;

    explicit Origins(int32_t length) {
        for (int32_t i = 0; i < length && ok; ++i) ok = bytes.Push(Range{i, i + 1});
    }
    // Bytes [from, to) of the current text copied into next.
    void Copy(VGrowArray<Range>& next, int32_t from, int32_t to) {
        for (int32_t i = from; i < to && ok; ++i) ok = next.Push(bytes[i]);
    }
    // Bytes [from, to) replaced by one byte in next.
    void Match(VGrowArray<Range>& next, int32_t from, int32_t to) {
        const Range range{bytes[from].from, bytes[to - 1].to};
        ok = ok && next.Push(range) && matches.Push(range);
    }
};

// Every occurrence of keyword in text (ASCII letter case ignored, left to right, no overlap) as
// one space, followed in origins when given. The number replaced.
int32_t ReplaceKeyword(VString& text, const VString& keyword, Origins* origins) {
    const char* s = text.Data();
    const int32_t length = text.Length();
    const int32_t size = keyword.Length();
    int32_t count = 0, copied = 0, from = 0;
    VString out;
    VGrowArray<Origins::Range> next;
    for (;;) {
        const int64_t found = VFindBytesNoCase(s + from, length - from, keyword.Data(), size);
        if (found < 0) break;
        const int32_t at = from + int32_t(found);
        out.AppendBytes(s + copied, at - copied);
        out.AppendChar(' ');
        if (origins != nullptr) {
            origins->Copy(next, copied, at);
            origins->Match(next, at, at + size);
        }
        copied = from = at + size;
        ++count;
    }
    if (count == 0) return 0;
    out.AppendBytes(s + copied, length - copied);
    text = out;
    if (origins != nullptr) {
        origins->Copy(next, copied, length);
        origins->bytes = std::move(next);
    }
    return count;
}

// The pattern pass over text: each match becomes one space, followed in origins when given. The
// number of matches.
int32_t ReplacePatterns(const VString& text, bool idcard, bool phone, bool email, bool bankcard, bool amount,
                        VString& out, Origins* origins) {
    const char* s = text.Data();
    const int32_t length = text.Length();
    int32_t count = 0;
    // A failed address scan from i fails from every later start up to its at sign (or its end
    // when it had none): those scans would stop at the same place with the same at sign and dot.
    int32_t addressFailsBefore = 0;
    out.Reserve(length);
    VGrowArray<Origins::Range> next;
    for (int32_t i = 0; i < length;) {
        int32_t span = 0;
        if (email && i >= addressFailsBefore && IsAddressByte(s[i])) {
            int32_t end = 0, at = 0;
            if (ScanAddress(s, length, i, &end, &at)) span = end - i;
            else addressFailsBefore = at >= 0 ? at : end;
        }
        if (span == 0 && (idcard || phone || bankcard) && IsDigit(s[i]) && (i == 0 || !IsDigit(s[i - 1]))) {
            int32_t run = i;
            while (run < length && IsDigit(s[run])) ++run;
            span = DigitRunMatch(s, length, i, run - i, idcard, phone, bankcard);
        }
        if (span == 0 && amount) span = AmountMatch(s, length, i);
        if (span > 0) {
            out.AppendChar(' ');
            if (origins != nullptr) origins->Match(next, i, i + span);
            ++count;
            i += span;
        } else {
            out.AppendChar(s[i]);
            if (origins != nullptr) origins->Copy(next, i, i + 1);
            ++i;
        }
    }
    if (origins != nullptr) origins->bytes = std::move(next);
    return count;
}

// RedactText's work, with the matches' places in text followed in origins when given.
bool RedactTracked(const VString& text, const VString* keywords, int32_t keywordCount, bool idcard,
                   bool phone, bool email, bool bankcard, bool amount, VString* out, int32_t* matchCount,
                   Origins* origins) {
    if (matchCount) *matchCount = 0;
    if (out) *out = text;
    if (text.IsEmpty()) return false;
    VString work = text;
    int32_t count = 0;
    for (int32_t k = 0; keywords && k < keywordCount; ++k)
        if (!keywords[k].IsEmpty()) count += ReplaceKeyword(work, keywords[k], origins);
    if (idcard || phone || email || bankcard || amount) {
        VString patterned;
        const int32_t found =
            ReplacePatterns(work, idcard, phone, email, bankcard, amount, patterned, origins);
        if (found > 0) work = patterned;
        count += found;
    }
    if (matchCount) *matchCount = count;
    if (count == 0) return false;
    if (out) *out = work;
    return true;
}

// Adds the cover over box. The writer and the renderers paint paths before images, so the cover
// is an opaque image placed after the page's own images: a picture under the text cannot hide it.
// When the page holds the most images it may, the cover falls back to a filled path. False when
// neither could be added.
bool AddCover(VPdfPage& page, const VPdfRect& box, const VByteBuffer& blackPixel, int32_t number) {
    VPdfImage cover;
    cover.name = VString::Format("ImRedact%d", number);
    cover.x = box.x;
    cover.y = box.y;
    cover.width = box.width;
    cover.height = box.height;
    cover.pixelWidth = 1;
    cover.pixelHeight = 1;
    cover.pixels = blackPixel;
    if (page.AddImage(cover)) return true;
    VPdfPath path;
    path.stroke = false;
    path.fill = true;
    path.fillColor = kCoverColor;
    return path.AddRect(box.x, box.y, box.width, box.height) && page.AddPath(path);
}

// A cover placed on a page: the page's index and the box in page-model coordinates.
struct PageCover {
    int32_t page;
    VPdfRect box;
};

// The redacted copy of a PDF the carrying writer reads: every page carried as stored, and on each
// page with covers the content under them taken out and the covers filled in black, encrypted
// with encryption when it is given. Empty on success, else the error JSON. *replacedOn receives
// the pages (1-based, "2、5") where a picture under a cover could not be decoded and was replaced
// whole by a blank one; empty when there was none.
VString RedactCarried(VPdfCarrySource& source, const VGrowArray<PageCover>& covers, const VString& target,
                      const VPdfEncryptionSettings* encryption, VString* replacedOn) {
    replacedOn->Clear();
    VGrowArray<int32_t> redactions;
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    VGrowArray<VPdfRedactBox> boxes;
    for (int32_t i = 0; i < source.PageCount(); ++i) {
        VPdfCarryPage page;
        page.pageIndex = i;
        float box[4];
        // The page model keeps a page's runs in its own orientation (y down from the top of its
        // box): its /Rotate turns them only when shown.
        const int32_t rotate = 0;
        if (!source.PageGeometry(i, box, nullptr)) return ErrorJson("写出脱敏后 PDF 失败");
        boxes.Truncate(0);
        for (int32_t c = 0; c < covers.Count(); ++c) {
            if (covers[c].page != i) continue;
            if (!boxes.Push(ShownBoxToUser(box, rotate, covers[c].box))) return ErrorJson("内存不足");
        }
        if (boxes.Count() > 0) {
            page.redaction = writer.AddRedaction(boxes.Data(), boxes.Count(), kCoverColor >> 8);
            if (page.redaction < 0) return ErrorJson("内存不足");
        }
        if (!redactions.Push(page.redaction) || !writer.AddPage(page)) return ErrorJson("内存不足");
    }
    VPdfCarryOptions options;
    options.wholeDocument = true;
    options.encryption = encryption;
    const VString failure = WriteCarried(writer, target, options, nullptr, "写出脱敏后 PDF 失败");
    for (int32_t i = 0; i < redactions.Count() && failure.IsEmpty(); ++i) {
        if (writer.ReplacedPictures(redactions[i]) == 0) continue;
        if (!replacedOn->IsEmpty()) replacedOn->AppendCStr("、");
        replacedOn->Append(VString::Format("%d", i + 1));
    }
    return failure;
}

// Cuts the keywords text at '|', line feed, ',' and ';', trims the pieces and keeps the first
// kMaxRedactKeywords non-empty ones. The count.
int32_t SplitKeywords(const VString& text, VString* keywords) {
    const char* s = text.Data();
    const int32_t length = text.Length();
    int32_t count = 0, start = 0;
    for (int32_t i = 0; i <= length && count < kMaxRedactKeywords; ++i) {
        if (i < length && s[i] != '|' && s[i] != '\n' && s[i] != ',' && s[i] != ';') continue;
        VString piece = text.Substr(start, i - start);
        piece.Trim();
        if (!piece.IsEmpty()) keywords[count++] = piece;
        start = i + 1;
    }
    return count;
}

}  // namespace

VPdfRect RedactCoverBox(const VPdfTextRun& run) {
    const float width = run.width > kMinimumRunWidth ? run.width : kNarrowRunBoxWidth;
    const float height = run.lineHeight > kMinimumBoxMeasure ? run.lineHeight
                         : run.fontSize > kMinimumBoxMeasure ? run.fontSize * kLineHeightPerEm
                                                             : kFallbackBoxHeight;
    return VPdfRect{run.x, run.y, width, height};
}

bool RedactText(const VString& text, const VString* keywords, int32_t keywordCount, bool idcard, bool phone,
                bool email, bool bankcard, bool amount, VString* out, int32_t* matchCount) {
    return RedactTracked(text, keywords, keywordCount, idcard, phone, email, bankcard, amount, out,
                         matchCount, nullptr);
}

VString RedactPdfJson(const VString& inputPath, const VString& keywordsText, const VString& presetMasks,
                      const VString& pageRange, const VString& outputPath, const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入与输出路径不能为空");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    VPdfFile pdf;
    VString error, format;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, &format, &error, nullptr))
        return LoaderErrorJson(error, "无法加载源 PDF");
    if (const VString refusal = CutInputRefusalJson(pdf, inputPath); !refusal.IsEmpty()) return refusal;

    VString masks = presetMasks;
    masks.MakeLower();
    const bool idcard = masks.Find("idcard") >= 0, phone = masks.Find("phone") >= 0,
               email = masks.Find("email") >= 0, bankcard = masks.Find("bankcard") >= 0,
               amount = masks.Find("amount") >= 0;
    VString keywords[kMaxRedactKeywords];
    const int32_t keywordCount = SplitKeywords(keywordsText, keywords);
    if (keywordCount == 0 && !idcard && !phone && !email && !bankcard && !amount)
        return ErrorJson("请至少输入脱敏关键词或勾选一种内置敏感信息规则");

    const int32_t pageCount = pdf.PageCount();
    if (const VString refusal = PageRangeRefusal(pageRange, pageCount); !refusal.IsEmpty())
        return ErrorJson(refusal);
    int32_t* selection = nullptr;
    const int32_t selected = ParsePageRangeAlloc(pageRange, pageCount, &selection);
    const int32_t total = selected > 0 ? selected : pageCount;
    // A page listed twice is redacted once: a second pass would only add boxes and count it again.
    VByteBuffer done = VByteBuffer::Zeroed(uint32_t(std::max(pageCount, 1)));
    const uint8_t black[4] = {0, 0, 0, 0xFF};
    const VByteBuffer blackPixel = VByteBuffer::FromBytes(black, sizeof black);
    if (done.IsEmpty() || blackPixel.Size() != sizeof black) {
        VFree(selection);
        return ErrorJson("写出脱敏后 PDF 失败");
    }

    int32_t redacted = 0, affected = 0, covers = 0;
    bool coversOk = true;
    // The covers of the page model's write span whole runs, whose text it sets again; those of a
    // carried copy (placed) only the glyphs the matches come from, where the run's recorded
    // glyphs tell where they are drawn, so that the rest of the run stays on the page.
    VGrowArray<PageCover> placed;
    VPdfGlyphSource glyphs(pdf);
    const auto cover = [&](VPdfPage& page, int32_t index, const VPdfRect& box) {
        return placed.Push(PageCover{index, box}) && AddCover(page, box, blackPixel, ++covers);
    };
    const auto coverMatches = [&](VPdfPage& page, int32_t index, const VPdfTextRun& run,
                                  const Origins& origins) {
        const VPdfRect whole = RedactCoverBox(run);
        const int32_t first = placed.Count();
        for (int32_t m = 0; m < origins.matches.Count(); ++m) {
            float left = 0, right = 0;
            if (!glyphs.TextSpan(page, run, origins.matches[m].from, origins.matches[m].to, &left, &right) ||
                !(right > left)) {
                placed.Truncate(first);
                return cover(page, index, whole);
            }
            if (!placed.Push(PageCover{index, VPdfRect{left, whole.y, right - left, whole.height}}))
                return false;
        }
        return AddCover(page, whole, blackPixel, ++covers);
    };
    for (int32_t n = 0; n < total && coversOk; ++n) {
        const int32_t index = selected > 0 ? selection[n] : n;
        VPdfPage* page = pdf.GetPage(index);
        if (!page || done.Data()[index]) continue;
        done.MutableData()[index] = 1;
        bool changed = false;
        for (int32_t r = 0; r < page->textRuns.Count(); ++r) {
            VPdfTextRun& run = *page->textRuns.At(r);
            VString redactedText;
            int32_t matches = 0;
            // The text a reader gets from the run: its /ActualText where the file gives one (which
            // has no glyphs of its own: the run is covered whole).
            const bool actual = run.HasActualText();
            Origins origins(actual ? 0 : run.text.Length());
            if (!RedactTracked(run.ReadText(), keywords, keywordCount, idcard, phone, email, bankcard, amount,
                               &redactedText, &matches, actual ? nullptr : &origins))
                continue;
            // Where the matched glyphs are drawn is read while the run still holds its text.
            if (!origins.ok || !(actual ? cover(*page, index, RedactCoverBox(run))
                                        : coverMatches(*page, index, run, origins))) {
                coversOk = false;
                break;
            }
            run.text = redactedText;
            redacted += matches;
            changed = true;
            // The runs after it that its /ActualText also stands for draw the rest of the same
            // text ("fined" after "de-"): they go with it.
            while (actual && r + 1 < page->textRuns.Count()) {
                VPdfTextRun& next = *page->textRuns.At(r + 1);
                if (!next.HasActualText() || !next.actualText.IsEmpty()) break;
                next.text = VString(" ");
                ++r;
                if (!cover(*page, index, RedactCoverBox(next))) {
                    coversOk = false;
                    break;
                }
            }
            if (!coversOk) break;
        }
        if (changed) {
            FinishPage(*page);
            ++affected;
        }
    }
    VFree(selection);
    // A run whose text was cut but that could not be covered is not reported as redacted.
    if (!coversOk) return ErrorJson("写出脱敏后 PDF 失败");
    // A PDF the carrying writer reads keeps everything but what lies under the covers: the text,
    // pictures and drawings there are taken out of the page's own content. Other inputs are
    // written from the page model, whose runs lost the matches.
    CarryInput carry;
    const CarryInput::Outcome outcome = carry.Open(inputPath, password, &error);
    if (outcome == CarryInput::kRefused) return ErrorJson(error);
    // An encrypted input is read with its password and its copy keeps the input's encryption
    // (handler, revision, key length, permissions and both passwords), as Save As does: a
    // redaction must not leave the rest of a protected document readable by anyone.
    VString replacedOn;
    const bool carried = outcome == CarryInput::kReady && carry.source.PageCount() == pageCount;
    if (carried) {
        const VString failure = RedactCarried(carry.source, placed, VPathNormalize(outputPath),
                                              KeptEncryption(pdf, carry.source, password), &replacedOn);
        if (!failure.IsEmpty()) return failure;
    } else if (!WritePdfAtomically(pdf, outputPath, nullptr)) {
        return ErrorJson("写出脱敏后 PDF 失败");
    }
    // A picture under a cover that could not be decoded cannot be cut: it was blanked whole, which
    // the user should know (it is gone outside the cover too).
    const VString warning =
        replacedOn.IsEmpty()
            ? VString()
            : VString::Format(",\"warning\":\"第 %s 页遮盖下有无法解码的图片，已整幅替换为空白图片\"",
                              replacedOn.Data());
    return RetypesetReply(VString::Format("{\"ok\":true,\"redacted_count\":%d,\"pages_affected\":%d,"
                                          "\"output_path\":\"%s\"%s}",
                                          redacted, affected, VJsonEscape(outputPath.Data()).Data(),
                                          warning.Data()),
                          !carried && format == "PDF");
}

}  // namespace PDFToolbox
