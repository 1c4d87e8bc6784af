// Batch processing: one action over a list of files, the results in one folder; see PDFToolbox.h.
// Watermark, encryption, unlock, compression and the splits call the single-file operations and
// read "ok" from their replies; Bates numbering and the PNG pages are made here.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Number/VNumberText.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysFile.h"
#include "Data/Serialize/VJson.h"
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFieldAppearance.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfWriterText.h"
#include "File/Document/VPdfFile/VPdfWriter.h"

#include <algorithm>
#include <cstdint>

namespace PDFToolbox {
namespace {

enum class BatchAction {
    kUnknown,
    kWatermark,
    kBates,
    kEncrypt,
    kUnlock,
    kCompress,
    kSplitFixed,
    kSplitBookmarks,
    kToPng
};

BatchAction ActionFromText(const VString& lower) {
    const struct {
        const char* name;
        BatchAction action;
    } kActions[] = {
        {"watermark", BatchAction::kWatermark},
        {"bates", BatchAction::kBates},
        {"encrypt", BatchAction::kEncrypt},
        {"unlock", BatchAction::kUnlock},
        {"compress", BatchAction::kCompress},
        {"split_fixed", BatchAction::kSplitFixed},
        {"split_bookmarks", BatchAction::kSplitBookmarks},
        {"to_png", BatchAction::kToPng},
    };
    for (const auto& a : kActions)
        if (lower == a.name) return a.action;
    return BatchAction::kUnknown;
}

// Bates stamp: a small dark run in the page's lower right corner.
constexpr float kBatesRightInset = 130.0f;
constexpr float kBatesBottomInset = 28.0f;
constexpr float kBatesMinimumEdge = 16.0f;
constexpr float kBatesWidth = 115.0f;
constexpr float kBatesLineHeight = 14.0f;
constexpr float kBatesFontSize = 9.5f;
constexpr uint32_t kBatesColor = 0x334155ffu;

constexpr int32_t kMaxBatchNameNumber = 9999;  // "<name>_9999.pdf" is the last numbered name tried

// The path as an absolute, lexically normalised name, so that "a/../x.pdf", "./x.pdf" and the
// absolute form compare equal. Empty when it cannot be made.
VString ComparablePath(const VString& path) {
    const VString normalized = VPathNormalize(path);
    char* full = VToFullPathW(normalized.Data());
    if (!full) return VString();
    VString out(full);
    VFree(full);
    return out;
}

// Everything one call carries from entry to entry.
class Batch {
public:
    Batch(const VString* paths, int32_t count, const VString& folder, const VString& password)
        : paths_(paths), count_(count), folder_(folder), password_(password) {}

    // The inputs' comparable names; false without memory.
    [[nodiscard]] bool Prepare() {
        if (!inputs_.Reserve(count_)) return false;
        for (int32_t i = 0; i < count_; ++i)
            if (!inputs_.Push(paths_[i].IsEmpty() ? VString() : ComparablePath(paths_[i]))) return false;
        return true;
    }

    // An output must never replace one of the batch's inputs: a later entry would then read what
    // an earlier one wrote, or an input would be lost.
    bool IsInput(const VString& output) const {
        if (output.IsEmpty()) return true;  // no free name
        const VString name = ComparablePath(output);
        if (name.IsEmpty()) return true;  // cannot tell: do not write
        for (int32_t i = 0; i < inputs_.Count(); ++i)
            if (!inputs_[i].IsEmpty() && name == inputs_[i]) return true;
        return false;
    }

    // The output's name, or when something is there already (a file of an earlier run, or of
    // another input with the same stem) the first free "<name>_<n><extension>" from n = 2: a
    // batch never replaces a file. Empty when no number up to kMaxBatchNameNumber is free.
    static VString Unused(const VString& output) {
        VFileInfo info;
        if (!VSysLStat(output.Data(), &info)) return output;
        const VString extension = VPathExtension(output);
        const VString base = output.Left(output.Length() - extension.Length());
        for (int32_t n = 2; n <= kMaxBatchNameNumber; ++n) {
            VString numbered = VString::Format("%s_%d%s", base.Data(), n, extension.Data());
            if (!VSysLStat(numbered.Data(), &info)) return numbered;
        }
        return VString();
    }

