// The page the web view loads: the carried HTML with the shared script inlined and the logo as a
// data URI, so that loading it needs no file or network access.
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Apps/OVPDF/shell/PDFPageAssets.h"

#include "Base/Buffer/VByteBuffer.h"

#include <cstring>

namespace {

// Replaces every occurrence of needle (exact bytes) in text by replacement, scanning left to
// right and continuing after each inserted text.
VString ReplaceAll(const VString& text, const char* needle, const VString& replacement) {
    const int32_t needleLength = int32_t(std::strlen(needle));
    VString out;
    int32_t from = 0;
    for (;;) {
        const int64_t at = VFindBytes(text.Data() + from, text.Length() - from, needle, needleLength);
        if (at < 0) break;
        out.AppendBytes(text.Data() + from, int32_t(at));
        out.Append(replacement);
        from += int32_t(at) + needleLength;
    }
    if (from == 0) return text;
    out.AppendBytes(text.Data() + from, text.Length() - from);
    return out;
}

}  // namespace

VString PDFBridge::AssemblePage(const VString& html, const VString& script, const VByteBuffer& logo) {
    VString page = html;
    // A "</script" inside the inlined script, in any letter case, would end the element early:
    // its first two characters become "<\/", which means the same inside string literals.
    VString body;
    int32_t from = 0;
    for (int32_t at = script.FindNoCase("</script"); at >= 0; at = script.FindNoCase("</script", at + 2)) {
        body.AppendBytes(script.Data() + from, at - from);
        body.AppendCStr("<\\/");
        from = at + 2;
    }
    body.AppendBytes(script.Data() + from, script.Length() - from);
    VString block = "<script>\n";
    block.Append(body);
    block.AppendCStr("\n</script>");
    if (!page.IsEmpty()) page = ReplaceAll(page, "<script src=\"shared/ov-common.js\"></script>", block);

    const VString base64 = logo.ToBase64();
    if (!base64.IsEmpty()) {
        VString href = "href=\"data:image/png;base64,";
        href.Append(base64);
        href.AppendChar('"');
        page = ReplaceAll(page, "href=\"logo.png\"", href);
        VString src = "src=\"data:image/png;base64,";
        src.Append(base64);
        src.AppendChar('"');
        page = ReplaceAll(page, "src=\"logo.png\"", src);
    }
    return page;
}

VString PDFBridge::AssemblePageHtml() {
    const VString html(reinterpret_cast<const char*>(kOVPageHtml), int32_t(kOVPageHtmlSize));
    const VString script(reinterpret_cast<const char*>(kOVCommonScript), int32_t(kOVCommonScriptSize));
    const VByteBuffer logo = VByteBuffer::FromBytes(kOVLogoPng, kOVLogoPngSize);
    return AssemblePage(html, script, logo);
}
