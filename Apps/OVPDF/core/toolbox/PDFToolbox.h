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
// seals and the signature record: PDFToolboxSeal.cpp; content editing: PDFToolboxEdit.cpp;
// redaction: PDFToolboxRedact.cpp; comparison: PDFToolboxCompare.cpp; batch: PDFToolboxBatch.cpp;
// invoices: PDFToolboxInvoice.cpp; page organisation: PDFToolboxOrganize.cpp; OCR text layer:
// PDFToolboxOcr.cpp).
//
// Page-model conventions every operation relies on: points, origin at the page's top-left
// corner, y growing downwards; colours 0xRRGGBBAA. An operation that adds or changes runs, paths
// or images on a page finishes it with FinishPage.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfCarryWriter.h"
#include "File/Document/VPdfFile/VPdfFontSubset.h"

#include <cstdint>

class VByteBuffer;
class VPdfFile;
class VPdfPage;
struct VPdfRect;
class VSysOcrEngine;
struct VPdfTextRun;

namespace PDFToolbox {

constexpr int32_t kMaxInputPaths = 64;  // entries of an input list; later ones are ignored

// The reply to a path that is a remote share, a URL or a device name.
inline constexpr const char* kUnsafePathMessage = "不支持远程共享路径或系统保留设备名";

// The reply to an output that is one of the operation's own inputs.
inline constexpr const char* kOutputIsInputMessage = "输出文件不能是输入文件本身，请另选输出路径";

// ---- Shared pieces ----
// Cuts an input list at every '|' and line feed, trims each piece of ASCII white space and keeps
// the non-empty ones, at most capacity (and at most kMaxInputPaths) of them. Gives the count.
int32_t SplitInputPaths(const VString& text, VString* paths, int32_t capacity);
// True when the output, as passed or normalised, is an existing file that is also one of the
// count inputs: the same device and inode however either is spelt ("in/./b.pdf", a link, a
// linked folder, a hard link). Writing there would replace an input the operation reads.
[[nodiscard]] bool OutputIsAnInput(const VString& outputPath, const VString* inputs, int32_t count);
[[nodiscard]] inline bool OutputIsAnInput(const VString& outputPath, const VString& input) {
    return OutputIsAnInput(outputPath, &input, 1);
}
// {"ok":false,"error":"<message>"} with the message escaped.
VString ErrorJson(const char* message);
inline VString ErrorJson(const VString& message) { return ErrorJson(message.Data()); }
// The load-failure form that names the input: "加载文件失败 (<file name>): <loader text>".
VString LoadFailedWithNameJson(const VString& inputPath, const VString& loaderText);
// The loader's text, or fallback when the loader gave none.
VString LoaderErrorJson(const VString& loaderText, const char* fallback);
// The refusal of an operation that would write a new PDF from input when the load cut input at a
// limit (VPdfDocumentInfo::cutAtLimit): the output would silently lack what the model left out.
// The error JSON names the input; empty when the input is whole. Operations that only read (text,
// images, comparison, conversion to other formats) do not ask.
VString CutInputRefusalJson(const VPdfFile& input, const VString& inputPath);
// What a reply says when a PDF input was written again through the page model (the carrying
// writer cannot read the file, or cannot carry what the operation asks of it): its pages are
// typeset anew, so embedded fonts, pictures and objects the model does not hold may be lost.
inline constexpr const char* kRetypesetWarning =
    "此 PDF 未能按原样保留，页面已按解析出的内容重新排版写出：原有的嵌入字体、部分图片与对象可能丢失";
// reply with "retypeset":true and "warning" (kRetypesetWarning) added after its "ok":true when
// retypeset is true; a refusal, or retypeset false, as it is.
VString RetypesetReply(const VString& reply, bool retypeset);
// Serialises pdf and writes it atomically to path. False (target untouched, no temporary file
// left) when the serialisation is empty or the write fails; sizeOut (may be null) gets the bytes.
[[nodiscard]] bool WritePdfAtomically(VPdfFile& pdf, const VString& path, int32_t* sizeOut);
// Marks a page changed and rebuilds its text and content box from its items.
void FinishPage(VPdfPage& page);
// The page's width and height as a reader shows it: a quarter turn (/Rotate 90 or 270) swaps
// its sides.
void ShownPageSize(const VPdfPage& page, float* width, float* height);

// ---- Carrying pages over (PDFToolboxCarry.cpp) ----
// A PDF input read for the carrying writer (VPdfCarryWriter.h), which writes pages with every
// object they hold instead of rebuilding them from the page model. The bytes are held (a mapped
// view for large files) as long as the input lives.
class CarryInput {
public:
    VELMOR_HEAP_OPERATORS

