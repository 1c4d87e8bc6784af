// pdfprobe text, images and trace: what the content interpreter made of a file's pages. "text"
// prints the page text (every page, or one 1-based page), "images" one line per placed image,
// "trace" every text run, path and image of one page in drawing-item order, one per line.
#include "tools/pdfprobe/PdfProbe.h"

#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdio>
#include <cstdlib>

namespace pdfprobe {
namespace {

// Prints pages first..last, which is the whole document unless PAGE narrows it to one. The false
// passed to LoadDocument asks for a load without pictures, since only the text is needed.
int RunText(int argc, char** argv) {
    VPdfFile* document = LoadDocument(argv[0], false);
    if (document == nullptr) return 1;
    // Zero-based and inclusive at both ends: three pages give 0..2, and PAGE 2 gives 1..1. With no
    // pages, last is -1, so the loop below is skipped and the command still succeeds.
    int32_t first = 0;
    int32_t last = document->PageCount() - 1;
    if (argc >= 2) {
        first = last = PageArgument(*document, argv[1]);
        if (first < 0) {
            delete document;
            return 1;
        }
    }
    for (int32_t i = first; i <= last; ++i) {
        // Written by length and not as a C string, so a zero byte inside the text does not cut the
        // page short.
        const VString& text = document->pages[i].text;
        (void)WriteAll(stdout, reinterpret_cast<const uint8_t*>(text.Data()), size_t(text.Length()));
        // The form feed ends each page printed, even an empty one, so a reader can count pages by
        // it.
        printf("\n\f");
    }
    delete document;
    return 0;
}

int RunImages(int, char** argv) {
    VPdfFile* document = LoadDocument(argv[0]);
    if (document == nullptr) return 1;
    printf("page\tx\ty\twidth\theight\tpixels\tjpeg\n");
    for (const VPdfPage& page : document->pages) {
        for (const VPdfImage& image : page.images) {
            // The index is zero-based, hence the + 1. The last column is the byte size of the
            // image's JPEG buffer, 0 when that is empty.
            printf("%d\t%.2f\t%.2f\t%.2f\t%.2f\t%dx%d\t%u\n", page.index + 1, double(image.x),
                   double(image.y), double(image.width), double(image.height), image.pixelWidth,
                   image.pixelHeight, image.jpeg.Size());
        }
    }
    delete document;
    return 0;
}

// Lines come grouped by kind: the page's text runs, then its paths, then its images, each group in
// the order of its list. Compare positions within a group only.
int RunTrace(int, char** argv) {
    VPdfFile* document = LoadDocument(argv[0]);
    if (document == nullptr) return 1;
    const int32_t index = PageArgument(*document, argv[1]);
    if (index < 0) {
        delete document;
        return 1;
    }
    // A reference into the document, so the document must stay alive until the last loop is done.
    const VPdfPage& page = document->pages[index];
    for (const VPdfTextRun& run : page.textRuns) {
        // Font name and text are escaped so that a quote or line break in them cannot end the
        // field or split the line.
        printf("text x=%.2f y=%.2f w=%.2f size=%.2f color=%08X font=\"%s\" \"%s\"\n", double(run.x),
               double(run.y), double(run.width), double(run.fontSize), run.color,
               VJsonEscape(run.fontName.Data()).Data(), VJsonEscape(run.text.Data()).Data());
    }
    for (const VPdfPath& path : page.paths) {
        // The letters join up: "SF" is stroked and filled, "S" or "F" one of the two, and nothing
        // is printed for neither.
        printf("path %s%s width=%.2f stroke=%08X fill=%08X segments=%d\n", path.stroke ? "S" : "",
               path.fill ? "F" : "", double(path.lineWidth), path.strokeColor, path.fillColor,
               path.segments.Count());
    }
    for (const VPdfImage& image : page.images) {
        printf("image x=%.2f y=%.2f w=%.2f h=%.2f pixels=%dx%d jpeg=%u\n", double(image.x), double(image.y),
               double(image.width), double(image.height), image.pixelWidth, image.pixelHeight,
               image.jpeg.Size());
    }
    delete document;
    return 0;
}

}  // namespace

// The number is how many arguments the handler needs, FILE being argv[0]. RunTrace reads argv[1]
// without looking at argc, so its row must keep the 2.
const Command kContentCommands[] = {
    {"text", "text FILE [PAGE]", 1, RunText},
    {"images", "images FILE", 1, RunImages},
    {"trace", "trace FILE PAGE", 2, RunTrace},
};
const int kContentCommandCount = int(sizeof(kContentCommands) / sizeof(kContentCommands[0]));

}  // namespace pdfprobe
