// The pieces every tool-box operation shares; see PDFToolbox.h.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"

#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <sys/stat.h>

namespace PDFToolbox {

// An input name cannot itself contain '|' or a line feed, since there is no escape for either.
// Entries of paths past the returned count are left as they were.
int32_t SplitInputPaths(const VString& text, VString* paths, int32_t capacity) {
    if (!paths || capacity <= 0) return 0;
    if (capacity > kMaxInputPaths) capacity = kMaxInputPaths;
    const char* bytes = text.Data();
    const int32_t length = text.Length();
    int32_t count = 0;
    int32_t start = 0;
    // The loop runs one step past the last byte so that the end of the text closes the final piece
    // like a separator would: "a.pdf| b.pdf" is cut at 5 and again at 12, giving "a.pdf" and
    // "b.pdf".
    for (int32_t i = 0; i <= length && count < capacity; ++i) {
        if (i < length && bytes[i] != '|' && bytes[i] != '\n') continue;
        VString piece = text.Substr(start, i - start);
        piece.Trim();
        if (!piece.IsEmpty()) paths[count++] = piece;
        start = i + 1;
    }
    return count;
}

namespace {

bool FileIdentity(const VString& path, struct stat* st) {
    // stat follows links, so a link and its target report the same device and inode.
    return !path.IsEmpty() && stat(path.Data(), st) == 0;
}

}  // namespace

bool OutputIsAnInput(const VString& outputPath, const VString* inputs, int32_t count) {
    struct stat written[2];
    int32_t known = 0;
    if (FileIdentity(outputPath, &written[known])) ++known;
    // known moves on only after a success, so a failed first lookup leaves its slot to this one.
    // With neither spelling on disk known stays 0 and the loop below is skipped: a new file cannot
    // be an input.
    if (FileIdentity(VPathNormalize(outputPath), &written[known])) ++known;
    for (int32_t i = 0; known > 0 && inputs && i < count; ++i) {
        struct stat read;
        if (!FileIdentity(inputs[i], &read)) continue;
        for (int32_t k = 0; k < known; ++k)
            if (written[k].st_dev == read.st_dev && written[k].st_ino == read.st_ino) return true;
    }
    return false;
}

VString ErrorJson(const char* message) {
    return VString::Format("{\"ok\":false,\"error\":\"%s\"}", VJsonEscape(message).Data());
}

VString RetypesetReply(const VString& reply, bool retypeset) {
    static constexpr char kOk[] = "{\"ok\":true";
    // sizeof counts the terminating zero, hence the - 1. The prefix stops before the closing
    // brace, so {"ok":true,"n":3} becomes {"ok":true,"retypeset":true,"warning":"...","n":3}, and
    // a bare {"ok":true} stays valid too.
    if (!retypeset || reply.Left(int32_t(sizeof kOk - 1)) != kOk) return reply;
    VString marked(kOk);
    marked.Append(
        VString::Format(",\"retypeset\":true,\"warning\":\"%s\"", VJsonEscape(kRetypesetWarning).Data()));
    marked.Append(reply.SubstrFrom(int32_t(sizeof kOk - 1)));
    return marked;
}

VString LoadFailedWithNameJson(const VString& inputPath, const VString& loaderText) {
    return ErrorJson(
        VString::Format("加载文件失败 (%s): %s", VPathFileName(inputPath).Data(), loaderText.Data()));
}

VString LoaderErrorJson(const VString& loaderText, const char* fallback) {
    return loaderText.IsEmpty() ? ErrorJson(fallback) : ErrorJson(loaderText);
}

VString CutInputRefusalJson(const VPdfFile& input, const VString& inputPath) {
    const VString refusal = CutDocumentRefusal(input);
    // The empty string means "go on", so callers test for emptiness before returning this as their
    // reply.
    if (refusal.IsEmpty()) return refusal;
    return ErrorJson(VString::Format("%s: %s", VPathFileName(inputPath).Data(), refusal.Data()));
}

bool WritePdfAtomically(VPdfFile& pdf, const VString& path, int32_t* sizeOut) {
    // Cleared first, so that every failure path reports 0 bytes.
    if (sizeOut) *sizeOut = 0;
    const VByteBuffer bytes = pdf.Serialize();
    if (bytes.Size() == 0) return false;
    if (!VAtomicWriteBuffer(path, bytes)) return false;
    if (sizeOut) *sizeOut = int32_t(bytes.Size());
    return true;
}

void FinishPage(VPdfPage& page) {
    page.changed = true;
    (void)page.BuildTextAndContentBox();
}

void ShownPageSize(const VPdfPage& page, float* width, float* height) {
    // Only these exact values swap the sides: 595 x 842 at 90 gives 842 x 595, while -90 or 450
    // would count as unturned.
    const bool turned = page.rotation == 90 || page.rotation == 270;
    *width = turned ? page.height : page.width;
    *height = turned ? page.width : page.height;
}

}  // namespace PDFToolbox
