// Carrying pages over with the engine's carrying writer, and the checks of page selections; see
// PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFontSubset.h"

#include <cmath>
#include <algorithm>

namespace PDFToolbox {

// Prepares documents for the engine's carrying writer, and checks page selections before a tool
// acts on them. Opening yields one of three outcomes: the source is ready, the usual document
// model has to take over, or the password was refused with a message. Further helpers add subset
// fonts as shared objects, decide which encryption the output keeps, and write the result, turning
// engine statuses into user messages. The geometry helpers translate between the page as shown,
// after its rotation, and the page box's own space, so overlays and boxes land where the user sees
// them. Page range text is only judged here, not expanded into pages.
CarryInput::Outcome CarryInput::Open(const VString& path, const VString& password, VString* errorText) {
    VFile file;
    if (!file.OpenRead(path.Data())) return kUseModel;  // the model's load names the fault
    const int64_t size = file.Size();
    // The upper bound keeps the size within int32_t, which the casts in the source.Open calls rely
    // on.
    if (size < 8 || size >= int64_t(0x7FFFFFFF)) return kUseModel;
    bytes_ = VFileBytesToKeep(file, size);
    if (int64_t(bytes_.Size()) != size) return kUseModel;
    if (!(DetectDocumentFormat(path, bytes_.Data(), size) == "PDF")) return kUseModel;
    VPdfCarryStatus status = source.Open(bytes_.Data(), int32_t(size), password.Data());
    if (status == VPdfCarryStatus::kPassword) {
        // The password book may hold the password: the usual load tries it and words the refusal.
        VPdfFile model;
        VString error;
        VString used;
        if (!LoadDocumentAsPdf(path, password, model, nullptr, &error, &used)) {
            used.SecureClear();
            if (errorText) *errorText = error;
            return kRefused;
        }
        // The source has already been through a failed Open, so it is destroyed and rebuilt in
        // place; the second attempt then starts from a fresh object over the same bytes.
        source.~VPdfCarrySource();
        new (&source) VPdfCarrySource();
        status = source.Open(bytes_.Data(), int32_t(size), used.Data());
        used.SecureClear();
    }
    // Any failure left at this point, even a second password refusal, falls back to the model
    // instead of being reported.
    return status == VPdfCarryStatus::kOk ? kReady : kUseModel;
}

VString CarryFailureMessage(VPdfCarryStatus status) {
    switch (status) {
    case VPdfCarryStatus::kTooDeep: return "文档对象嵌套过深，无法写出";
    case VPdfCarryStatus::kTooManyObjects: return "文档对象过多，无法写出";
    case VPdfCarryStatus::kTooLarge: return "输出文件过大，无法写出";
    case VPdfCarryStatus::kNoMemory: return "内存不足";
    case VPdfCarryStatus::kPassword: return "密码错误，无法打开文档";
    default: return "无法读取文档结构";
    }
}

// Adds five shared objects for each used slot and appends its resource entry, so slot 2 with
// prefix "F" and final object 7 gives "/F2 @Object7@ ". The slot number stays in the name even
// when earlier slots are unused, so content must name fonts by slot. On failure error is set, and
// objects and entries of earlier slots remain.
bool AddSubsetFonts(VPdfCarryWriter& writer, VPdfEmbeddedFontSet& fonts, const char* prefix, VString& entries,
                    VString* error) {
    const auto ref = [](int32_t index) { return VString::Format("@Object%d@", index); };
    for (int32_t slot = 0; slot < fonts.SlotCount(); ++slot) {
        if (!fonts.Used(slot)) continue;
        VPdfSubsetObjects built;
        const VPdfSubsetStatus status = fonts.Font(slot)->Build(built);
        if (status != VPdfSubsetStatus::kOk) {
            *error = SubsetFailureMessage(status);
            return false;
        }
        // Referenced objects first: a shared object names only those added before it.
        const VByteBuffer map =
            VByteBuffer::FromBytes(built.toUnicode.Data(), uint32_t(built.toUnicode.Length()));
        const int32_t program = writer.AddSharedObject(built.FontFileEntries(), &built.program);
        // An empty map yields -1, which stops the Type0 font below and ends in the same refusal as
        // a failed add.
        const int32_t toUnicode = map.IsEmpty() ? -1 : writer.AddSharedObject(VString(""), &map);
        // A negative index is passed down the chain, so one test of type0 covers all five
        // additions.
        const int32_t descriptor =
            program < 0 ? -1 : writer.AddSharedObject(built.Descriptor(ref(program).Data()));
        const int32_t cidFont =
            descriptor < 0 ? -1 : writer.AddSharedObject(built.CidFont(ref(descriptor).Data()));
        const int32_t type0 =
            cidFont < 0 || toUnicode < 0
                ? -1
                : writer.AddSharedObject(built.Type0Font(ref(cidFont).Data(), ref(toUnicode).Data()));
        if (type0 < 0) {
            *error = "内存不足";
            return false;
        }
        entries.Append(VString::Format("/%s%d %s ", prefix, slot, ref(type0).Data()));
    }
    return true;
}

VString SubsetFailureMessage(VPdfSubsetStatus status) {
    switch (status) {
    case VPdfSubsetStatus::kNoMemory: return "内存不足";
    case VPdfSubsetStatus::kDamaged: return "系统字体已损坏，无法嵌入文字所需的字形";
    case VPdfSubsetStatus::kTooLarge: return "系统字体过大，无法嵌入文字所需的字形";
    default: return "没有可嵌入的系统字体包含这些文字";
    }
}

// The returned settings live inside pdf, so pdf must outlive the write that uses them. Null means
// there is nothing to keep: either view of the document is unencrypted, or the loaded settings
// cannot be kept and no password was given to set them up anew.
const VPdfEncryptionSettings* KeptEncryption(VPdfFile& pdf, const VPdfCarrySource& source,
                                             const VString& password) {
    if (!pdf.info.encrypted || !source.Encrypted()) return nullptr;
    if (pdf.encryption.KeepLoaded()) return &pdf.encryption;
    if (password.IsEmpty()) return nullptr;
    (void)pdf.encryption.Set(password.Data(), password.Data(), pdf.encryption.loadedP, 256, 6);
    return &pdf.encryption;
}

// Returns an empty string on success, otherwise a JSON error. writeFailedFormat must hold exactly
// one %s, which receives the target path. The size stays 0 on every failure.
VString WriteCarried(VPdfCarryWriter& writer, const VString& target, const VPdfCarryOptions& options,
                     int64_t* sizeOut, const char* writeFailedFormat, VPdfCarryStatus* statusOut) {
    if (sizeOut) *sizeOut = 0;
    VPdfCarryReport report;
    // A tool's output is made again from its inputs, which the tool leaves as they were; a new
    // one is not flushed to the device (an output written over an existing file still is): the
    // flush took most of a small split's time.
    VPdfCarryOptions written = options;
    written.flushNewFile = false;
    const VPdfCarryStatus status = writer.WriteToFile(target.Data(), written, &report);
    if (statusOut) *statusOut = status;
    if (status == VPdfCarryStatus::kWriteFailed)
        return ErrorJson(VString::Format(writeFailedFormat, target.Data()));
    if (status != VPdfCarryStatus::kOk) return ErrorJson(CarryFailureMessage(status));
    if (sizeOut) *sizeOut = report.bytes;
    return VString();
}

VByteBuffer ShownTextOverlay(const float box[4], int32_t rotate, double x, double baselineFromTop,
                             const VString& showing, const char* font, float size, uint32_t color,
                             const char* graphicsState) {
    // The page as shown is its box turned clockwise by /Rotate: a point of it, measured from the
    // shown top-left corner, is found in the box's own space, and the text turns the other way
    // so that it reads across the shown page.
    const double w = box[2] - box[0], h = box[3] - box[1];
    double ux, uy;
    switch (rotate) {
    // After a clockwise quarter turn the box's lower-left corner is shown at the top left: moving
    // down the shown page raises x, moving right raises y. With the box at 0,0, x = 10 and a
    // baseline 20 from the top give the point (20, 10).
    case 90:
        ux = box[0] + baselineFromTop;
        uy = box[1] + x;
        break;
    case 180:
        ux = box[2] - x;
        uy = box[1] + baselineFromTop;
        break;
    case 270:
        ux = box[2] - baselineFromTop;
        uy = box[3] - x;
        break;
    default:
        ux = box[0] + x;
        uy = box[3] - baselineFromTop;
        break;
    }
    (void)w;
    (void)h;
    // The angle comes from rotate itself while the switch knows only fixed cases, so rotate must
    // already be 0, 90, 180 or 270 for position and direction to agree.
    const double angle = double(rotate) * 3.14159265358979323846 / 180.0;
    const double c = std::cos(angle), s = std::sin(angle);
    const VString state = graphicsState != nullptr ? VString::Format("/%s gs ", graphicsState) : VString();
    // The colour is packed with red in the top byte; 0xFF800000 gives 1, 0.502, 0. The lowest byte
    // is ignored, so opacity has to come through graphicsState.
    const double r = double((color >> 24) & 255) / 255, g = double((color >> 16) & 255) / 255,
                 b = double((color >> 8) & 255) / 255;
    // With a font, showing is just the operand of Tj. Without one it must bring its own Tf and
    // showing operators and end in white space, because ET follows it directly.
    const VString content =
        font != nullptr
            ? VString::Format(
                  "q %s%.4f %.4f %.4f rg BT /%s %.2f Tf %.5f %.5f %.5f %.5f %.3f %.3f Tm %s Tj ET Q\n",
                  state.Data(), r, g, b, font, double(size), c, s, -s, c, ux, uy, showing.Data())
            : VString::Format("q %s%.4f %.4f %.4f rg BT %.5f %.5f %.5f %.5f %.3f %.3f Tm %sET Q\n",
                              state.Data(), r, g, b, c, s, -s, c, ux, uy, showing.Data());
    return VByteBuffer::FromBytes(content.Data(), uint32_t(content.Length()));
}

// Fills m so that a shown point (x, y), with y upwards, maps to (x*m[0] + y*m[2] + m[4], x*m[1] +
// y*m[3] + m[5]).
void ShownToUserMatrix(const float box[4], int32_t rotate, double m[6]) {
    // The same turn as ShownTextOverlay's, measured from the shown lower-left corner.
    static const double kTurns[4][4] = {{1, 0, 0, 1}, {0, 1, -1, 0}, {-1, 0, 0, -1}, {0, -1, 1, 0}};
    const int32_t k = rotate == 90 ? 1 : rotate == 180 ? 2 : rotate == 270 ? 3 : 0;
    for (int32_t i = 0; i < 4; ++i) m[i] = kTurns[k][i];
    // The box corner that appears at the shown lower left, in the order of kTurns; for 90 it is
    // the box's lower-right corner.
    const double origins[4][2] = {{box[0], box[1]}, {box[2], box[1]}, {box[2], box[3]}, {box[0], box[3]}};
    m[4] = origins[k][0];
    m[5] = origins[k][1];
}

// For a box 0,0,600,800 turned by 90, the shown height is 600. A rect at 10,20 sized 30 by 40 has
// x 10 and 40, and flipped y 580 and 540, which map to the user box 20,10 to 60,40.
VPdfRedactBox ShownBoxToUser(const float box[4], int32_t rotate, const VPdfRect& rect) {
    double m[6], width = 0, height = 0;
    ShownToUserMatrix(box, rotate, m);
    ShownSize(box, rotate, &width, &height);
    const double xs[2] = {rect.x, rect.x + rect.width};
    const double ys[2] = {height - rect.y, height - (rect.y + rect.height)};
    // A turn changes which corner is lowest, so the box starts inverted and grows over all four
    // mapped corners.
    VPdfRedactBox b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (double x : xs) {
        for (double y : ys) {
            const float ux = float(x * m[0] + y * m[2] + m[4]), uy = float(x * m[1] + y * m[3] + m[5]);
            b.x0 = std::min(b.x0, ux);
            b.y0 = std::min(b.y0, uy);
            b.x1 = std::max(b.x1, ux);
            b.y1 = std::max(b.y1, uy);
        }
    }
    return b;
}

void ShownSize(const float box[4], int32_t rotate, double* width, double* height) {
    const bool turned = rotate == 90 || rotate == 270;
    *width = turned ? box[3] - box[1] : box[2] - box[0];
    *height = turned ? box[2] - box[0] : box[3] - box[1];
}

namespace {

bool IsItemSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

}  // namespace

// An empty result means the selection is acceptable; otherwise it is the refusal to show.
VString PageRangeRefusal(const VString& text, int32_t pageCount, bool allowReversed) {
    if (text.IsEmpty() || text == "all" || text == "*") return VString();
    const char* p = text.Data();
    const char* const end = p + text.Length();
    auto refuse = [&](const char* why) {
        return VString::Format("页码范围 \"%s\" %s（文档共 %d 页）", text.Data(), why, pageCount);
    };
    bool any = false;
    while (p < end) {
        while (p < end && IsItemSeparator(*p)) ++p;
        if (p == end) break;
        // One item: "n", "a-b", "-b" or "a-", blanks allowed around the dash.
        int64_t first = -1, last = -1;
        // Leaves value at -1 and returns false when no digit is next.
        auto number = [&](int64_t& value) {
            if (p == end || *p < '0' || *p > '9') return false;
            value = 0;
            // Digits past the page count are consumed but no longer added, so a long number cannot
            // overflow. With 50 pages, "99999" stops growing at 99 and is still refused as out of
            // range.
            for (; p < end && *p >= '0' && *p <= '9'; ++p)
                if (value <= pageCount) value = value * 10 + (*p - '0');
            return true;
        };
        const bool hasFirst = number(first);
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        bool dash = false;
        if (p < end && *p == '-') {
            dash = true;
            ++p;
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
        }
        const bool hasLast = dash && number(last);
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        // Items end at a comma or a semicolon: "1 2" is no selection.
        if (p < end && *p != ',' && *p != ';') return refuse("格式无效，示例: 1-3, 5");
        if (!hasFirst && !hasLast) return refuse("格式无效，示例: 1-3, 5");
        // Only ends that were written are checked; "5-" passes when page 5 exists.
        if ((hasFirst && (first < 1 || first > pageCount)) || (hasLast && (last < 1 || last > pageCount)))
            return refuse("超出文档页数");
        if (!allowReversed && hasFirst && hasLast && first > last) return refuse("起始页大于结束页");
        any = true;
    }
    // Reached with nothing found when the text holds only separators, such as " , ;".
    if (!any) return refuse("未选中任何页");
    return VString();
}

}  // namespace PDFToolbox
