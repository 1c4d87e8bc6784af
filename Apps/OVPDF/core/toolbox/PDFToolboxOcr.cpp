// OCR text layer: pages rendered, recognised by the Tesseract engine and given invisible text runs;
// see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Buffer/VByteOrder.h"
#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysEnv.h"
#include "Base/Platform/VSysOcr.h"
#include "Base/Text/VUtf.h"
#include "Data/Serialize/VJson.h"
#include "File/Image/VPngFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

namespace PDFToolbox {
namespace {

constexpr const char* kEngineRan = "windows_ocr_winrt";
constexpr const char* kEngineUnavailable = "windows_ocr_unavailable";
constexpr const char* kEngineInitFailed = "windows_ocr_init_failed";
constexpr const char* kEngineNoLanguage = "windows_ocr_no_langpack";
constexpr const char* kEngineNotTried = "embedded_fallback";

constexpr const char* kChineseLanguages = "chi_sim+eng";
constexpr const char* kEnglishLanguages = "eng";
constexpr int32_t kMaxHintUtf16Units = 62;  // a hint longer than this is not used

// Whether text, compared without regard to ASCII case (BCP 47 tags are case-insensitive, RFC 5646
// §2.1.1), equals tag, or starts with it when prefix is set.
bool TagIs(const char* text, size_t length, const char* tag, bool prefix) {
    const size_t tagLength = std::strlen(tag);
    if (length < tagLength || (!prefix && length != tagLength)) return false;
    for (size_t i = 0; i < tagLength; ++i) {
        char c = text[i];
        if (c == '_') c = '-';
        char t = tag[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (t >= 'A' && t <= 'Z') t = char(t - 'A' + 'a');
        if (c != t) return false;
    }
    return true;
}

// The engine's languages for a language tag ("zh-CN", "en-US"; '_' also separates); null for a
// language we have no mapping for.
const char* LanguagesForTag(const char* tag, size_t length) {
    if (TagIs(tag, length, "zh-Hans", true) || TagIs(tag, length, "zh-CN", false) ||
        TagIs(tag, length, "zh-SG", false) || TagIs(tag, length, "zh", false))
        return kChineseLanguages;
    if (TagIs(tag, length, "en", false) || TagIs(tag, length, "en-", true)) return kEnglishLanguages;
    return nullptr;
}

// A locale name as the C library spells it ("zh_CN.UTF-8", "en_GB@euro", "C"): the part before
// the codeset or modifier is the tag; "C" and "POSIX" are English.
const char* LanguagesForLocale(const char* name, size_t length) {
    size_t tagLength = 0;
    while (tagLength < length && name[tagLength] != '.' && name[tagLength] != '@') ++tagLength;
    if (TagIs(name, tagLength, "C", false) || TagIs(name, tagLength, "POSIX", false))
        return kEnglishLanguages;
    return LanguagesForTag(name, tagLength);
}

// Whether the hint names a language: not empty, not "auto", well-formed UTF-8 of at most 62
// UTF-16 units.
bool HintCounts(const VString& hint) {
    if (hint.IsEmpty() || hint == "auto") return false;
    const char* bytes = hint.Data();
    const int64_t length = hint.Length();
    int32_t units = 0;
    for (int64_t i = 0; i < length;) {
        const int n = VUtf8SequenceLength(bytes + i, length - i);
        if (n <= 0 || bytes[i] == '\0') return false;
        units += n == 4 ? 2 : 1;  // a supplementary character takes a surrogate pair
        if (units > kMaxHintUtf16Units) return false;
        i += n;
    }
    return true;
}

// The first limit bytes of text or fewer, never splitting a UTF-8 sequence.
VString Utf8Prefix(const VString& text, int32_t limit) {
    const char* bytes = text.Data();
    const int32_t length = text.Length();
    int32_t end = 0;
    while (end < length) {
        int n = VUtf8SequenceLength(bytes + end, length - end);
        if (n <= 0) n = 1;  // an ill-formed byte is cut like any single byte
        if (end + n > limit) break;
        end += n;
    }
    return text.Substr(0, end);
}

struct LineCollector {
    OcrLine* lines;
    int32_t capacity;
    int32_t count;
};

// Keeps a line with text left after trimming and a box of positive width and height; stops the
// walk when the array is full.
bool CollectLine(void* context, const char* text, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    auto* collector = static_cast<LineCollector*>(context);
    if (collector->count >= collector->capacity) return false;
    VString trimmed(text);
    trimmed.Trim();
    if (trimmed.IsEmpty() || right <= left || bottom <= top) return true;
    OcrLine& line = collector->lines[collector->count++];
    line.x = float(left);
    line.y = float(top);
    line.width = float(right - left);
    line.height = float(bottom - top);
    line.text = trimmed;
    return collector->count < collector->capacity;
}

// The resolution a pHYs chunk states in pixels per metre (ISO/IEC 15948 §11.3.5.3), as pixels per
// inch; 0 when the file states none, which leaves the engine to estimate it.
int32_t FileResolution(const VPngFile& png) {
    const VPngChunk* chunk = png.FindChunk("pHYs");
    if (!chunk || chunk->data.Size() != 9 || chunk->data.Data()[8] != 1) return 0;
    const uint32_t perMetre = VLoadBe32(chunk->data.Data());
    const double perInch = double(perMetre) * 0.0254;
    return perInch >= 1.0 && perInch < 1e6 ? int32_t(std::lround(perInch)) : 0;
}

// The PNG file's RGBA pixels and the resolution it states; false for a file outside 1 byte ..
// 64 MiB or an image that does not decode to width x height x 4 bytes.
bool ReadPngPixels(const VString& path, VByteBuffer& pixels, int32_t& width, int32_t& height, int32_t& ppi) {
    VFile file;
    if (!file.OpenRead(path.Data())) return false;
    const int64_t size = file.Size();
    if (size < 1 || size > kOcrMaxPngBytes) return false;
    int32_t count = 0;
    const VByteBuffer bytes = file.Read(int32_t(size), &count);
    file.Close();
    if (count != int32_t(size)) return false;
    VPngFile png;
    if (!png.Parse(bytes.Data(), int32_t(bytes.Size())) || !png.DecodeRgba(pixels)) return false;
    width = png.Width();
    height = png.Height();
    ppi = FileResolution(png);
    return width > 0 && height > 0 && pixels.Size() / 4 / uint64_t(width) >= uint64_t(height);
}

}  // namespace

int32_t OcrRenderHeight(float pageWidth, float pageHeight) {
    if (!(pageWidth > 1.0f)) return kOcrThinPageHeight;
    const double height = double(pageHeight) * kOcrRenderWidth / double(pageWidth);
    if (!(height >= kOcrMinRenderHeight)) return kOcrMinRenderHeight;  // NaN too
    if (height >= kOcrMaxRenderHeight) return kOcrMaxRenderHeight;
    return int32_t(height);
}

int32_t OcrResolution(float pageWidth) {
    const double width = pageWidth > 1.0f ? double(pageWidth) : 1.0;
    return int32_t(std::lround(kOcrRenderWidth * 72.0 / width));
}

void OcrLineToRun(const OcrLine& line, float pageWidth, float pageHeight, int32_t renderHeight,
                  VPdfTextRun& run) {
    const float xScale = pageWidth / float(kOcrRenderWidth);
    const float yScale = pageHeight / float(renderHeight);
    run.x = line.x * xScale;
    run.y = line.y * yScale;
    run.width = line.width * xScale;
    run.lineHeight = line.height * yScale;
    run.fontSize = run.lineHeight > 6.0f ? 0.85f * run.lineHeight : 11.0f;
    run.color = 0x00000000u;  // alpha 0: written with text render mode 3, found but never painted
    run.bold = false;
    run.italic = false;
    run.fontName = "Helvetica";
    run.text = line.text;
}

void TurnOcrRun(VPdfTextRun& run, float pageWidth, float pageHeight, int32_t rotation) {
    if (rotation != 90 && rotation != 180 && rotation != 270) return;
    // The start of the baseline on the shown page, by the writer's rule (0.85 em below the top).
    const float u = run.x, v = run.y + 0.85f * run.fontSize;
    // The shown page is the page turned clockwise: back by the inverse turn.
    if (rotation == 90) {
        run.x = v;
        run.y = pageHeight - u;
    } else if (rotation == 180) {
        run.x = pageWidth - u;
        run.y = pageHeight - v;
    } else {
        run.x = pageWidth - v;
        run.y = u;
    }
    run.turn = rotation;
}

VString ChooseOcrLanguages(const VString& hint, const char* dataFolder) {
    if (HintCounts(hint)) {
        const char* languages = LanguagesForTag(hint.Data(), size_t(hint.Length()));
        if (languages && VSysOcrHasLanguageData(dataFolder, languages)) return VString(languages);
    }
    static const char* const kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    bool anySet = false;
    for (const char* variable : kVariables) {
        const char* value = VGetEnv(variable);
        if (!value || !*value) continue;
        anySet = true;
        // LANGUAGE is a list of names separated by ':'; the others hold one name.
        for (const char* at = value;;) {
            const char* end = std::strchr(at, ':');
            const size_t length = end ? size_t(end - at) : std::strlen(at);
            const char* languages = LanguagesForLocale(at, length);
            if (languages && VSysOcrHasLanguageData(dataFolder, languages)) return VString(languages);
            if (!end) break;
            at = end + 1;
        }
    }
    if (!anySet && VSysOcrHasLanguageData(dataFolder, kEnglishLanguages)) return VString(kEnglishLanguages);
    return VString();
}

int32_t RecognizeWithOcrEngine(VSysOcrEngine& engine, const VString& pngPath, const VString& langHint,
                               int32_t ppi, OcrLine* lines, int32_t capacity, VString* engineText) {
    VString ignored;
    VString& text = engineText ? *engineText : ignored;
    text = kEngineRan;
    if (pngPath.IsEmpty() || !lines || capacity < 1) return 0;
    VByteBuffer pixels;
    int32_t width = 0, height = 0, filePpi = 0;
    if (!ReadPngPixels(pngPath, pixels, width, height, filePpi)) return 0;
    if (ppi <= 0) ppi = filePpi;
    if (!engine.Load()) {
        text = kEngineUnavailable;
        return 0;
    }
    const char* folder = VSysOcrDataFolder();
    const VString languages = ChooseOcrLanguages(langHint, folder);
    if (languages.IsEmpty()) {
        text = kEngineNoLanguage;
        return 0;
    }
    switch (engine.Start(folder, languages.Data())) {
    case kVSysOcrReady: break;
    case kVSysOcrUnavailable: text = kEngineUnavailable; return 0;
    case kVSysOcrNoLanguage: text = kEngineNoLanguage; return 0;
    default: text = kEngineInitFailed; return 0;
    }
    LineCollector collector{lines, capacity, 0};
    if (engine.Recognize(pixels.Data(), width, height, ppi, OcrDeadlineMs(), CollectLine, &collector) < 0)
        return 0;
    return collector.count;
}

namespace {
std::atomic<int32_t> g_ocrDeadlineForTesting{0};
}  // namespace

int32_t OcrDeadlineMs() {
    const int32_t raised = g_ocrDeadlineForTesting.load(std::memory_order_relaxed);
    return raised > 0 ? raised : kOcrDeadlineMs;
}

void SetOcrDeadlineForTesting(int32_t milliseconds) {
    g_ocrDeadlineForTesting.store(milliseconds, std::memory_order_relaxed);
}

int32_t RecognizeWithWindowsOcr(const VString& pngPath, const VString& langHint, OcrLine* lines,
                                int32_t capacity, VString* engineText) {
    VSysOcrEngine engine;
    return RecognizeWithOcrEngine(engine, pngPath, langHint, 0, lines, capacity, engineText);
}

VString MakeSearchablePdfJson(const VString& inputPath, const VString& langHint, const VString& pageRange,
                              const VString& outputPath, const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入与输出路径不能为空");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    VPdfFile pdf;
    VString format;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, &format, nullptr, nullptr))
        return ErrorJson("无法加载源 PDF");
    if (const VString refusal = CutInputRefusalJson(pdf, inputPath); !refusal.IsEmpty()) return refusal;

