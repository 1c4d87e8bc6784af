// PDFToolbox: the tool box's operations. Each is a free function that takes paths, texts and
// numbers, does one job on whole files and returns one JSON object as text:
// {"ok":true,...} with what it wrote, or {"ok":false,"error":"..."} with a Chinese message. Every
// string placed in a reply is JSON-escaped. Operations keep no state between calls, hold no lock
// of their own and run one at a time on the worker thread.
//
// Files: the shared pieces below live in PDFToolbox.cpp; each group of operations has its own
// source file (merge: PDFToolboxMerge.cpp; page ranges and split: PDFToolboxPages.cpp; watermark,
// encryption and unlock: PDFToolboxProtect.cpp; export: PDFToolboxExport.cpp; repair and Markdown:
// PDFToolboxRepair.cpp; recompression: PDFToolboxCompress.cpp; office files: PDFToolboxOffice.cpp;
// OCR text layer: PDFToolboxOcr.cpp).
//
// Page-model conventions every operation relies on: points, origin at the page's top-left
// corner, y growing downwards; colours 0xRRGGBBAA. An operation that adds or changes runs, paths
// or images on a page finishes it with FinishPage.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VByteBuffer;
class VPdfFile;
class VPdfPage;
class VSysOcrEngine;
struct VPdfTextRun;