    void List(const VString& output) {
        if (generated_ > 0) outputs_.AppendChar(',');
        outputs_.AppendChar('"');
        outputs_.Append(VJsonEscape(output.Data()));
        outputs_.AppendChar('"');
        ++generated_;
    }

    const VString& Folder() const { return folder_; }
    const VString& Password() const { return password_; }
    int32_t Generated() const { return generated_; }
    // A PDF of the batch was written from the page model (RetypesetReply).
    void MarkRetypeset() { retypeset_ = true; }
    bool Retypeset() const { return retypeset_; }
    const VString& Outputs() const { return outputs_; }

private:
    const VString* paths_;
    int32_t count_;
    const VString& folder_;
    const VString& password_;  // referred to, never copied
    VGrowArray<VString> inputs_;
    VString outputs_;  // the listed names, escaped and quoted, separated by ','
    int32_t generated_ = 0;
    bool retypeset_ = false;
};

// Runs one single-file operation's reply through: listed when its "ok" is true.
bool Listed(Batch& batch, const VString& output, const VString& reply) {
    if (!VJsonGetBool(reply.Data(), "ok", false)) return false;
    if (VJsonGetBool(reply.Data(), "retypeset", false)) batch.MarkRetypeset();
    batch.List(output);
    return true;
}

bool Load(Batch& batch, const VString& path, VPdfFile& pdf, VString* format = nullptr) {
    VString error;
    return LoadDocumentAsPdf(path, batch.Password(), pdf, format, &error, nullptr);
}

// Stamps "<prefix><number, six digits at least>" on every page, the counter running on across
// files; numbers given to a file stay used even when its write fails.
// The numbers over the pages of a PDF carried over whole: one small form per page, in the same
// place as the page model's stamp (its corner measured on the page as shown).
bool BatesCarried(VPdfCarrySource& source, const VString& output, const VString& prefix, int64_t& counter) {
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    // A prefix outside WinAnsiEncoding is shown in embedded subsets of the installed faces (the
    // digits with it, in the same face); otherwise, or when no installed face has it all, in
    // Helvetica-Bold's WinAnsi bytes ('?' for a character they lack).
    VPdfEmbeddedFontSet fonts(true);
    VString all = prefix;
    all.AppendCStr("0123456789");
    const bool embedded = VPdfOutsideWinAnsi(prefix) && fonts.SlotForAll(all) >= 0;
    struct Stamp {
        float box[4];
        int32_t rotate;
        double x, baseline;
        VString showing;
    };
    VGrowArray<Stamp> stamps;
    bool stamped = true;
    for (int32_t i = 0; i < source.PageCount(); ++i) {
        const VString text = VString::Format("%s%06lld", prefix.Data(), static_cast<long long>(counter));
        ++counter;
        Stamp stamp{};
        stamp.rotate = 0;
        double width = 0, height = 0;
        if (text.IsEmpty() || !source.PageGeometry(i, stamp.box, &stamp.rotate)) {
            stamped = false;
            stamp.rotate = -1;  // no number on this page
        } else {
            ShownSize(stamp.box, stamp.rotate, &width, &height);
            // The page model's run stands with its top at y; its baseline lies 0.8 of the size below.
            stamp.x = std::max<double>(kBatesMinimumEdge, width - kBatesRightInset);
            stamp.baseline =
                std::max<double>(kBatesMinimumEdge, height - kBatesBottomInset) + 0.8 * kBatesFontSize;
            if (embedded) {
                VPdfSubsetStatus status;
                stamp.showing = fonts.Showing(text, "OvBatesE", kBatesFontSize, nullptr, &status);
            } else {
                VByteBuffer bytes;
                for (int32_t at = 0; at < text.Length();) {
                    uint32_t cp = 0;
                    const int used = VUtf8DecodeCharLenient(text.Data() + at, text.Length() - at, &cp);
                    if (used <= 0) break;
                    at += used;
                    const uint8_t b = VPdfWinAnsiByte(cp) != 0 ? VPdfWinAnsiByte(cp) : uint8_t('?');
                    if (!VPdfAppendBytes(bytes, &b, 1)) bytes.Reset();
                }
                stamp.showing = VPdfHexString(bytes.Data(), int32_t(bytes.Size()));
            }
            if (stamp.showing.IsEmpty()) stamped = false;
        }
        if (!stamps.Push(stamp)) return false;
    }
    VString fontEntries;
    if (embedded) {
        VString error;
        if (!AddSubsetFonts(writer, fonts, "OvBatesE", fontEntries, &error)) return false;
    } else {
        const int32_t font = writer.AddSharedObject(kHelveticaBoldWinAnsi);
        if (font < 0) return false;
        fontEntries = VString::Format("/OvBatesF @Object%d@ ", font);
    }
    const VString resources = VString::Format("<< /Font << %s>> >>", fontEntries.Data());
    for (int32_t i = 0; i < stamps.Count(); ++i) {
        const Stamp& stamp = stamps[i];
        int32_t overlay = -1;
        if (stamp.rotate >= 0 && !stamp.showing.IsEmpty())
            overlay = writer.AddOverlay(ShownTextOverlay(stamp.box, stamp.rotate, stamp.x, stamp.baseline,
                                                         stamp.showing, embedded ? nullptr : "OvBatesF",
                                                         kBatesFontSize, kBatesColor, nullptr),
                                        resources, stamp.box);
        VPdfCarryPage page;
        page.pageIndex = i;
        page.overlay = overlay;
        if (overlay < 0 || !writer.AddPage(page)) stamped = false;
    }
    // A page left without its number would break the sequence: the file is not written.
    return stamped && WriteCarried(writer, output, VPdfCarryOptions(), nullptr, "%s").IsEmpty();
}

bool Bates(Batch& batch, const VString& path, const VString& output, const VString& prefix,
           int64_t& counter) {
    {
        CarryInput carry;
        VString error;
        const CarryInput::Outcome outcome = carry.Open(path, batch.Password(), &error);
        if (outcome == CarryInput::kRefused) return false;
        if (outcome == CarryInput::kReady) return BatesCarried(carry.source, output, prefix, counter);
    }
    VPdfFile pdf;
    VString format;
    if (!Load(batch, path, pdf, &format) || pdf.info.cutAtLimit != 0) return false;
    bool stamped = true;
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        VPdfPage& page = *pdf.GetPage(i);
        VPdfTextRun run;
        run.x = std::max(kBatesMinimumEdge, page.width - kBatesRightInset);
        run.y = std::max(kBatesMinimumEdge, page.height - kBatesBottomInset);
        run.width = kBatesWidth;
        run.lineHeight = kBatesLineHeight;
        run.fontSize = kBatesFontSize;
        run.color = kBatesColor;
        run.fontName = "Helvetica-Bold";
        run.text = VString::Format("%s%06lld", prefix.Data(), static_cast<long long>(counter));
        ++counter;
        // A page left without its number would break the sequence: the file is not written.
        if (run.text.IsEmpty() || run.fontName.IsEmpty() || !page.AddTextRun(run)) stamped = false;
        else FinishPage(page);
    }
    if (!stamped || !WritePdfAtomically(pdf, output, nullptr)) return false;
    if (format == "PDF") batch.MarkRetypeset();
    return true;
}

void SplitFixed(Batch& batch, const VString& path, const VString& stem, int32_t pageCount, int32_t partSize) {
    int32_t part = 1;
    for (int64_t start = 0; start < pageCount; start += partSize, ++part) {
        const int64_t end = std::min<int64_t>(start + partSize, pageCount);
        const VString output =
            Batch::Unused(VString::Format("%s/%s_part%02d.pdf", batch.Folder().Data(), stem.Data(), part));
        if (batch.IsInput(output)) continue;
        const VString range = VString::Format("%d-%d", int32_t(start + 1), int32_t(end));
        (void)Listed(batch, output, SplitOrExtractPagesJson(path, range, output, batch.Password()));
    }
}

// A section's title cut at a UTF-8 character boundary so that the whole file name
// "<stem>_<nn>_<title>.pdf" fits in one path component; "Chapter1" when nothing of the title is
// left.
VString FitSectionTitle(const VString& stem, int32_t section, const VString& title) {
    const int32_t fixed = VString::Format("%s_%02d_.pdf", stem.Data(), section).Length();
    const int32_t room = kMaxFileNameBytes - fixed;
    if (title.Length() <= room) return title;
    int32_t cut = std::max(room, 0);
    while (cut > 0 && (static_cast<uint8_t>(title.CharAt(cut)) & 0xC0) == 0x80) --cut;
    return cut > 0 ? title.Left(cut) : VString("Chapter1");
}

void SplitBookmarks(Batch& batch, const VString& path, const VString& stem, const VPdfFile& pdf) {
    struct Section {
        int32_t page;
        VString title;
    };
    Section sections[kMaxBatchSections];
    int32_t count = 0;
    for (int32_t i = 0; const VPdfOutlineEntry* entry = pdf.GetOutlineEntry(i); ++i) {
        if (count == kMaxBatchSections) break;
        if (entry->level > 0 || entry->pageIndex < 0 || entry->pageIndex >= pdf.PageCount()) continue;
        if (count > 0 && entry->pageIndex <= sections[count - 1].page) continue;
        sections[count].page = entry->pageIndex;
        sections[count].title = PDFStore::SanitizeFileName(entry->title);
        ++count;
    }
    if (count == 0) {
        sections[0].page = 0;
        sections[0].title = "Chapter1";
        count = 1;
    }
    for (int32_t s = 0; s < count; ++s) {
        const int32_t first = sections[s].page + 1;
        const int32_t last = std::max(first, s + 1 < count ? sections[s + 1].page : pdf.PageCount());
        const VString title = FitSectionTitle(stem, s + 1, sections[s].title);
        const VString output = Batch::Unused(
            VString::Format("%s/%s_%02d_%s.pdf", batch.Folder().Data(), stem.Data(), s + 1, title.Data()));
        if (batch.IsInput(output)) continue;
        const VString range = VString::Format("%d-%d", first, last);
        (void)Listed(batch, output, SplitOrExtractPagesJson(path, range, output, batch.Password()));
    }
}

void RenderPages(Batch& batch, const VString& stem, const VPdfFile& pdf, int32_t width) {
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VPdfPage& page = *pdf.GetPage(i);
        // In double and held to the 32-bit range before the cast: a very tall page must not
        // overflow; the renderer refuses sizes it cannot draw.
        // A quarter-turned page is drawn as shown, its sides swapped.
        float shownWidth = 0, shownHeight = 0;
        ShownPageSize(page, &shownWidth, &shownHeight);
        double height = shownWidth > 1 ? double(width) * double(shownHeight) / double(shownWidth)
                                       : double(width) * 1414.0 / 1000.0;
        if (!(height < 2147483647.0)) height = 2147483647.0;
        if (!(height > 0)) height = 0;
        const VString output =
            Batch::Unused(VString::Format("%s/%s_p%03d.png", batch.Folder().Data(), stem.Data(), i + 1));
        if (batch.IsInput(output)) continue;
        VByteBuffer png;
        if (!pdf.RenderPagePng(i, width, int32_t(height), 0, kVPdfThemeNormal, png) || png.Size() == 0)
            continue;
        if (VAtomicWriteBuffer(output, png)) batch.List(output);
    }
}

}  // namespace

