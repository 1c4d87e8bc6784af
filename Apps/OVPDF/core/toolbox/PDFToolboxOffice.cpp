// Conversion to office documents: the positioned text of every page grouped into lines, then laid
// into Word paragraphs and one-row tables, spreadsheet rows with a cell per text column, or one
// slide per page; see PDFToolbox.h.
#include "Apps/OVPDF/core/office/OfficeModel.h"
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VAtomicWriteFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Number/VNumberText.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>
#include <cmath>

namespace PDFToolbox {
namespace {

constexpr float kWordWideGap = 36;   // points between runs that start a new table column in Word
constexpr float kExcelWideGap = 18;  // points between runs that start a new cell in Excel
// A spreadsheet keeps 15 significant digits; a longer number (an invoice or account number) stays
// text so that it is not rounded.
constexpr int32_t kMaxNumberDigits = 15;

bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns the text itself when neither end has white space, and a new string otherwise. A text of
// nothing but white space ends with start equal to end and gives an empty string, which
// GroupTextLines uses to recognise blank runs.
VString TrimAscii(const VString& text) {
    int32_t start = 0, end = text.Length();
    while (start < end && IsAsciiSpace(text.Data()[start])) ++start;
    while (end > start && IsAsciiSpace(text.Data()[end - 1])) --end;
    return start == 0 && end == text.Length() ? text : VString(text.Data() + start, end - start);
}

// The lines of one page in a block of its own, freed with it; null lines when it cannot be had.
class PageLines {
public:
    // The cast to 64 bits comes before the multiplication, so the byte count cannot overflow an
    // int32_t. The block is raw memory: GroupTextLines fills only the first count_ entries, and no
    // constructor or destructor of TextLine runs here.
    PageLines(const VPdfPage& page, int32_t capacity)
        : lines_(static_cast<TextLine*>(VMalloc(uint64_t(capacity) * sizeof(TextLine)))) {
        if (lines_ != nullptr) count_ = GroupTextLines(page, lines_, capacity);
    }
    ~PageLines() { VFree(lines_); }
    // A copy would hold the same block and both destructors would free it.
    PageLines(const PageLines&) = delete;
    PageLines& operator=(const PageLines&) = delete;
    bool Ok() const { return lines_ != nullptr; }
    int32_t Count() const { return count_; }
    // There is no bounds check: i must lie in 0 to Count() - 1, as entries past that were never
    // filled.
    const TextLine& operator[](int32_t i) const { return lines_[i]; }

private:
    TextLine* lines_;
    int32_t count_ = 0;
};

// The gap between run b and the run a before it on a line.
float Gap(const VPdfTextRun& a, const VPdfTextRun& b) { return b.x - (a.x + a.width); }

// Applies the same test as LinePieces, so for one value of wide a line with runs yields exactly
// WideGaps + 1 pieces; BuildDocx sizes its tables by this. Change both tests together. The runs
// must already be in order of x, as GroupTextLines leaves them.
int32_t WideGaps(const VPdfPage& page, const TextLine& line, float wide) {
    int32_t gaps = 0;
    for (int32_t k = 1; k < line.runCount; ++k)
        if (Gap(*page.textRuns.At(line.runs[k - 1]), *page.textRuns.At(line.runs[k])) >= wide) ++gaps;
    return gaps;
}

// The texts of the line's runs, joined with single spaces; a new piece starts at every gap of at
// least wide points (pass a huge value for one piece). Calls take(piece) for each piece.
template <class Take> void LinePieces(const VPdfPage& page, const TextLine& line, float wide, Take take) {
    VString cell;
    for (int32_t k = 0; k < line.runCount; ++k) {
        const VPdfTextRun& run = *page.textRuns.At(line.runs[k]);
        // With wide = 36, a run at x = 100 of width 50 followed by one at x = 190 leaves a gap of
        // 40 and splits the line; the next run at x = 180 would leave 30 and be joined by a space.
        // Overlapping runs give a negative gap and are joined too.
        if (k > 0 && Gap(*page.textRuns.At(line.runs[k - 1]), run) >= wide) {
            take(cell);
            cell = VString();
        } else if (k > 0) {
            cell.AppendChar(' ');
        }
        cell.Append(run.ReadText());
    }
    // The last piece has no gap after it to trigger the call in the loop, so take runs at least
    // once for each line.
    take(cell);
}

// Signs, commas and the decimal point are not counted, but leading zeros are: "-1,234.50" has 6
// digits.
int32_t CountDigits(const VString& text) {
    int32_t digits = 0;
    for (int32_t i = 0; i < text.Length(); ++i) digits += text.Data()[i] >= '0' && text.Data()[i] <= '9';
    return digits;
}

bool BuildDocx(const VPdfFile& pdf, VByteBuffer& out, int32_t* items) {
    OfficeWordDocument doc;
    doc.SetTitle(pdf.info.title.IsEmpty() ? "Converted PDF" : pdf.info.title.Data());
    doc.SetCreator(pdf.info.author.IsEmpty() ? "Orvane PDF" : pdf.info.author.Data());
    for (int32_t p = 0; p < pdf.PageCount(); ++p) {
        const VPdfPage& page = *pdf.GetPage(p);
        const PageLines lines(page, kMaxWordExcelLines);
        if (!lines.Ok()) continue;
        for (int32_t i = 0; i < lines.Count(); ++i) {
            const TextLine& line = lines[i];
            const int32_t gaps = WideGaps(page, line, kWordWideGap);
            // A table needs at least three columns. A line with a single wide gap, such as a label
            // and its value, stays a paragraph with one space at the gap.
            if (gaps < 2) {
                OfficeParagraph paragraph;
                // The largest run decides for the whole line, and the first limit met wins: 16
                // points gives level 2, while 13 points gives level 3 only if every run kept on
                // the line is bold.
                paragraph.headingLevel = line.maxFontSize >= 18                      ? 1
                                         : line.maxFontSize >= 14.5f                 ? 2
                                         : line.maxFontSize >= 12.5f && line.allBold ? 3
                                                                                     : 0;
                for (int32_t k = 0; k < line.runCount; ++k) {
                    const VPdfTextRun& source = *page.textRuns.At(line.runs[k]);
                    OfficeRun run;
                    // The separating space belongs to the later run and so takes its font and
                    // style.
                    if (k > 0) run.text = " ";
                    run.text.Append(source.ReadText());
                    run.bold = source.bold;
                    run.italic = source.italic;
                    // Sizes of 4 points or less, zero included, are not taken as real sizes;
                    // GroupTextLines draws the same limit for its tolerance.
                    run.size = source.fontSize > 4 ? source.fontSize : 11;
                    // Drops the lowest byte of the colour: 0x11223344 becomes 0x112233.
                    run.color = int32_t(source.color >> 8);
                    (void)paragraph.AppendRun(run);
                }
                if (doc.AddParagraphCopy(paragraph) >= 0) ++*items;
                continue;
            }
            const int32_t table = doc.AddTable(1, gaps + 1, nullptr);
            if (table < 0) continue;
            int32_t column = 0;
            // Two wide gaps make three pieces, which fill columns 0 to 2. Only text reaches the
            // cells; bold, size and colour are not passed on.
            LinePieces(page, line, kWordWideGap,
                       [&](const VString& cell) { (void)doc.SetTableCell(table, 0, column++, cell.Data()); });
            ++*items;
        }
    }
    if (*items == 0) (void)doc.AddParagraph("(Empty document)", 0, false, 11, 0);
    return doc.WriteDocx(out);
}

bool BuildXlsx(const VPdfFile& pdf, VByteBuffer& out, int32_t* items) {
    OfficeWorkbook book;
    for (int32_t p = 0; p < pdf.PageCount(); ++p) {
        // The sheet is added before the page's lines are read, so a page without text still has
        // its sheet and the names follow the page numbers.
        const int32_t sheet = book.AddSheet(VString::Format("Page_%d", p + 1).Data());
        if (sheet < 0) continue;
        const VPdfPage& page = *pdf.GetPage(p);
        const PageLines lines(page, kMaxWordExcelLines);
        if (!lines.Ok()) continue;
        for (int32_t row = 0; row < lines.Count(); ++row) {
            int32_t column = 0;
            LinePieces(page, lines[row], kExcelWideGap, [&](const VString& cell) {
                if (cell.IsEmpty()) return;
                double value = 0;
                // "1,234.50" is stored as the number 1234.5, while a plain 16-digit number parses
                // but fails the digit limit and is stored as text.
                const bool stored = ParseAmount(cell, &value) && CountDigits(cell) <= kMaxNumberDigits
                                        ? book.SetNumberCell(sheet, row, column, value)
                                        : book.SetTextCell(sheet, row, column, cell.Data());
                // Columns count the pieces of this row and ignore their x position, so the first
                // piece lands in column 0 however far right it stands on the page.
                ++column;
                if (stored) ++*items;
            });
        }
    }
    if (book.sheets.Count() == 0) (void)book.AddSheet("Page_1");
    return book.WriteXlsx(out);
}

bool BuildPptx(const VPdfFile& pdf, VByteBuffer& out, int32_t* items) {
    OfficePresentation show;
    for (int32_t p = 0; p < pdf.PageCount(); ++p) {
        const VPdfPage& page = *pdf.GetPage(p);
        const PageLines lines(page, kMaxSlideLines);
        VString title, body;
        for (int32_t i = 0; lines.Ok() && i < lines.Count(); ++i) {
            VString text;
            // No finite gap reaches HUGE_VALF, so the callback runs once and receives the whole
            // line.
            LinePieces(page, lines[i], HUGE_VALF, [&](const VString& piece) { text = piece; });
            if (i == 0) {
                title = text;
                continue;
            }
            if (i > 1) body.AppendChar('\n');
            body.Append(text);
        }
        if (title.IsEmpty()) title = VString::Format("Slide %d", p + 1);
        const VString notes = VString::Format("Converted from page %d by Orvane PDF", p + 1);
        if (show.AddSlide(title.Data(), body.Data(), notes.Data()) >= 0) ++*items;
    }
    if (show.slides.Count() == 0) (void)show.AddSlide("Slide 1", "", "");
    return show.WritePptx(out);
}

}  // namespace

int32_t GroupTextLines(const VPdfPage& page, TextLine* lines, int32_t capacity) {
    if (lines == nullptr || capacity <= 0) return 0;
    int32_t count = 0;
    for (int32_t r = 0; r < page.textRuns.Count(); ++r) {
        const VPdfTextRun& run = *page.textRuns.At(r);
        if (TrimAscii(run.ReadText()).IsEmpty()) continue;
        // The tolerance follows the size of the run being placed: 7.8 points for a 12-point run.
        const float tolerance = run.fontSize > 4 ? 0.65f * run.fontSize : 6.0f;
        TextLine* line = nullptr;
        // The first line within tolerance takes the run, even if a later one is nearer. A line
        // keeps the y of its first run, so it cannot drift: with a line at y = 100, a 12-point run
        // at 107 joins it and one at 108 does not.
        for (int32_t i = 0; i < count && line == nullptr; ++i)
            if (std::fabs(lines[i].y - run.y) <= tolerance) line = &lines[i];
        if (line == nullptr) {
            // Lines are still in the order of the page's runs here, so what is left out depends on
            // that order and not on the height on the page.
            if (count == capacity) break;  // the rest of the page is ignored
            line = &lines[count++];
            line->y = run.y;
            line->maxFontSize = run.fontSize;
            line->allBold = run.bold;
            line->runCount = 0;
        } else {
            // Leaves before the font size and bold flag are updated, so a run that is not stored
            // has no effect on the heading level.
            if (line->runCount == kMaxLineRuns) continue;
            if (run.fontSize > line->maxFontSize) line->maxFontSize = run.fontSize;
            if (!run.bold) line->allBold = false;
        }
        // Only the index is kept, so the lines are of use only with this same page and while its
        // textRuns stay unchanged.
        line->runs[line->runCount++] = r;
    }
    std::stable_sort(lines, lines + count, [](const TextLine& a, const TextLine& b) { return a.y < b.y; });
    // Gap measures each run against the one before it, so the callers depend on this order from
    // left to right.
    for (int32_t i = 0; i < count; ++i)
        std::stable_sort(lines[i].runs, lines[i].runs + lines[i].runCount, [&page](int32_t a, int32_t b) {
            return page.textRuns.At(a)->x < page.textRuns.At(b)->x;
        });
    return count;
}

// Accepts an optional sign, digits, commas and at most one point, so a currency sign, a percent
// sign or an inner space makes it text. On false, *value is left untouched; value may be null when
// only the test is wanted.
bool ParseAmount(const VString& text, double* value) {
    const VString trimmed = TrimAscii(text);
    const char* p = trimmed.Data();
    int32_t n = trimmed.Length(), i = 0;
    if (n > 0 && (p[0] == '+' || p[0] == '-')) {
        if (n == 1) return false;
        i = 1;
    }
    VString number;
    if (i == 1) number.AppendChar(p[0]);
    bool dot = false, digit = false;
    for (; i < n; ++i) {
        const char c = p[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.') {
            if (dot) return false;
            dot = true;
        } else if (c != ',') {
            return false;
        }
        // Commas are dropped before parsing: "-1,234.50" is read as "-1234.50".
        if (c != ',') number.AppendChar(c);
    }
    // Turns away what passed the loop without a digit, such as an empty text, "." or "-,".
    if (!digit) return false;
    if (value != nullptr) *value = VParseDouble(number.Data(), nullptr);
    return true;
}

VString ConvertPdfToOfficeJson(const VString& inputPath, const VString& targetFormat,
                               const VString& outputPath, const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入与输出路径不能为空");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    if (PDFStore::IsUnsafeRemoteOrDevicePath(inputPath) || PDFStore::IsUnsafeRemoteOrDevicePath(outputPath))
        return ErrorJson(kUnsafePathMessage);
    VPdfFile pdf;
    VString error;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, nullptr, &error, nullptr))
        return LoaderErrorJson(error, "无法加载源文档");

    VString format = targetFormat;
    for (int32_t i = 0; i < format.Length(); ++i) {
        const char c = format.Data()[i];
        if (c >= 'A' && c <= 'Z') format.SetAt(i, char(c + 32));
    }
    if (format.IsEmpty()) format = "docx";
    VByteBuffer package;
    // The unit depends on the builder: paragraphs and tables for Word, filled cells for Excel,
    // slides for PowerPoint. Placeholder content for an empty result is not counted.
    int32_t items = 0;
    // The reply repeats the requested name in lower case, so "Word" is reported as "word" and not
    // as "docx".
    if (format == "docx" || format == "word") {
        if (!BuildDocx(pdf, package, &items)) return ErrorJson("生成 Word (.docx) 失败");
    } else if (format == "xlsx" || format == "excel") {
        if (!BuildXlsx(pdf, package, &items)) return ErrorJson("生成 Excel (.xlsx) 失败");
    } else if (format == "pptx" || format == "ppt") {
        if (!BuildPptx(pdf, package, &items)) return ErrorJson("生成 PowerPoint (.pptx) 失败");
    } else {
        return ErrorJson("目标格式仅支持 docx / xlsx / pptx");
    }
    const VString target = VPathNormalize(outputPath);
    // The whole package is built in memory first, so a failed build returns before the output path
    // is touched.
    if (package.IsEmpty() || !VAtomicWriteBuffer(target, package))
        return ErrorJson("写入 Office 输出文件失败");
    return VString::Format("{\"ok\":true,\"format\":\"%s\",\"pages\":%d,\"items\":%d,\"output_bytes\":%u,"
                           "\"output_path\":\"%s\"}",
                           VJsonEscape(format.Data()).Data(), pdf.PageCount(), items, package.Size(),
                           VJsonEscape(target.Data()).Data());
}

}  // namespace PDFToolbox
