// The tool box's request reading over arbitrary bytes: the dispatcher's argument keys and input
// list (merge without an output path refuses before touching any file, so nothing is read or
// written), the list splitter itself, and the document-format sniffing of file bytes. Every reply
// must be one JSON object with a boolean "ok"; every kept list piece non-empty and trimmed.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Data/Serialize/VJson.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void CheckReply(const VString& reply) {
    VJsonDocument document;
    if (document.Parse(reply.Data()) != 0 || VJsonValue::Type(document.Root()) != VJsonValue::kObject)
        std::abort();
    const int32_t ok = VJsonValue::Type(VJsonValue::Find(document.Root(), "ok"));
    if (ok != VJsonValue::kTrue && ok != VJsonValue::kFalse) std::abort();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const VString text = VString::FromBytes(data, int32_t(size));
    CheckReply(PDFBridge::RunToolboxOperation(VString("merge"), text, VString()));

    VString paths[PDFToolbox::kMaxInputPaths];
    const int32_t count = PDFToolbox::SplitInputPaths(text, paths, PDFToolbox::kMaxInputPaths);
    if (count < 0 || count > PDFToolbox::kMaxInputPaths) std::abort();
    for (int32_t i = 0; i < count; ++i) {
        const VString& p = paths[i];
        if (p.IsEmpty() || IsBlank(p.CharAt(0))) std::abort();
        // Trimming follows C-string rules: the right end is trimmed only when no NUL lies inside.
        if (strlen(p.Data()) == size_t(p.Length()) && IsBlank(p.CharAt(p.Length() - 1))) std::abort();
        if (p.FindChar('|') >= 0 || p.FindChar('\n') >= 0) std::abort();
    }

    const VString format = DetectDocumentFormat(VString("input.bin"), data, int64_t(size));
    if (!(format == "PDF" || format == "EPUB" || format == "MOBI")) std::abort();
    return 0;
}