    const int32_t pageCount = pdf.PageCount();
    if (const VString refusal = PageRangeRefusal(pageRange, pageCount); !refusal.IsEmpty())
        return ErrorJson(refusal);
    // A PDF the carrying writer reads keeps its pages as they are, with the recognised text as an
    // invisible layer drawn over each (a form of its own); otherwise the page model's runs.
    CarryInput carry;
    VString carryError;
    const bool carried = carry.Open(inputPath, password, &carryError) == CarryInput::kReady &&
                         carry.source.PageCount() == pageCount;
    VPdfCarrySource* sources[] = {&carry.source};
    VPdfCarryWriter writer(sources, 1);
    // The layer's text is shown in subsets of installed faces, embedded, so that the file names no
    // font a reader must find elsewhere; the layers are added once every page is read, when the
    // subsets hold all their glyphs. A line no installed face covers falls back to Helvetica and
    // the CJK font (invisible text needs no glyphs).
    VGrowArray<int32_t> layerOf;  // per page: its text layer in layers, or -1
    VGrowArray<VString> layers;
    VPdfEmbeddedFontSet fonts;
    bool fallbackFonts = false;
    if (carried) {
        if (!layerOf.Resize(pageCount)) return ErrorJson("内存不足");
        for (int32_t i = 0; i < pageCount; ++i) layerOf[i] = -1;
    }
    int32_t* selected = nullptr;
    const int32_t selectedCount = ParsePageRangeAlloc(pageRange, pageCount, &selected);
    VString failure;  // the reply text of a font that could not be embedded
    const int32_t total = selectedCount > 0 ? selectedCount : pageCount;

