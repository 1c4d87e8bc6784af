// Document comparison: text lines and rendered pixels of two documents, page by page; see
// PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Data/Serialize/VJson.h"
#include "File/Image/VPngFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>
#include <cstdlib>

namespace PDFToolbox {

namespace {

constexpr int32_t kDiffPixels = kDiffRenderWidth * kDiffRenderHeight;
constexpr uint32_t kDiffRenderBytes = uint32_t(kDiffPixels) * 4;
// A pixel whose colour channels differ by 37 or more in sum counts as changed; smaller differences
// are anti-aliasing and rounding between two renderings.
constexpr int32_t kPixelThreshold = 37;
constexpr float kListedVisualDiff = 0.05f;  // percent of changed pixels that lists a page
constexpr uint8_t kChangedRed = 239, kChangedGreen = 68, kChangedBlue = 68;
constexpr int32_t kPngColourTypeRgba = 6;

// The text lines of one compared page: removed lines of A and added lines of B, in order.
struct LineChanges {
    VString lines[2][kDiffMaxLines];  // [0] removed, [1] added
    int32_t count[2] = {0, 0};
};

// Matches the lines of A against those of B: each line of A takes the first unused equal line of
// B; lines of A without a partner are removed, unused lines of B added.
void MatchLines(const VString& textA, const VString& textB, LineChanges& changes) {
    VString linesA[kDiffMaxLines], linesB[kDiffMaxLines];
    const int32_t countA = SplitLines(textA, linesA, kDiffMaxLines);
    const int32_t countB = SplitLines(textB, linesB, kDiffMaxLines);
    bool used[kDiffMaxLines] = {};
    changes.count[0] = changes.count[1] = 0;
    for (int32_t a = 0; a < countA; ++a) {
        int32_t partner = -1;
        for (int32_t b = 0; b < countB && partner < 0; ++b)
            if (!used[b] && linesA[a] == linesB[b]) partner = b;
        if (partner >= 0) used[partner] = true;
        else changes.lines[0][changes.count[0]++] = linesA[a];
    }
    for (int32_t b = 0; b < countB; ++b)
        if (!used[b]) changes.lines[1][changes.count[1]++] = linesB[b];
}

// The pixels of both renderings compared: B faded half-way to white where they agree, red where
// they differ. The number of changed pixels.
int32_t BuildDifference(const VByteBuffer& a, const VByteBuffer& b, uint8_t* out) {
    const uint8_t* pa = a.Data();
    const uint8_t* pb = b.Data();
    int32_t changed = 0;
    for (int32_t i = 0; i < kDiffPixels; ++i, pa += 4, pb += 4, out += 4) {
        const int32_t d = std::abs(pa[0] - pb[0]) + std::abs(pa[1] - pb[1]) + std::abs(pa[2] - pb[2]);
        if (d < kPixelThreshold) {
            for (int32_t c = 0; c < 3; ++c) out[c] = uint8_t((pb[c] + 255) / 2);
        } else {
            out[0] = kChangedRed;
            out[1] = kChangedGreen;
            out[2] = kChangedBlue;
            ++changed;
        }
        out[3] = 255;
    }
    return changed;
}

// "data:image/png;base64,..." of the difference image; empty when it cannot be encoded.
VString PreviewUri(const VByteBuffer& pixels) {
    VPngFile png;
    if (!png.SetPixels(uint32_t(kDiffRenderWidth), uint32_t(kDiffRenderHeight), kPngColourTypeRgba, 8,
                       pixels))
        return VString();
    const VByteBuffer encoded = png.Serialize();
    if (encoded.IsEmpty()) return VString();
    VString uri("data:image/png;base64,");
    uri.Append(encoded.ToBase64());
    return uri;
}

// The lines as a JSON array of strings.
void AppendLineArray(VString& json, const VString* lines, int32_t count) {
    json.AppendChar('[');
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) json.AppendChar(',');
        json.AppendChar('"');
        json.Append(VJsonEscape(lines[i].Data()));
        json.AppendChar('"');
    }
    json.AppendChar(']');
}

