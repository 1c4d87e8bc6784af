// pdfprobe svg and search: what the reader shows and finds. "svg" writes one page as the SVG
// renderer draws it; "search" prints the total number of matches, then one line per match: page
// (1-based), byte offset and length in the page's search text, the hit rectangle and the snippet
// (tabs and line ends in it shown as spaces).
#include "tools/pdfprobe/PdfProbe.h"

#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pdfprobe {
namespace {

// An integer option value, or false after a message.
bool IntegerOption(const char* name, const char* text, int32_t* out) {
    char* end = nullptr;
    const long value = text != nullptr ? strtol(text, &end, 10) : 0;
    if (text == nullptr || end == text || *end != 0 || value < -100000 || value > 100000) {
        fprintf(stderr, "pdfprobe: %s needs a whole number\n", name);
        return false;
    }
    *out = int32_t(value);
    return true;
}

int RunSvg(int argc, char** argv) {
    int32_t theme = 0;
    int32_t rotation = 0;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--theme") == 0) {
            if (!IntegerOption("--theme", i + 1 < argc ? argv[++i] : nullptr, &theme)) return 2;
        } else if (strcmp(argv[i], "--rotate") == 0) {
            if (!IntegerOption("--rotate", i + 1 < argc ? argv[++i] : nullptr, &rotation)) return 2;
        } else {
            fprintf(stderr, "pdfprobe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    VPdfFile* document = LoadDocument(argv[0]);
    if (document == nullptr) return 1;
    const int32_t index = PageArgument(*document, argv[1]);
    int result = 1;
    if (index >= 0) {
        const VString svg = document->RenderPageSvg(index, rotation, theme);
        result = WriteAll(stdout, reinterpret_cast<const uint8_t*>(svg.Data()), size_t(svg.Length())) ? 0 : 1;
    }
    delete document;
    return result;
}

int RunSearch(int argc, char** argv) {
    bool matchCase = false;
    bool wholeWord = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--case") == 0) {
            matchCase = true;
        } else if (strcmp(argv[i], "--word") == 0) {
            wholeWord = true;
        } else {
            fprintf(stderr, "pdfprobe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    VPdfFile* document = LoadDocument(argv[0], false);
    if (document == nullptr) return 1;
    const int32_t total = document->Search(argv[1], matchCase, wholeWord, nullptr, 0);
    VPdfSearchHit* hits = total > 0 ? new (std::nothrow) VPdfSearchHit[size_t(total)] : nullptr;
    if (total > 0 && hits == nullptr) {
        fprintf(stderr, "pdfprobe: out of memory\n");
        delete document;
        return 1;
    }
    const int32_t again = document->Search(argv[1], matchCase, wholeWord, hits, total);
    printf("%d\n", again);
    for (int32_t i = 0; i < total && i < again; ++i) {
        const VPdfSearchHit& h = hits[i];
        VString snippet = h.snippet;
        for (int32_t k = 0; k < snippet.Length(); ++k) {
            const char c = snippet.Data()[k];
            if (c == '\t' || c == '\n' || c == '\r') snippet.SetAt(k, ' ');
        }
        printf("%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f\t%s\n", h.pageIndex + 1, h.offset, h.length, double(h.x),
               double(h.y), double(h.width), double(h.height), snippet.Data());
    }
    delete[] hits;
    delete document;
    return 0;
}

}  // namespace

const Command kSvgSearchCommands[] = {
    {"svg", "svg FILE PAGE [--theme T] [--rotate R]", 2, RunSvg},
    {"search", "search FILE TEXT [--case] [--word]", 2, RunSearch},
};
const int kSvgSearchCommandCount = int(sizeof(kSvgSearchCommands) / sizeof(kSvgSearchCommands[0]));

}  // namespace pdfprobe