    OcrLine* lines = static_cast<OcrLine*>(VCalloc(kOcrMaxLines, sizeof(OcrLine)));
    if (lines)
        for (int32_t i = 0; i < kOcrMaxLines; ++i) new (&lines[i]) OcrLine();
    // One engine for the whole operation: starting it (chi_sim above all) takes up to a second.
    VSysOcrEngine engine;
    VString engineText(kEngineNotTried), preview;
    int32_t processed = 0, recognized = 0;
    const VString tempFolder = VGetTempDir();
    for (int32_t n = 0; n < total; ++n) {
        const int32_t index = selectedCount > 0 ? selected[n] : n;
        VPdfPage* page = pdf.GetPage(index);
        if (!page) continue;
        // Recognised as shown: a quarter-turned page is drawn with its sides swapped.
        float shownWidth = 0, shownHeight = 0;
        ShownPageSize(*page, &shownWidth, &shownHeight);
        const int32_t renderHeight = OcrRenderHeight(shownWidth, shownHeight);
        int32_t count = 0;
        VByteBuffer png;
        char imagePath[4200];
        if (lines && pdf.RenderPagePng(index, kOcrRenderWidth, renderHeight, 0, kVPdfThemeNormal, png) &&
            png.Size() > 0 &&
            VSysWriteUniqueFile(tempFolder.Data(), "ovpdf_ocr_page", ".png", png.Data(), int32_t(png.Size()),
                                imagePath, int32_t(sizeof imagePath))) {
            count = RecognizeWithOcrEngine(engine, VString(imagePath), langHint, OcrResolution(shownWidth),
                                           lines, kOcrMaxLines, &engineText);
            (void)VDeleteFile(imagePath);
        }
        int32_t added = 0;
        float box[4];
        int32_t rotate = 0;
        VString layer;
        if (carried && count > 0 && carry.source.PageGeometry(index, box, &rotate)) {
            // Text render mode 3: found and selected, never painted (ISO 32000-1 §9.3.6).
            double m[6], width = 0, height = 0;
            ShownToUserMatrix(box, rotate, m);
            ShownSize(box, rotate, &width, &height);
            layer = VString::Format("q %.5f %.5f %.5f %.5f %.3f %.3f cm 3 Tr BT\n", m[0], m[1], m[2], m[3],
                                    m[4], m[5]);
        }
        for (int32_t i = 0; i < count; ++i) {
            VPdfTextRun run;
            OcrLineToRun(lines[i], shownWidth, shownHeight, renderHeight, run);
            if (!layer.IsEmpty()) {
                // The page model's baseline rule: 0.85 of the size below the line's top.
                double width = 0, height = 0;
                ShownSize(box, rotate, &width, &height);
                float shown = 0;
                VPdfSubsetStatus status = VPdfSubsetStatus::kOk;
                VString showing = fonts.Showing(run.text, "OvOcrE", run.fontSize, &shown, &status);
                if (showing.IsEmpty() && status != VPdfSubsetStatus::kNotCovered &&
                    status != VPdfSubsetStatus::kOk) {
                    failure = SubsetFailureMessage(status);
                    break;
                }
                if (showing.IsEmpty()) {
                    showing = MixedShowing(run.text, "OvOcrL", "OvOcrC", run.fontSize);
                    fallbackFonts = true;
                    shown = 0;
                }
                // Stretched to the recognised line's width, so that a selection covers the words
                // where the scan shows them.
                const double stretch =
                    shown > 0 && run.width > 0 ? std::clamp(100.0 * run.width / shown, 10.0, 1000.0) : 100.0;
                layer.Append(VString::Format("%.2f Tz 1 0 0 1 %.3f %.3f Tm ", stretch, double(run.x),
                                             height - double(run.y) - 0.85 * double(run.fontSize)));
                layer.Append(showing);
                layer.Append("\n");
            } else {
                TurnOcrRun(run, page->width, page->height, page->rotation);
                if (!page->AddTextRun(run)) break;  // the page holds all the runs it can
            }
            ++added;
            if (preview.Length() < kOcrPreviewLimit) {
                if (!preview.IsEmpty()) preview.Append(" ");
                preview.Append(lines[i].text);
            }
        }
        if (!failure.IsEmpty()) break;
        if (!layer.IsEmpty() && added > 0) {
            layer.Append("ET Q\n");
            recognized += added;
            if (layerOf[index] >= 0) {
                layers[layerOf[index]] = std::move(layer);
            } else {
                if (!layers.Push(std::move(layer))) {
                    failure = "内存不足";
                    break;
                }
                layerOf[index] = layers.Count() - 1;
            }
        } else if (added > 0) {
            FinishPage(*page);
            recognized += added;
        } else if (!page->text.IsEmpty() && preview.Length() < kOcrPreviewLimit) {
            preview.Append(Utf8Prefix(page->text, kOcrPageTextPreview));
        }
        ++processed;
    }
    if (lines) {
        for (int32_t i = 0; i < kOcrMaxLines; ++i) lines[i].~OcrLine();
        VFree(lines);
    }
    VFree(selected);
    if (!failure.IsEmpty()) return ErrorJson(failure);

