// Invoice n-up sheets, their field readers and the scaled page placement; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Path/VPath.h"
#include "Base/Text/VUtf.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>
#include <cstring>

namespace PDFToolbox {

namespace {

// The sheet: A4 with cells of kCellHeight points whose top edges lie kRowPitch apart, and gutters
// of kGutter points around and between the columns.
constexpr float kSheetWidth = 595;
constexpr float kSheetHeight = 842;
constexpr float kGutter = 18;
constexpr float kCellHeight = 394;
constexpr float kRowPitch = 412;
// A source page side of 1 point or less is read as this (a typical invoice's width and height).
constexpr float kFallbackWidth = 595;
constexpr float kFallbackHeight = 395;

// Cut lines: thin, grey-blue, dashed 6 on 4 off.
constexpr float kCutLineWidth = 0.6f;
constexpr uint32_t kCutLineColor = 0x94A3B8FFu;
constexpr float kCutDashOn = 6;
constexpr float kCutDashOff = 4;

constexpr float kMinimumFontSize = 4;
constexpr float kMinimumLineWidth = 0.25f;

const char kFullWidthColon[] = "\xEF\xBC\x9A";  // U+FF1A

struct Layout {
    const char* name;  // as the reply gives it
    int32_t columns;
    int32_t perSheet;
    float CellWidth() const { return (kSheetWidth - float(columns + 1) * kGutter) / float(columns); }
};
constexpr Layout kTwoUp{"2up", 1, 2};
constexpr Layout kFourUp{"4up", 2, 4};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Position of the first occurrence of label in [begin, end), or -1.
int64_t FindLabel(const char* begin, int64_t length, const char* label) {
    return VFindBytes(begin, length, label, int64_t(std::strlen(label)));
}

bool AddCutLines(VPdfPage& sheet, bool fourUp) {
    VPdfPath path;
    path.stroke = true;
    path.fill = false;
    path.lineWidth = kCutLineWidth;
    path.strokeColor = kCutLineColor;
    path.dashOn = kCutDashOn;
    path.dashOff = kCutDashOff;
    const float middle = kGutter + kCellHeight + (kRowPitch - kCellHeight) / 2;  // 421
    if (!path.MoveTo(10, middle) || !path.LineTo(kSheetWidth - 10, middle)) return false;
    if (fourUp && (!path.MoveTo(kSheetWidth / 2, 10) || !path.LineTo(kSheetWidth / 2, kSheetHeight - 10)))
        return false;
    return sheet.AddPath(path);
}

// A CSV text field (RFC 4180 §2): quoted, with every '"' doubled. A field that a spreadsheet would
// read as a formula ('=', '+', '-', '@', tab or carriage return first) gets a leading apostrophe,
// so that a crafted invoice cannot plant one in the summary.
void AppendCsvField(VString& csv, const VString& field) {
    csv.AppendChar('"');
    const char first = field.CharAt(0);
    if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r')
        csv.AppendChar('\'');
    const char* p = field.Data();
    for (int32_t i = 0; i < field.Length(); ++i) {
        if (p[i] == '"') csv.AppendChar('"');
        csv.AppendChar(p[i]);
    }
    csv.AppendChar('"');
}

VString FieldOr(const VString& text, const char* label, const char* fallbackLabel) {
    VString value = ExtractFieldAfterLabel(text, label);
    return value.IsEmpty() ? ExtractFieldAfterLabel(text, fallbackLabel) : value;
}

VString SummaryPath(const VString& outputPath, const VString& csvPath) {
    if (!csvPath.IsEmpty()) return csvPath;
    VString name = VPathStem(outputPath);
    name.Append("_summary.csv");
    return VPathJoin(VPathDirName(outputPath), name);
}

}  // namespace

bool PlacePageScaled(const VPdfPage& source, VPdfPage& target, float offsetX, float offsetY, float scaleX,
                     float scaleY, int32_t tag) {
    const float s = std::min(scaleX, scaleY);
    auto X = [&](float x) { return x * scaleX + offsetX; };
    auto Y = [&](float y) { return y * scaleY + offsetY; };
    bool complete = true;
    for (const VPdfTextRun& run : source.textRuns) {
        VPdfTextRun placed = run;
        placed.x = X(run.x);
        placed.y = Y(run.y);
        placed.width = run.width * scaleX;
        placed.lineHeight = run.lineHeight * scaleY;
        placed.fontSize = std::max(run.fontSize * s, kMinimumFontSize);
        complete = target.AddTextRun(placed) && complete;
    }
    for (const VPdfPath& path : source.paths) {
        VPdfPath placed;
        if (!placed.Assign(path)) {
            complete = false;
            continue;
        }
        placed.lineWidth = std::max(path.lineWidth * s, kMinimumLineWidth);
        placed.dashOn = path.dashOn * s;
        placed.dashOff = path.dashOff * s;
        for (VPdfPathSegment& g : placed.segments) {
            switch (g.kind) {
            case kVPdfSegmentCurve:
                g.c = X(g.c);
                g.d = Y(g.d);
                g.e = X(g.e);
                g.f = Y(g.f);
                [[fallthrough]];
            case kVPdfSegmentMove:
            case kVPdfSegmentLine:
                g.a = X(g.a);
                g.b = Y(g.b);
                break;
            case kVPdfSegmentRect:
                g.a = X(g.a);
                g.b = Y(g.b);
                g.c *= scaleX;
                g.d *= scaleY;
                break;
            default: break;  // close has no operands; unknown kinds are skipped by every reader
            }
        }
        complete = target.AddPath(placed) && complete;
    }
    for (int32_t j = 0; j < source.images.Count(); ++j) {
        const VPdfImage& image = source.images[j];
        VPdfImage placed = image;  // shares the pixels and the JPEG bytes
        placed.name = VString::Format("ImT%d_%d", tag, j);
        placed.x = X(image.x);
        placed.y = Y(image.y);
        placed.width = image.width * scaleX;
        placed.height = image.height * scaleY;
        complete = !placed.name.IsEmpty() && target.AddImage(placed) && complete;
    }
    target.changed = true;
    return complete;
}

VString ExtractFieldAfterLabel(const VString& text, const char* label) {
    if (!label) return VString();
    const char* const begin = text.Data();
    const char* const end = begin + text.Length();
    const int64_t at = FindLabel(begin, text.Length(), label);
    if (at < 0) return VString();
    const char* p = begin + at + std::strlen(label);
    for (;;) {
        if (p < end && (*p == ' ' || *p == '\t' || *p == ':')) {
            ++p;
        } else if (end - p >= 3 && std::memcmp(p, kFullWidthColon, 3) == 0) {
            p += 3;
        } else {
            break;
        }
    }
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') ++lineEnd;
    // Whole characters only: cutting a multi-byte character at the byte limit would put broken
    // UTF-8 into the summary and the reply. A byte that starts no well-formed sequence counts alone.
    const char* cut = p;
    while (cut < lineEnd) {
        const int length = std::max(VUtf8SequenceLength(cut, lineEnd - cut), 1);
        if ((cut - p) + length > kInvoiceFieldBytes) break;
        cut += length;
    }
    // Trimmed over the bytes themselves: a NUL inside the value must not keep its white space.
    while (p < cut && IsAsciiSpace(*p)) ++p;
    while (cut > p && IsAsciiSpace(cut[-1])) --cut;
    return VString(p, int32_t(cut - p));
}

double FindInvoiceAmount(const VString& text) {
    // In this order; the last two are the yen/yuan sign U+00A5 and its full-width form U+FFE5.
    static const char* const kLabels[] = {"价税合计", "小写",     "合计金额",    "Total",
                                          "TOTAL",    "\xC2\xA5", "\xEF\xBF\xA5"};
    const char* const begin = text.Data();
    const char* const end = begin + text.Length();
    for (const char* label : kLabels) {
        const int64_t at = FindLabel(begin, text.Length(), label);
        if (at < 0) continue;
        const char* const from = begin + at + std::strlen(label);
        const char* const windowEnd = from + std::min<int64_t>(kInvoiceFieldBytes, end - from);
        const char* digit = from;
        while (digit < windowEnd && !IsDigit(*digit)) ++digit;
        if (digit == windowEnd) continue;
        // The number must start within the window and is read to its end: cut at the window's
        // edge it would be a different amount ("¥1,234.50" starting 59 bytes in read as 1234).
        // A run longer than the window is no amount, which also keeps every value finite.
        const char* const runLimit = digit + std::min<int64_t>(kInvoiceFieldBytes + 1, end - digit);
        const char* runEnd = digit;
        while (runEnd < runLimit && (IsDigit(*runEnd) || *runEnd == ',' || *runEnd == '.')) ++runEnd;
        if (runEnd - digit > kInvoiceFieldBytes) continue;
        double amount = 0;
        if (!ParseAmount(VString(digit, int32_t(runEnd - digit)), &amount)) continue;
        if (amount > 0) return amount;
    }
    return 0;
}

VString LayoutInvoicesJson(const VString* paths, int32_t count, const VString& layoutMode, bool drawCutLines,
                           const VString& outputPath, const VString& csvPath, const VString& password) {
    if (!paths || count < 1 || outputPath.IsEmpty())
        return ErrorJson("请选择至少 1 份电子发票 PDF 与输出路径");
    const VString summary = SummaryPath(outputPath, csvPath);
    if (OutputIsAnInput(outputPath, paths, count) || OutputIsAnInput(summary, paths, count))
        return ErrorJson(kOutputIsInputMessage);
    const Layout& layout = layoutMode == "4up" ? kFourUp : kTwoUp;
    const float cellWidth = layout.CellWidth();

    VPdfFile sheets;
    if (!sheets.CreateNew("电子发票拼版打印单", "Orvane PDF")) return ErrorJson("内存不足");
    VString csv("\xEF\xBB\xBF序号,文件名,发票号码,开票日期,金额(元)\n");
    VString items;
    double total = 0;
    int32_t invoices = 0;
    int32_t sheet = -1;  // the sheet being filled; -1 when none could be added
    for (int32_t i = 0; i < count; ++i) {
        VPdfFile input;
        if (paths[i].IsEmpty() || !LoadDocumentAsPdf(paths[i], password, input, nullptr, nullptr, nullptr))
            continue;  // unreadable inputs are skipped without a trace
        if (const VString refusal = CutInputRefusalJson(input, paths[i]); !refusal.IsEmpty()) return refusal;
        const VString fileName = VPathFileName(paths[i]);
        for (int32_t p = 0; p < input.PageCount(); ++p, ++invoices) {
            const VPdfPage& page = *input.GetPage(p);
            const int32_t slot = invoices % layout.perSheet;
            if (slot == 0) {
                sheet = sheets.AddBlankPage(kSheetWidth, kSheetHeight);
                // A sheet without its cut lines still carries its invoices.
                if (sheet >= 0 && drawCutLines)
                    (void)AddCutLines(*sheets.GetPage(sheet), &layout == &kFourUp);
            }
            if (VPdfPage* target = sheets.GetPage(sheet)) {
                const float width = page.width <= 1 ? kFallbackWidth : page.width;
                const float height = page.height <= 1 ? kFallbackHeight : page.height;
                const float s = std::min(cellWidth / width, kCellHeight / height);
                const int32_t column = slot % layout.columns, row = slot / layout.columns;
                const float left = kGutter + float(column) * (cellWidth + kGutter);
                const float top = kGutter + float(row) * kRowPitch;
                // A sheet that runs out of room keeps what it could take; the invoice is still read.
                (void)PlacePageScaled(page, *target, (cellWidth - s * width) / 2 + left,
                                      (kCellHeight - s * height) / 2 + top, s, s, invoices);
                FinishPage(*target);
            }

            const VString number = FieldOr(page.text, "发票号码", "No.");
            const VString date = FieldOr(page.text, "开票日期", "Date");
            const double amount = FindInvoiceAmount(page.text);
            csv.Append(VString::Format("%d,", invoices + 1));
            AppendCsvField(csv, fileName);
            csv.AppendChar(',');
            AppendCsvField(csv, number);
            csv.AppendChar(',');
            AppendCsvField(csv, date);
            csv.Append(VString::Format(",%.2f\n", amount));
            if (!items.IsEmpty()) items.AppendChar(',');
            items.Append(VString::Format(
                "{\"index\":%d,\"file\":\"%s\",\"invoice_no\":\"%s\",\"date\":\"%s\",\"amount\":%.2f}",
                invoices + 1, VJsonEscape(fileName.Data()).Data(), VJsonEscape(number.Data()).Data(),
                VJsonEscape(date.Data()).Data(), amount));
            total += amount;
        }
    }
    if (invoices == 0) return ErrorJson("未能从输入文件中解析出有效发票页面");
    csv.Append(VString::Format("合计,共 %d 张,,,%.2f\n", invoices, total));

    if (!WritePdfAtomically(sheets, outputPath, nullptr)) return ErrorJson("写出拼版 PDF 失败");
    // The sheets are written; a summary that cannot be written does not undo them.
    (void)VAtomicWriteString(summary, csv);
    return VString::Format("{\"ok\":true,\"layout\":\"%s\",\"invoice_count\":%d,\"output_pages\":%d,"
                           "\"total_amount\":%.2f,\"output_path\":\"%s\",\"csv_path\":\"%s\",\"items\":[%s]}",
                           layout.name, invoices, sheets.PageCount(), total,
                           VJsonEscape(outputPath.Data()).Data(), VJsonEscape(summary.Data()).Data(),
                           items.Data());
}

}  // namespace PDFToolbox