bool RenderForDiff(const VPdfFile& pdf, int32_t page, VByteBuffer& pixels) {
    return page < pdf.PageCount() &&
           pdf.RenderPageRgba(page, kDiffRenderWidth, kDiffRenderHeight, 0, kVPdfThemeNormal, pixels) &&
           pixels.Size() >= kDiffRenderBytes;
}

}  // namespace

int32_t SplitLines(const VString& text, VString* lines, int32_t capacity) {
    if (text.IsEmpty() || !lines || capacity < 1) return 0;
    const char* s = text.Data();
    const int32_t length = text.Length();
    int32_t count = 0, start = 0;
    for (int32_t i = 0; i <= length && count < capacity; ++i) {
        if (i < length && s[i] != '\n') continue;
        // Trimming drops a carriage return before the line feed along with the other white space.
        VString piece = text.Substr(start, i - start);
        piece.Trim();
        if (!piece.IsEmpty()) lines[count++] = piece;
        start = i + 1;
    }
    return count;
}

VString CompareDocumentsJson(const VString& pathA, const VString& pathB, const VString& passwordA,
                             const VString& passwordB) {
    if (pathA.IsEmpty() || pathB.IsEmpty()) return ErrorJson("请同时选择基准版本(A)和对比版本(B)两份文档");
    VPdfFile a, b;
    if (!LoadDocumentAsPdf(pathA, passwordA, a, nullptr, nullptr, nullptr))
        return ErrorJson("无法加载文档 A");
    if (!LoadDocumentAsPdf(pathB, passwordB, b, nullptr, nullptr, nullptr))
        return ErrorJson("无法加载文档 B");

    const int32_t pages = std::min(std::max(a.PageCount(), b.PageCount()), kDiffMaxPages);
    LineChanges changes;
    VByteBuffer renderA, renderB;
    VByteBuffer difference = VByteBuffer::Zeroed(kDiffRenderBytes);
    if (difference.IsEmpty()) return ErrorJson("内存不足");
    int32_t listed = 0, totalAdded = 0, totalRemoved = 0;
    VString entries;
    for (int32_t p = 0; p < pages; ++p) {
        MatchLines(a.GetPageText(p), b.GetPageText(p), changes);
        totalRemoved += changes.count[0];
        totalAdded += changes.count[1];

        const bool renderedA = RenderForDiff(a, p, renderA);
        const bool renderedB = RenderForDiff(b, p, renderB);
        float visual = 0;
        int32_t changedPixels = 0;
        const bool compared = renderedA && renderedB;
        if (compared) {
            changedPixels = BuildDifference(renderA, renderB, difference.MutableData());
            visual = float(changedPixels) * 100.0f / float(kDiffPixels);
        } else if (renderedA != renderedB) {
            visual = 100.0f;
        }
        const bool hasLines = changes.count[0] > 0 || changes.count[1] > 0;
        if (!hasLines && !(visual > kListedVisualDiff)) continue;

        // Only listed pages show their preview, so an unlisted page's image is never encoded.
        VString preview;
        if (compared && listed < kDiffMaxPreviews && (changedPixels > 0 || hasLines))
            preview = PreviewUri(difference);
        if (listed > 0) entries.AppendChar(',');
        entries.Append(
            VString::Format("{\"page\":%d,\"visual_diff_pct\":%.2f,\"added\":", p + 1, double(visual)));
        AppendLineArray(entries, changes.lines[1], changes.count[1]);
        entries.Append(",\"removed\":");
        AppendLineArray(entries, changes.lines[0], changes.count[0]);
        entries.Append(",\"diff_preview\":\"");
        entries.Append(preview);
        entries.Append("\"}");
        ++listed;
    }
    VString reply = VString::Format("{\"ok\":true,\"pages_a\":%d,\"pages_b\":%d,\"diff_pages\":%d,\"total_"
                                    "added\":%d,\"total_removed\":%d,"
                                    "\"page_diffs\":[",
                                    a.PageCount(), b.PageCount(), listed, totalAdded, totalRemoved);
    reply.Append(entries);
    reply.Append("]}");
    return reply;
}

}  // namespace PDFToolbox