    if (carried) {
        VString fontEntries;
        if (!AddSubsetFonts(writer, fonts, "OvOcrE", fontEntries, &failure)) return ErrorJson(failure);
        if (fonts.MemoryFailed()) return ErrorJson("内存不足");
        if (fallbackFonts) {
            const int32_t latin = writer.AddSharedObject(
                VString("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
            const int32_t cjk = writer.AddSharedObject(VString(kSongCjkFont));
            if (latin < 0 || cjk < 0) return ErrorJson("内存不足");
            fontEntries.Append(VString::Format("/OvOcrL @Object%d@ /OvOcrC @Object%d@ ", latin, cjk));
        }
        const VString resources = VString::Format("<< /Font << %s>> >>", fontEntries.Data());
        for (int32_t i = 0; i < pageCount; ++i) {
            VPdfCarryPage page;
            page.pageIndex = i;
            float box[4];
            if (layerOf[i] >= 0) {
                VString& layer = layers[layerOf[i]];
                if (!carry.source.PageGeometry(i, box, nullptr)) return ErrorJson("写出双层可检索 PDF 失败");
                page.overlay = writer.AddOverlay(
                    VByteBuffer::FromBytes(layer.Data(), uint32_t(layer.Length())), resources, box);
                if (page.overlay < 0) return ErrorJson("内存不足");
                layer = VString();
            }
            if (!writer.AddPage(page)) return ErrorJson("内存不足");
        }
        VPdfCarryOptions options;
        options.wholeDocument = true;
        int64_t size = 0;
        const VString failure =
            WriteCarried(writer, VPathNormalize(outputPath), options, &size, "写出双层可检索 PDF 失败");
        if (!failure.IsEmpty()) return failure;
    } else if (!WritePdfAtomically(pdf, outputPath, nullptr)) {
        return ErrorJson("写出双层可检索 PDF 失败");
    }
    return RetypesetReply(
        VString::Format("{\"ok\":true,\"pages_processed\":%d,\"lines_recognized\":%d,"
                        "\"ocr_engine\":\"%s\",\"extracted_preview\":\"%s\",\"output_path\":\"%s\"}",
                        processed, recognized, VJsonEscape(engineText.Data()).Data(),
                        VJsonEscape(preview.Data()).Data(), VJsonEscape(outputPath.Data()).Data()),
        !carried && format == "PDF");
}

}  // namespace PDFToolbox