VString BatchProcessJson(const VString* paths, int32_t count, const VString& actionText,
                         const VString& param1, const VString& param2, const VString& outputFolder,
                         const VString& password) {
    if (!paths || count < 1 || outputFolder.IsEmpty()) return ErrorJson("请选择至少 1 个源文件和输出目录");
    if (PDFStore::IsUnsafeRemoteOrDevicePath(outputFolder)) return ErrorJson(kUnsafePathMessage);
    (void)VMakeDir(outputFolder.Data());  // an existing folder is fine; a missing one fails each write

    VString action = actionText;
    action.MakeLower();
    const BatchAction kind = ActionFromText(action);
    Batch batch(paths, count, outputFolder, password);
    if (!batch.Prepare()) return ErrorJson("内存不足");

    const VString text = param1.IsEmpty() ? VString("ORVANE PDF") : param1;
    const VString color = param2.IsEmpty() ? VString("#3B82F6") : param2;
    const VString prefix = param1.IsEmpty() ? VString("BATES-") : param1;
    const VString preset = param1.IsEmpty() ? VString("balanced") : param1;
    // The counter is 64-bit: a start near the 32-bit limit keeps counting upwards.
    int64_t batesCounter = param2.IsEmpty() ? 1 : std::max(1, VAtoi(param2.Data()));
    const int32_t partSize = std::max(1, VAtoi(param1.Data()));
    int32_t pngWidth = VAtoi(param1.Data());
    if (pngWidth < kBatchPngMinWidth || pngWidth > kBatchPngMaxWidth) pngWidth = kBatchPngDefaultWidth;
    // encrypt: param2, when given, is the owner password; else param1 serves as both.
    const VString& ownerPassword = param2.IsEmpty() ? param1 : param2;
    // unlock: param1, when given, opens each file; else the request's password does.
    const VString& unlockPassword = param1.IsEmpty() ? password : param1;

    int32_t processed = 0, failed = 0;
    for (int32_t i = 0; i < count; ++i) {
        const VString& path = paths[i];
        if (path.IsEmpty() || PDFStore::IsUnsafeRemoteOrDevicePath(path)) {
            ++failed;
            continue;
        }
        if (kind == BatchAction::kUnknown) return ErrorJson("不支持的批处理动作");
        VString stem = VPathStem(path);
        if (stem.IsEmpty()) stem = VString::Format("doc_%d", i + 1);
        auto named = [&](const char* suffix) {
            VString name(stem);
            name.AppendCStr(suffix);
            return Batch::Unused(VPathJoin(outputFolder, name));
        };

        bool ok = false;
        switch (kind) {
        case BatchAction::kWatermark: {
            const VString output = named("_wm.pdf");
            ok =
                !batch.IsInput(output) && Listed(batch, output,
                                                 AddWatermarkToFileJson(path, text, kDefaultWatermarkFontSize,
                                                                        color, output, password));
            break;
        }
        case BatchAction::kEncrypt: {
            // Without a password the copy would not be encrypted at all: that file fails.
            const VString output = named("_encrypted.pdf");
            ok = !param1.IsEmpty() && !batch.IsInput(output) &&
                 Listed(batch, output,
                        EncryptOrUnlockPdfJson(path, password, param1, ownerPassword, output, false));
            break;
        }
        case BatchAction::kUnlock: {
            const VString output = named("_unlocked.pdf");
            ok = !batch.IsInput(output) &&
                 Listed(batch, output,
                        EncryptOrUnlockPdfJson(path, unlockPassword, VString(), VString(), output, false));
            break;
        }
        case BatchAction::kCompress: {
            const VString output = named("_compressed.pdf");
            ok = !batch.IsInput(output) &&
                 Listed(batch, output, CompressPdfJson(path, preset, VAtoi(param2.Data()), output, password));
            break;
        }
        case BatchAction::kBates: {
            const VString output = named("_bates.pdf");
            ok = !batch.IsInput(output) && Bates(batch, path, output, prefix, batesCounter);
            if (ok) batch.List(output);
            break;
        }
        case BatchAction::kSplitFixed:
        case BatchAction::kSplitBookmarks:
        case BatchAction::kToPng: {
            VPdfFile pdf;
            if (!Load(batch, path, pdf)) break;
            const int32_t before = batch.Generated();
            // A file cut at a limit is not split: the parts would lack what the load left out.
            if (kind != BatchAction::kToPng && pdf.info.cutAtLimit != 0) break;
            if (kind == BatchAction::kSplitBookmarks) SplitBookmarks(batch, path, stem, pdf);
            else if (kind == BatchAction::kToPng) RenderPages(batch, stem, pdf, pngWidth);
            else {
                const int32_t pageCount = pdf.PageCount();
                pdf.Clear();  // each part loads the file again
                SplitFixed(batch, path, stem, pageCount, partSize);
            }
            // Single parts and pages that fail do not fail the file; writing none of them does.
            ok = batch.Generated() > before;
            break;
        }
        case BatchAction::kUnknown: break;
        }
        if (ok) ++processed;
        else ++failed;
    }
    return RetypesetReply(
        VString::Format("{\"ok\":%s,\"action\":\"%s\",\"processed_files\":%d,\"failed_files\":%d,"
                        "\"generated_outputs\":%d,\"output_dir\":\"%s\",\"outputs\":[%s]}",
                        processed > 0 ? "true" : "false", VJsonEscape(action.Data()).Data(), processed,
                        failed, batch.Generated(), VJsonEscape(outputFolder.Data()).Data(),
                        batch.Outputs().Data()),
        batch.Retypeset());
}

}  // namespace PDFToolbox
