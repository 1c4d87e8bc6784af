// Fuzzes what the reader does with a loaded document: every page rendered to SVG (themes and
// rotations in turn) and searched. The SVG must be UTF-8 without the control bytes XML 1.0 forbids,
// and every "<" in it must open one of the renderer's own tags: a "<" from the file's text would
// be markup in the reader's page.
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kTags[] = {"<svg ",
                             "<g>",
                             "<g ",
                             "</g>",
                             "<rect ",
                             "</rect>",
                             "<path ",
                             "<image ",
                             "<text ",
                             "</text>",
                             "<title>",
                             "</title>",
                             "<line ",
                             "</line>",
                             "</svg>",
                             "<defs>",
                             "</defs>",
                             "<use ",
                             "<clipPath ",
                             "</clipPath>",
                             "<tspan ",
                             "</tspan>",
                             "<linearGradient ",
                             "</linearGradient>",
                             "<radialGradient ",
                             "</radialGradient>",
                             "<stop ",
                             "<mask ",
                             "</mask>"};

void CheckSvg(const VString& svg) {
    const char* s = svg.Data();
    const int32_t n = svg.Length();
    if (!VIsValidUtf8(s, uint64_t(n))) abort();
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t c = uint8_t(s[i]);
        if (c < 0x20 && c != '\t') abort();
        if (c != '<') continue;
        bool known = false;
        for (const char* tag : kTags) {
            const int32_t length = int32_t(strlen(tag));
            if (n - i >= length && memcmp(s + i, tag, size_t(length)) == 0) known = true;
        }
        if (!known) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (256u << 10)) return 0;
    VPdfFile document;
    if (!document.LoadFromBuffer(data, int32_t(size), nullptr)) return 0;
    for (int32_t page = 0; page < document.PageCount() && page < 64; ++page) {
        // Every other page as the reader's view, with kept JPEG 2000 pictures decoded for it.
        CheckSvg(document.RenderPageSvg(page, 90 * (page % 5) - 90, page % 5, page % 2 == 0));
    }
    // A keyword from the input itself, so that matches happen.
    char keyword[4] = {char(data[0]), size > 1 ? char(data[size / 2]) : 'a', 0, 0};
    if (keyword[0] == 0) keyword[0] = 'e';
    VPdfSearchHit hits[8];
    (void)document.Search(keyword, false, size % 2 == 0, hits, 8);
    (void)document.Search("e", true, false, hits, 8);
    return 0;
}