    enum Outcome {
        kReady,     // source is open
        kUseModel,  // not a PDF the writer reads (another format, unreadable): load the page model
        kRefused,   // the password opens nothing; the error JSON names the input
    };
    // Reads path when it is a PDF and opens it with password, else with one from the password
    // book when the usual load finds one there. errorText gets the loader's words on kRefused.
    Outcome Open(const VString& path, const VString& password, VString* errorText);

    // The file's bytes as read.
    const VByteBuffer& Bytes() const { return bytes_; }

    VPdfCarrySource source;

private:
    VByteBuffer bytes_;  // the file's bytes, which source reads in place
};
// Content-stream bytes of one run of text over a carried page whose box (x0 y0 x1 y1) is turned
// clockwise by rotate (0, 90, 180, 270): showing (a string token) in the font resource named
// font at size, colour 0xRRGGBBxx, its baseline starting at x points from the left and
// baselineFromTop points from the top of the page as shown, reading across it. With font null,
// showing is the text operators themselves (VPdfEmbeddedFontSet::Showing). graphicsState
// names an ExtGState resource set first (null: none).
VByteBuffer ShownTextOverlay(const float box[4], int32_t rotate, double x, double baselineFromTop,
                             const VString& showing, const char* font, float size, uint32_t color,
                             const char* graphicsState);
// Text operators showing utf8 from the current point: pieces inside WinAnsiEncoding in the font
// resource latin (kHelveticaBoldWinAnsi or another WinAnsi font), the others in cjk (kSongCjkFont:
// UTF-16 codes), each piece following the last, at size.
VString MixedShowing(const VString& utf8, const char* latin, const char* cjk, float size);
// The width and height of that page as shown.
void ShownSize(const float box[4], int32_t rotate, double* width, double* height);
// The resource text of the standard Helvetica-Bold with WinAnsiEncoding.
inline constexpr const char* kHelveticaBoldWinAnsi =
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>";
// The resource text of the CJK font the page model's writer uses (not embedded), shown through
// UTF-16 codes: text outside WinAnsiEncoding.
inline constexpr const char* kSongCjkFont =
    "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UTF16-H "
    "/DescendantFonts [ << /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light "
    "/CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /DW 1000 "
    "/FontDescriptor << /Type /FontDescriptor /FontName /STSong-Light /Flags 6 "
    "/FontBBox [ -25 -254 1000 880 ] /ItalicAngle 0 /Ascent 880 /Descent -120 "
    "/CapHeight 880 /StemV 93 >> >> ] >>";
// Adds the subsets fonts has given codes from to writer as shared objects (program, ToUnicode map,
// descriptor, CIDFont, Type 0 font) and appends "/<prefix><slot> @ObjectN@ " per font to
// entries, the names VPdfEmbeddedFontSet::Showing uses. False with *error (the reply text) when a
// subset cannot be built or memory runs out.
bool AddSubsetFonts(VPdfCarryWriter& writer, VPdfEmbeddedFontSet& fonts, const char* prefix, VString& entries,
                    VString* error);
// An RGBA picture (width x height) as an image XObject with its alpha as a soft mask (none when
// every pixel is opaque), shared objects of writer: the image's index, or -1 without memory.
int32_t AddRgbaImage(VPdfCarryWriter& writer, const VByteBuffer& rgba, int32_t width, int32_t height);
// The reply text of a subset that could not be made.
VString SubsetFailureMessage(VPdfSubsetStatus status);
// The matrix (a b c d e f) from the page as shown (origin at its lower-left corner, y up) to the
// default user space of a page of this box turned clockwise by rotate.
void ShownToUserMatrix(const float box[4], int32_t rotate, double m[6]);
// A rectangle of that page as shown, in page-model coordinates (from the top-left, y down), as the
// rectangle of default user space around it.
VPdfRedactBox ShownBoxToUser(const float box[4], int32_t rotate, const VPdfRect& rect);
// The reply text of a writer refusal other than a failed write.
VString CarryFailureMessage(VPdfCarryStatus status);
// The encryption a carried copy of pdf keeps, for VPdfCarryOptions::encryption: null when pdf
// (loaded with password) or the carried source is not encrypted. Otherwise the file's own (handler,
// revision, key length, permissions and both passwords, VPdfEncryptionSettings::KeepLoaded), as a
// Save As keeps it, so that a rewrite never leaves a protected document in the clear; a handler
// the writer cannot reproduce gives AES-256 under password with the file's permissions (null
// when password is empty: the file opened for anyone).
const VPdfEncryptionSettings* KeptEncryption(VPdfFile& pdf, const VPdfCarrySource& source,
                                             const VString& password);
// Writes writer's pages to target; empty on success (sizeOut gets the bytes), else the error JSON:
// writeFailedFormat (one %s, the target) for a failed write, CarryFailureMessage otherwise.
// Nothing is left at target on failure.
// statusOut (may be null) gets the writer's status.
VString WriteCarried(VPdfCarryWriter& writer, const VString& target, const VPdfCarryOptions& options,
                     int64_t* sizeOut, const char* writeFailedFormat, VPdfCarryStatus* statusOut = nullptr);
// The refusal of a page selection (ParsePageRange's grammar) that names a page outside
// 1 .. pageCount, a reversed range (unless allowReversed: a new order of pages may run
// downwards), a malformed item or no page at all: a message naming the selection and the page
// count. Empty for a selection that is sound (the empty text, "all" and "*" included).
VString PageRangeRefusal(const VString& text, int32_t pageCount, bool allowReversed = false);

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
// input's information, without the outline; a PDF input's pages are carried over with all they
// hold, the fields of their widgets and the named destinations included. A selection that
// PageRangeRefusal refuses (a page outside the document, a reversed range, a malformed item) is
// refused with its message and nothing is written; it never means "all".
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
// of all pages (pageNo 0) as "txt", "md", "html" or "htm", or any other format as a new PDF of the
// whole document. A page number the document does not have is refused for the page formats.
// format is compared in ASCII lower case.
VString ExportDocumentJson(const VString& inputPath, const VString& format, int32_t pageNo,
                           const VString& outputPath, const VString& password);

// ---- Repair and Markdown to PDF (PDFToolboxRepair.cpp) ----
// A clean file salvaged from the raw bytes of a damaged one (regular files only, up to the
// max_file_size_mb setting), with the number of pages recovered.
VString RepairPdfJson(const VString& inputPath, const VString& outputPath);
// A PDF laid out from Markdown text in memory, its page footers showing the title (a non-empty
// title or author replaces the converter's in the information too; an empty title shows
// "Markdown").
VString CreatePdfFromMarkdownJson(const VString& title, const VString& author, const VString& markdownText,
                                  const VString& outputPath);

// ---- Image recompression (PDFToolboxCompress.cpp) ----
// width x height RGBA pixels resampled to targetWidth x targetHeight, bilinear with pixel centres
// aligned, every channel (alpha too) in single precision, rounded and clamped. Empty for missing
// pixels or any size of 0 or less.
VByteBuffer ResampleImageBilinear(const VByteBuffer& pixels, int32_t width, int32_t height,
                                  int32_t targetWidth, int32_t targetHeight);
// A PDF input is carried over losslessly: streams recompressed with Flate at level 9, objects
// packed into object streams, duplicate streams written once and unreachable objects left out;
// its pictures are kept as they are (preset and target do not apply). When that is not smaller
// than the input, the input's bytes are written instead and the reply says so ("kept_original").
// Other documents are rebuilt with images scaled to a preset's side and stored as JPEG
// ("extreme", "high", anything else balanced), or along the target ladder until the file is at
// most targetMaxKb KiB (when above 0); the smallest result is written to outputPath as passed.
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

// ---- Seals and the signature record (PDFToolboxSeal.cpp) ----
constexpr int32_t kStarSealSide = 220;               // pixels of the built-in seal
constexpr int32_t kMaxStarSealSide = 8192;           // DrawStarSeal refuses larger sides
constexpr int64_t kMaxImageFileBytes = 256LL << 20;  // LoadImageFile refuses larger files
inline constexpr const char* kSignatureFieldName = "OVPDF_DigitalSignature";
inline constexpr const char* kSignatureKeywordMarker = "OVPDF_SIG_SHA256=";

// The 64 lowercase hexadecimal digits of the SHA-256 of length bytes at data.
VString Sha256Hex(const void* data, uint64_t length);
// The built-in seal: side x side RGBA pixels, transparent but for two red rings and a five-pointed
// star in the middle. Empty for a side below 1 or above kMaxStarSealSide.
VByteBuffer DrawStarSeal(int32_t side);
// Decodes a PNG or JPEG file (at most kMaxImageFileBytes) to RGBA. jpegOut (may be null) gets the
// file's bytes when it is a JPEG and is emptied otherwise. A path that PDFStore refuses as remote
// or a device is not opened. False, with width and height 0, for anything else.
bool LoadImageFile(const VString& path, VByteBuffer& pixels, int32_t* width, int32_t* height,
                   VByteBuffer* jpegOut);
// The columns of slice i (0-based) of n that perforation cuts from a seal w pixels wide: it starts
// at w x i / n and is max(2, w x (i + 1) / n - start) wide, cut back at the right edge. Products
// are taken in 64 bits. False for w < 1, n < 1 or i outside 0 .. n - 1.
bool PerforationSlice(int32_t w, int32_t i, int32_t n, int32_t* start, int32_t* width);
// Stamps the seal image (the PNG or JPEG at sealImagePath, else the star) on the pages that
// pageRange selects (every page when it is empty, "all" or "*"; a selection PageRangeRefusal refuses is
// refused). Modes, compared in ASCII lower case: "perforation" cuts the seal into one vertical slice per page
// at the right edge; "cert_sign" stamps like "seal" and also writes a record, a SHA-256 of the pages' text
// with the signer and the time, into the read-only form field kSignatureFieldName and the Keywords. The
// record is no cryptographic signature: it binds no key or person, and anyone can write or change it. Any
// other mode stamps the seal with a caption.
VString SignOrSealPdfJson(const VString& inputPath, const VString& mode, const VString& sealText,
                          const VString& signerName, const VString& sealImagePath, const VString& pageRange,
                          const VString& outputPath, const VString& password);
// Whether the document carries such a record (the field, or the marker in the Keywords). Nothing
// is recomputed or checked against the document.
VString VerifySignatureJson(const VString& inputPath, const VString& password);

// ---- Content editing (PDFToolboxEdit.cpp) ----
// Replaces every occurrence of find (not empty) in text, left to right and without overlap, by
// replacement. The number of occurrences; text is unchanged when there is none, and also, with -1,
// when memory for the new text runs out.
int64_t ReplaceAllOccurrences(VString& text, const VString& find, const VString& replacement);
// On page pageNo (1-based; 0 or less: every page) replaces every occurrence of findText inside a
// text run by replaceText, and when newImagePath is a PNG or JPEG puts it in place of the page's
// image number imageIndex (0-based, keeping its box) or, for an index outside the page's images,
// centred on the page (the first page of the span).
VString EditPdfContentJson(const VString& inputPath, int32_t pageNo, const VString& findText,
                           const VString& replaceText, int32_t imageIndex, const VString& newImagePath,
                           const VString& outputPath, const VString& password);

// ---- Batch processing (PDFToolboxBatch.cpp) ----
constexpr int32_t kMaxBatchSections = 128;  // top-level bookmarks split_bookmarks keeps per file
constexpr int32_t kBatchPngMinWidth = 320;  // to_png widths outside 320 .. 3200 take 1200
constexpr int32_t kBatchPngMaxWidth = 3200;
constexpr int32_t kBatchPngDefaultWidth = 1200;
constexpr int32_t kMaxFileNameBytes = 255;  // one path component (NAME_MAX)

// Applies one action (ASCII case ignored) to each of count inputs and writes the results into
// outputFolder (created when missing, one level): "watermark" (param1 text, param2 colour),
// "bates" (param1 prefix, param2 first number, counting on across files), "encrypt" (param1 the
// password, param2 an owner password when given), "unlock" (param1, when given, opens the
// inputs), "compress" (param1 preset, param2 target KiB), "split_fixed" (param1 pages per part),
// "split_bookmarks" (one file per top-level bookmark) or "to_png" (param1 image width). Numbers
// in param1 and param2 are read by atoi's rules, saturating. password opens every input. An
// empty, unsafe or unreadable input counts as failed and the batch goes on; an output that
// would replace one of the inputs is not written, and an output name where something exists
// already becomes "<name>_2<extension>" (or the next free number). The reply counts processed and failed
// files and lists every output written, in order; "ok" is true when a file was processed.
VString BatchProcessJson(const VString* paths, int32_t count, const VString& action, const VString& param1,
                         const VString& param2, const VString& outputFolder, const VString& password);

// ---- Invoice n-up sheets (PDFToolboxInvoice.cpp) ----
constexpr int32_t kInvoiceFieldBytes = 64;  // bytes a field reader takes after its label

// Copies the source page's text runs, paths and images onto target, each point (x, y) going to
// (x * scaleX + offsetX, y * scaleY + offsetY) and each width and height scaled along its axis.
// With s = min(scaleX, scaleY): font sizes become size x s (at least 4), line widths width x s
// (at least 0.25) and dash lengths are scaled by s. Images share their pixels and JPEG bytes and
// are named "ImT<tag>_<index on the source page>". Marks target changed; its text is not rebuilt
// (the caller finishes the page). False when target could not take every item (for want of
// memory or room); the items placed before stay.
[[nodiscard]] bool PlacePageScaled(const VPdfPage& source, VPdfPage& target, float offsetX, float offsetY,
                                   float scaleX, float scaleY, int32_t tag);
// The value after the first occurrence of label in text: tabs, spaces, ':' and the full-width
// colon are skipped, then the rest of the line (to a line feed or carriage return) is taken, at
// most kInvoiceFieldBytes bytes cut before a character that would not fit whole, and trimmed of
// ASCII white space. Empty when the label does not occur.
VString ExtractFieldAfterLabel(const VString& text, const char* label);
// The amount after the first of "价税合计", "小写", "合计金额", "Total", "TOTAL", "¥", "￥" that gives
// one: a number of digits, ',' and at most one '.' (commas ignored) that starts within
// kInvoiceFieldBytes bytes after the label, is read whole (a number longer than that is none) and
// is above 0. 0 when no label gives one.
double FindInvoiceAmount(const VString& text);
// Places every page of the inputs (each one invoice) scaled into the cells of A4 sheets, two
// ("2up", any layoutMode other than exactly "4up") or four ("4up") to a sheet, with dashed cut
// lines when drawCutLines; reads each invoice's number, date and amount from its page text and
// writes a UTF-8 CSV summary with a byte-order mark to csvPath, or when that is empty beside the
// output as "<stem>_summary.csv". Inputs that cannot be loaded are skipped. Text fields in the
// CSV are quoted with '"' doubled (RFC 4180); one that begins with '=', '+', '-', '@', a tab or a
// carriage return gets a leading apostrophe so that a spreadsheet does not read it as a formula.
VString LayoutInvoicesJson(const VString* paths, int32_t count, const VString& layoutMode, bool drawCutLines,
                           const VString& outputPath, const VString& csvPath, const VString& password);

// ---- Page organisation (PDFToolboxOrganize.cpp) ----
constexpr int32_t kMaxBookmarkLines = 256;  // non-empty lines of a bookmark text that are read

// Rebuilds a PDF page by page: the pages named by pageOrder (the page-range grammar, ranges may
// run downwards; every page in order when it is empty; one PageRangeRefusal refuses is refused), without
// blank pages when removeBlank, cropped to their content (cropMargin below 0) or by a fixed margin (above 0),
// each fitted onto A4 when unifyA4. The outline is the source's (targets kept, clamped to the last page) when
// bookmarksText is empty, else one entry per line "title|page" or "title|page|level" (one-based page,
// clamped; malformed lines are dropped). The output path is used as passed.
VString OrganizePagesJson(const VString& inputPath, const VString& pageOrder, bool removeBlank, bool unifyA4,
                          float cropMargin, const VString& bookmarksText, const VString& outputPath,
                          const VString& password);

// ---- Redaction (PDFToolboxRedact.cpp) ----
constexpr int32_t kMaxRedactKeywords = 64;  // keywords a request keeps; later ones are ignored

// Removes keywords and the built-in patterns from the text runs of the selected pages (every page
// when page_range is empty, "all" or "*"; one PageRangeRefusal refuses is refused; a page listed twice is
// redacted once) and covers each changed run with an opaque black box. Only the text runs change: bookmarks,
// document information, annotations, form values and link targets stay, text that is part of a picture stays
// in its pixels, and a keyword split across two runs is not found. The box is an opaque 1 x 1 black image
// ("ImRedact<n>") scaled over the run and placed after the page's other images, so that no picture of the
// page can hide it. A PDF the carrying writer reads is instead copied with all it holds, and only what lies
// under the covers leaves its pages (glyphs, pictures' pixels, paths; VPdfRedact.h): there each match gets a
// cover over the glyphs it comes from (the whole run when the run reads as /ActualText or where its glyphs
// are drawn is not recorded), the covers are filled rectangles drawn over the page, and an encrypted input's
// copy keeps its encryption. A picture under a cover that the engine cannot decode is replaced whole by a
// blank one, and the reply then adds "warning" naming the pages ("第 2、5 页遮盖下有无法解码的图片，已整幅
// 替换为空白图片"). keywordsText is cut at '|', line feed, ',' and ';'; presetMasks switches a rule
// on when the rule's name
// ("idcard", "phone", "email", "bankcard", "amount") occurs in it, in any letter case. The output
// is written to outputPath as passed.
VString RedactPdfJson(const VString& inputPath, const VString& keywordsText, const VString& presetMasks,
                      const VString& pageRange, const VString& outputPath, const VString& password);
// The cover box of a redacted run, points: its x and y, its width (80 when 12 or less) and its
// line height (when 6 or less: 1.15 x the font size when that is above 6, else 14).
VPdfRect RedactCoverBox(const VPdfTextRun& run);
// Replaces every match in text by one space and counts it: first each keyword in turn (ASCII
// letter case ignored, left to right, no overlap, empty keywords skipped), then in one pass over
// the result the rules that are on: e-mail addresses; digit runs of 17 digits and 'X'/'x' or 18
// digits beginning 1 to 8 (idcard), 16 to 19 digits (bankcard), 11 digits "1[3-9]..." (phone);
// amounts after '$', U+00A5 or U+FFE5. True when something was replaced: *out then holds the
// redacted text, otherwise the input. *matchCount (may be null) gets the number of matches.
// Valid UTF-8 text and keywords give valid UTF-8. The pattern pass is linear in the text; each
// keyword costs at most the text's length times its own.
bool RedactText(const VString& text, const VString* keywords, int32_t keywordCount, bool idcard, bool phone,
                bool email, bool bankcard, bool amount, VString* out, int32_t* matchCount);

// ---- Document comparison (PDFToolboxCompare.cpp) ----
constexpr int32_t kDiffMaxPages = 30;      // pages compared per call
constexpr int32_t kDiffMaxLines = 256;     // lines taken from a page's text
constexpr int32_t kDiffMaxPreviews = 6;    // listed pages that carry a preview image
constexpr int32_t kDiffRenderWidth = 320;  // pixels of the visual comparison
constexpr int32_t kDiffRenderHeight = 452;

// Cuts text at every line feed (dropping a carriage return before it), trims each piece of ASCII
// white space and keeps the non-empty ones, at most capacity of them. The number of lines; 0 for
// an empty text, no array or a capacity below 1.
int32_t SplitLines(const VString& text, VString* lines, int32_t capacity);
// Compares a base document A with a changed document B on their first 30 pages: per page the
// text lines removed from A and added in B (lines matched as multisets, so a moved line is no
// change), the share of changed pixels of the two pages rendered at 320 x 452, and for the first
// six listed pages a PNG data URI of the changes in red over B faded half-way to white. Writes no
// file.
VString CompareDocumentsJson(const VString& pathA, const VString& pathB, const VString& passwordA,
                             const VString& passwordB);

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

// The page deadline in force: kOcrDeadlineMs, unless a test raised it. How fast a page is read
// depends on the machine's load; tests of what is read set a deadline no machine reaches.
[[nodiscard]] int32_t OcrDeadlineMs();
void SetOcrDeadlineForTesting(int32_t milliseconds);  // 0 restores kOcrDeadlineMs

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
// A run OcrLineToRun made on the page as shown (its sides swapped by a quarter turn) brought back
// to the page's own coordinates for a page of width x height turned clockwise by rotation
// degrees (90, 180 or 270; anything else leaves the run alone): its point becomes the start of
// its baseline and its baseline turns with the page, so that it reads across the shown page.
void TurnOcrRun(VPdfTextRun& run, float pageWidth, float pageHeight, int32_t rotation);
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
// Renders each selected page (every page when the range is empty, "all" or "*"; a range
// PageRangeRefusal refuses is refused), recognises its lines
// and adds each as an invisible text run over the printed text, so the page looks the same but
// can be searched and copied. Pages without recognised lines stay as they are; the preview then
// takes their own text. Only the load and the final write can fail the operation.
VString MakeSearchablePdfJson(const VString& inputPath, const VString& langHint, const VString& pageRange,
                              const VString& outputPath, const VString& password);

}  // namespace PDFToolbox
