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

// The cut lines as content-stream bytes over a sheet (the page model's AddCutLines in PDF space).
VString CutLinesContent(bool fourUp) {
    const float middle = kSheetHeight - (kGutter + kCellHeight + (kRowPitch - kCellHeight) / 2);
    VString text = VString::Format(
        "q %.2f w [%.0f %.0f] 0 d %.4f %.4f %.4f RG %.2f %.2f m %.2f %.2f l\n", double(kCutLineWidth),
        double(kCutDashOn), double(kCutDashOff), double((kCutLineColor >> 24) & 255) / 255,
        double((kCutLineColor >> 16) & 255) / 255, double((kCutLineColor >> 8) & 255) / 255, 10.0,
        double(middle), double(kSheetWidth - 10), double(middle));
    if (fourUp)
        text += VString::Format("%.2f %.2f m %.2f %.2f l\n", double(kSheetWidth / 2),
                                double(kSheetHeight - 10), double(kSheetWidth / 2), 10.0);
    text += "S Q\n";
    return text;
}

// The sheets made of carried pages: each invoice page is drawn as a form XObject of the page
// (its own content, fonts and pictures), scaled into its cell.
class CarriedSheets {
public:
    CarriedSheets(VPdfCarrySource* const* sources, int32_t count)
        : writer(sources, count), sources_(sources) {}

    // Places page pageIndex of source into the cell at (left, top) of the sheet (top-down, as
    // the page model places it); the first invoice of a sheet starts a new one.
    bool Place(int32_t source, int32_t pageIndex, bool startsSheet, bool cutLines, bool fourUp,
               float cellWidth, float left, float top) {
        if (startsSheet && !Flush()) return false;
        if (startsSheet && cutLines) content_ += CutLinesContent(fourUp);
        VPdfCarrySource& from = *sources_[source];
        float box[4];
        int32_t rotate = 0;
        if (!from.PageGeometry(pageIndex, box, &rotate)) return false;
        double shownWidth = 0, shownHeight = 0;
        ShownSize(box, rotate, &shownWidth, &shownHeight);
        const double width = shownWidth <= 1 ? kFallbackWidth : shownWidth;
        const double height = shownHeight <= 1 ? kFallbackHeight : shownHeight;
        const double scale = std::min(double(cellWidth) / width, double(kCellHeight) / height);
        // User space to the page as shown (the inverse of ShownToUserMatrix), then scaled and
        // moved to the cell's place on the sheet, whose y runs upwards.
        double m[6];
        ShownToUserMatrix(box, rotate, m);
        const double det = m[0] * m[3] - m[1] * m[2];
        if (det == 0) return false;
        const double a = m[3] / det, b = -m[1] / det, c = -m[2] / det, d = m[0] / det;
        const double e = -(m[4] * a + m[5] * c), f = -(m[4] * b + m[5] * d);
        const double x = left + (cellWidth - scale * width) / 2;
        const double y = kSheetHeight - (top + (kCellHeight - scale * height) / 2) - scale * height;
        const int32_t form = writer.AddPageForm(source, pageIndex);
        if (form < 0) return false;
        content_ += VString::Format("q %.6f %.6f %.6f %.6f %.4f %.4f cm /Inv%d Do Q\n", a * scale, b * scale,
                                    c * scale, d * scale, e * scale + x, f * scale + y, form);
        xobjects_ += VString::Format(" /Inv%d @Page%d@", form, form);
        ++onSheet_;
        return true;
    }
    // Ends the sheet being filled.
    bool Flush() {
        if (onSheet_ == 0) return true;
        const VByteBuffer bytes = VByteBuffer::FromBytes(content_.Data(), uint32_t(content_.Length()));
        const VString resources = VString::Format("<< /XObject <<%s >> >>", xobjects_.Data());
        if (!writer.AddSheet(kSheetWidth, kSheetHeight, bytes, resources)) return false;
        ++sheets;
        content_ = VString();
        xobjects_ = VString();
        onSheet_ = 0;
        return true;
    }

