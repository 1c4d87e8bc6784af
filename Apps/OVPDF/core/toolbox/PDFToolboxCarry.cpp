// Carrying pages over with the engine's carrying writer, and the checks of page selections; see
// PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "File/Document/VPdfFile/VPdfFile.h"

namespace PDFToolbox {

CarryInput::Outcome CarryInput::Open(const VString& path, const VString& password, VString* errorText) {
    VFile file;
    if (!file.OpenRead(path.Data())) return kUseModel;  // the model's load names the fault
    const int64_t size = file.Size();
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
        source.~VPdfCarrySource();
        new (&source) VPdfCarrySource();
        status = source.Open(bytes_.Data(), int32_t(size), used.Data());
        used.SecureClear();
    }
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

VString WriteCarried(VPdfCarryWriter& writer, const VString& target, const VPdfCarryOptions& options,
                     int64_t* sizeOut, const char* writeFailedFormat) {
    if (sizeOut) *sizeOut = 0;
    VPdfCarryReport report;
    const VPdfCarryStatus status = writer.WriteToFile(target.Data(), options, &report);
    if (status == VPdfCarryStatus::kWriteFailed)
        return ErrorJson(VString::Format(writeFailedFormat, target.Data()));
    if (status != VPdfCarryStatus::kOk) return ErrorJson(CarryFailureMessage(status));
    if (sizeOut) *sizeOut = report.bytes;
    return VString();
}

namespace {

bool IsItemSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

}  // namespace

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
        auto number = [&](int64_t& value) {
            if (p == end || *p < '0' || *p > '9') return false;
            value = 0;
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
        if ((hasFirst && (first < 1 || first > pageCount)) || (hasLast && (last < 1 || last > pageCount)))
            return refuse("超出文档页数");
        if (!allowReversed && hasFirst && hasLast && first > last) return refuse("起始页大于结束页");
        any = true;
    }
    if (!any) return refuse("未选中任何页");
    return VString();
}

}  // namespace PDFToolbox