namespace PDFToolbox {

constexpr int32_t kMaxInputPaths = 64;  // entries of an input list; later ones are ignored

// The reply to a path that is a remote share, a URL or a device name.
inline constexpr const char* kUnsafePathMessage = "不支持远程共享路径或系统保留设备名";

// ---- Shared pieces ----
// Cuts an input list at every '|' and line feed, trims each piece of ASCII white space and keeps
// the non-empty ones, at most capacity (and at most kMaxInputPaths) of them. Gives the count.
int32_t SplitInputPaths(const VString& text, VString* paths, int32_t capacity);
// {"ok":false,"error":"<message>"} with the message escaped.
VString ErrorJson(const char* message);
inline VString ErrorJson(const VString& message) { return ErrorJson(message.Data()); }
// The load-failure form that names the input: "加载文件失败 (<file name>): <loader text>".
VString LoadFailedWithNameJson(const VString& inputPath, const VString& loaderText);
// The loader's text, or fallback when the loader gave none.
VString LoaderErrorJson(const VString& loaderText, const char* fallback);
// Serialises pdf and writes it atomically to path. False (target untouched, no temporary file
// left) when the serialisation is empty or the write fails; sizeOut (may be null) gets the bytes.
[[nodiscard]] bool WritePdfAtomically(VPdfFile& pdf, const VString& path, int32_t* sizeOut);
// Marks a page changed and rebuilds its text and content box from its items.
void FinishPage(VPdfPage& page);

// ---- Merge (PDFToolboxMerge.cpp) ----
// Appends every page of each input in order into a new document titled "Merged Document" by
// "Orvane PDF Toolbox". The outline holds each input's own entries (targets shifted) followed by
// an entry titled with its file name. Stops at the first input that cannot be loaded; nothing
// is written then. paths holds count entries; password opens every input.
VString MergeFilesToPdfJson(const VString* paths, int32_t count, const VString& outputPath,
                            const VString& password);

// ---- Page ranges and split (PDFToolboxPages.cpp) ----
constexpr int32_t kMaxPageSelection = 65536;  // upper bound of an index array's capacity
constexpr int32_t kSplitMinSelection = 1024;  // split's capacity: max(1024, min(2 x pages, 65536))
constexpr int32_t kAllocMinSelection = 64;    // ParsePageRangeAlloc: max(64, min(2 x pages, 65536))

// Reads a page selection typed by the user into zero-based indices, in the order listed,
// duplicates kept, at most capacity of them (longer selections are cut without notice).
// The empty text, "all" and "*" select every page. Otherwise items are separated by runs of
// space, tab, ',' or ';': a page "n", or a range "a-b", "-b" (from 1), "a-" (to the end); a
// reversed range "b-a" lists its pages downwards. Pages and ranges wholly outside 1 .. pageCount
// are dropped, ranges partly outside are clipped. Any malformed item ("1 2", "2-3-4", "-", a
// letter) makes the whole text invalid. Gives the number of indices written; 0 for nothing
// selected, invalid text, pageCount < 1, no array or capacity < 1. Numbers saturate above
// pageCount, so no text can overflow.
int32_t ParsePageRange(const VString& text, int32_t pageCount, int32_t* indices, int32_t capacity);
// Allocates an array of max(64, min(2 x pageCount, 65536)) entries and parses into it. On a count
// above 0 *indicesOut owns the array (the caller frees it with VFree); on 0, pageCount < 1 or
// without memory *indicesOut is null and 0 is returned (callers then take every page).
int32_t ParsePageRangeAlloc(const VString& text, int32_t pageCount, int32_t** indicesOut);
// Copies the selected pages of the input, in selection order, into a new unencrypted PDF with the
// input's information and without outline or form fields. An invalid or empty selection is
// refused; it never means "all".
VString SplitOrExtractPagesJson(const VString& inputPath, const VString& pageRange, const VString& outputPath,
                                const VString& password);

// ---- Watermark, encryption and unlock (PDFToolboxProtect.cpp) ----
constexpr uint32_t kDefaultWatermarkColor = 0x3B82F644u;  // blue, alpha 0x44
constexpr uint32_t kWatermarkAlpha = 0x48u;               // alpha of every parsed colour
constexpr float kDefaultWatermarkFontSize = 36.0f;        // used for a size of 8 or less

// "#RRGGBB" or "RRGGBB" (one leading '#' optional, later characters ignored) as 0xRRGGBB48; a
// character that is not a hexadecimal digit counts as 0. Fewer than six characters (after the
// '#') or the empty text give kDefaultWatermarkColor.
uint32_t ParseWatermarkColor(const VString& text);
// Stamps one translucent line of text in Helvetica-Bold across the middle of every page, in the
// colour ParseWatermarkColor reads from colorText. A font size of 8 or less takes 36; the engine
// stamps sizes above 8 and below 10 at 28.
VString AddWatermarkToFileJson(const VString& inputPath, const VString& text, float fontSize,
                               const VString& colorText, const VString& outputPath, const VString& password);
// Rewrites the input with the standard security handler, revision 3: RC4 with a 128-bit key and
// permissions P = -4 (every right granted, so an owner password protects nothing beyond the user
// password). RC4 is weak by today's standards; it is kept because readers and stored files expect
// it. With both new passwords empty the output is written unencrypted (unlock). With savePassword
// and a user password, a successful write adds a password-book entry labelled with the output's
// file name; a full book or a failed store leaves the reply as it is.
VString EncryptOrUnlockPdfJson(const VString& inputPath, const VString& currentPassword,
                               const VString& userPassword, const VString& ownerPassword,
                               const VString& outputPath, bool savePassword);

// ---- Export (PDFToolboxExport.cpp) ----
// text with '&', '<', '>', '"' and '\'' as "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;".
VString EscapeHtml(const VString& text);
// One page as PNG (1.5 pixels per point) or SVG, the text of one page (pageNo 1 .. page count) or
// of all pages as "txt", "md", "html" or "htm", or any other format as a new PDF of the whole
// document. format is compared in ASCII lower case.
VString ExportDocumentJson(const VString& inputPath, const VString& format, int32_t pageNo,
                           const VString& outputPath, const VString& password);

// ---- Repair and Markdown to PDF (PDFToolboxRepair.cpp) ----
// A clean file salvaged from the raw bytes of a damaged one (regular files only, up to the
// max_file_size_mb setting), with the number of pages recovered.
VString RepairPdfJson(const VString& inputPath, const VString& outputPath);
// A PDF laid out from Markdown text through a temporary "_tmp_create_from_md_<ms>.md" in the data
// folder, which is removed on every path; a non-empty title or author replaces the converter's.
VString CreatePdfFromMarkdownJson(const VString& title, const VString& author, const VString& markdownText,
                                  const VString& outputPath);

// ---- Image recompression (PDFToolboxCompress.cpp) ----
// width x height RGBA pixels resampled to targetWidth x targetHeight, bilinear with pixel centres
// aligned, every channel (alpha too) in single precision, rounded and clamped. Empty for missing
// pixels or any size of 0 or less.
VByteBuffer ResampleImageBilinear(const VByteBuffer& pixels, int32_t width, int32_t height,
                                  int32_t targetWidth, int32_t targetHeight);
// The document rebuilt with images scaled to a preset's side and stored as JPEG ("extreme",
// "high", anything else balanced), or along the target ladder until the file is at most
// targetMaxKb KiB (when above 0); the smallest result is written to outputPath as passed.
VString CompressPdfJson(const VString& inputPath, const VString& preset, int32_t targetMaxKb,
                        const VString& outputPath, const VString& password);

// ---- Conversion to office documents (PDFToolboxOffice.cpp) ----
constexpr int32_t kMaxLineRuns = 64;         // runs a text line keeps; later ones are dropped
constexpr int32_t kMaxWordExcelLines = 512;  // lines a page yields for Word and Excel
constexpr int32_t kMaxSlideLines = 256;      // lines a page yields for PowerPoint

// One line of a page's text: the y of the run that opened it, its largest font size, whether every
// run in it is bold, and its runs (indices into the page's text runs) in x order.
struct TextLine {
    float y = 0;
    float maxFontSize = 0;
    bool allBold = false;
    int32_t runs[kMaxLineRuns];
    int32_t runCount = 0;
};

// Groups the page's non-blank text runs into lines (a run joins the first line whose y lies within
// 0.65 x its font size, or 6 points for sizes of 4 and less), at most capacity lines; sorted by y,
// each line's runs by x (both stable). The number of lines.
int32_t GroupTextLines(const VPdfPage& page, TextLine* lines, int32_t capacity);
// True, with *value, when text (trimmed of ASCII white space) is a plain decimal number: an
// optional sign followed by digits, commas (ignored) and at most one '.', with at least one digit.
bool ParseAmount(const VString& text, double* value);
// The text of a document laid into a Word (docx/word), Excel (xlsx/excel) or PowerPoint (pptx/ppt)
// file at outputPath; an empty format is docx.
VString ConvertPdfToOfficeJson(const VString& inputPath, const VString& targetFormat,
                               const VString& outputPath, const VString& password);

// ---- OCR text layer (PDFToolboxOcr.cpp) ----
constexpr int32_t kOcrRenderWidth = 1400;     // pixels of every rendered page's width
constexpr int32_t kOcrMinRenderHeight = 320;  // the render height is held to 320 .. 2600
constexpr int32_t kOcrMaxRenderHeight = 2600;
constexpr int32_t kOcrThinPageHeight = 1980;           // render height of a page 1 point wide or less
constexpr int32_t kOcrMaxLines = 256;                  // lines recognised per page
constexpr int32_t kOcrDeadlineMs = 15000;              // a page's recognition gives nothing after this
constexpr int32_t kOcrMaxPngBytes = 64 * 1024 * 1024;  // largest page image read back
constexpr int32_t kOcrPreviewLimit = 400;              // the preview grows while shorter than this
constexpr int32_t kOcrPageTextPreview = 200;           // bytes of a page's own text a fallback adds

// One recognised line: its box in pixels of the rendered image and its trimmed UTF-8 text.
struct OcrLine {
    float x = 0, y = 0, width = 0, height = 0;
    VString text;
};

// The rendered image's height: pageHeight x 1400 / pageWidth, truncated and held to 320 .. 2600;
// 1980 when the page is 1 point wide or less.
int32_t OcrRenderHeight(float pageWidth, float pageHeight);
// The resolution the engine is told: round(1400 x 72 / pageWidth) pixels per inch (a page 1
// point wide or less counts as 1 point wide).
int32_t OcrResolution(float pageWidth);
// The invisible run (colour 0x00000000, Helvetica) that lays a recognised line over its place on
// a page of that size rendered renderHeight pixels high.
void OcrLineToRun(const OcrLine& line, float pageWidth, float pageHeight, int32_t renderHeight,
                  VPdfTextRun& run);
// The engine's language list for a hint, or else for the user's locale (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG in that order; "C", "POSIX" or none set mean English), the first whose data
// is in dataFolder: "chi_sim+eng" for Simplified Chinese ("zh-Hans...", "zh-CN", "zh-SG", "zh"),
// "eng" for English ("en..."). A hint counts when it is not empty, not "auto" and at most 62
// UTF-16 units long. Empty when nothing has its data.
VString ChooseOcrLanguages(const VString& hint, const char* dataFolder);
// Recognises the text lines of a PNG file (1 byte to 64 MiB) into at most capacity lines and
// gives their number. engineText gets "windows_ocr_winrt", or why nothing was recognised:
// "windows_ocr_unavailable" (no engine library), "windows_ocr_no_langpack" (no trained data for
// the languages), "windows_ocr_init_failed" (the engine would not start). An unreadable image, a
// failed recognition or one past the 15 s deadline gives 0 with the engine text unchanged.
int32_t RecognizeWithWindowsOcr(const VString& pngPath, const VString& langHint, OcrLine* lines,
                                int32_t capacity, VString* engineText);
// RecognizeWithWindowsOcr takes the resolution from the file's pHYs chunk (none: the engine
// estimates it). This form is told it (ppi above 0) and works with an engine the caller keeps
// for several pages, since starting the engine is costly.
int32_t RecognizeWithOcrEngine(VSysOcrEngine& engine, const VString& pngPath, const VString& langHint,
                               int32_t ppi, OcrLine* lines, int32_t capacity, VString* engineText);
// Renders each selected page (every page when the range selects nothing), recognises its lines
// and adds each as an invisible text run over the printed text, so the page looks the same but
// can be searched and copied. Pages without recognised lines stay as they are; the preview then
// takes their own text. Only the load and the final write can fail the operation.
VString MakeSearchablePdfJson(const VString& inputPath, const VString& langHint, const VString& pageRange,
                              const VString& outputPath, const VString& password);

}  // namespace PDFToolbox