    VPdfCarryWriter writer;
    int32_t sheets = 0;

private:
    VPdfCarrySource* const* sources_;
    VString content_;
    VString xobjects_;
    int32_t onSheet_ = 0;
};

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
    // When every input is a PDF the carrying writer reads, each invoice is drawn as a form of its
    // own page (its fonts and pictures as the file has them); otherwise the page model places
    // the pages' text, paths and pictures as before.
    VGrowArray<CarryInput*> inputs;
    VGrowArray<VPdfCarrySource*> sources;
    struct Cleanup {
        VGrowArray<CarryInput*>& inputs;
        CarriedSheets* made = nullptr;
        ~Cleanup() {
            delete made;
            for (int32_t i = 0; i < inputs.Count(); ++i) delete inputs[i];
        }
    } cleanup{inputs};
    bool carry = true;
    for (int32_t i = 0; i < count && carry; ++i) {
        auto* input = new CarryInput();
        if (input == nullptr || !inputs.Push(input)) {
            delete input;
            carry = false;
            break;
        }
        VString error;
        carry = !paths[i].IsEmpty() && input->Open(paths[i], password, &error) == CarryInput::kReady &&
                sources.Push(&input->source);
    }
    if (carry) cleanup.made = new CarriedSheets(sources.Data(), sources.Count());
    CarriedSheets* const made = cleanup.made;
    VString csv("\xEF\xBB\xBF序号,文件名,发票号码,开票日期,金额(元)\n");
    VString items;
    double total = 0;
    int32_t invoices = 0;
    int32_t sheet = -1;      // the sheet being filled; -1 when none could be added
    bool retypeset = false;  // a PDF invoice placed on the sheets from the page model
    for (int32_t i = 0; i < count; ++i) {
        VPdfFile input;
        VString format;
        if (paths[i].IsEmpty() || !LoadDocumentAsPdf(paths[i], password, input, &format, nullptr, nullptr))
            continue;  // unreadable inputs are skipped without a trace
        retypeset = retypeset || (made == nullptr && format == "PDF" && input.PageCount() > 0);
        if (const VString refusal = CutInputRefusalJson(input, paths[i]); !refusal.IsEmpty()) return refusal;
        const VString fileName = VPathFileName(paths[i]);
        for (int32_t p = 0; p < input.PageCount(); ++p, ++invoices) {
            const VPdfPage& page = *input.GetPage(p);
            const int32_t slot = invoices % layout.perSheet;
            const int32_t column = slot % layout.columns, row = slot / layout.columns;
            const float left = kGutter + float(column) * (cellWidth + kGutter);
            const float top = kGutter + float(row) * kRowPitch;
            if (made != nullptr) {
                if (!made->Place(i, p, slot == 0, drawCutLines, &layout == &kFourUp, cellWidth, left, top))
                    return ErrorJson("内存不足");
            } else if (slot == 0) {
                sheet = sheets.AddBlankPage(kSheetWidth, kSheetHeight);
                // A sheet without its cut lines still carries its invoices.
                if (sheet >= 0 && drawCutLines)
                    (void)AddCutLines(*sheets.GetPage(sheet), &layout == &kFourUp);
            }
            if (VPdfPage* target = made != nullptr ? nullptr : sheets.GetPage(sheet)) {
                const float width = page.width <= 1 ? kFallbackWidth : page.width;
                const float height = page.height <= 1 ? kFallbackHeight : page.height;
                const float s = std::min(cellWidth / width, kCellHeight / height);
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

    int32_t outputPages = sheets.PageCount();
    if (made != nullptr) {
        if (!made->Flush()) return ErrorJson("内存不足");
        VPdfCarryOptions options;
        options.keepOutline = false;
        options.title = "电子发票拼版打印单";
        options.author = "Orvane PDF";
        options.producer = "Orvane PDF";
        int64_t size = 0;
        const VString failure = WriteCarried(made->writer, outputPath, options, &size, "写出拼版 PDF 失败");
        if (!failure.IsEmpty()) return failure;
        outputPages = made->sheets;
    } else if (!WritePdfAtomically(sheets, outputPath, nullptr)) {
        return ErrorJson("写出拼版 PDF 失败");
    }
    // The sheets are written; a summary that cannot be written does not undo them.
    (void)VAtomicWriteString(summary, csv);
    return RetypesetReply(
        VString::Format("{\"ok\":true,\"layout\":\"%s\",\"invoice_count\":%d,\"output_pages\":%d,"
                        "\"total_amount\":%.2f,\"output_path\":\"%s\",\"csv_path\":\"%s\",\"items\":[%s]}",
                        layout.name, invoices, outputPages, total, VJsonEscape(outputPath.Data()).Data(),
                        VJsonEscape(summary.Data()).Data(), items.Data()),
        retypeset);
}

}  // namespace PDFToolbox
