// pdfprobe png: renders one page through the raster renderer and writes it as PNG, to OUT when
// given, else to standard output. THEME is 0 normal, 1 night, 2 sepia, 3 green; ROTATE is extra
// clockwise degrees on top of the page's own rotation; WIDTH and HEIGHT are those of the final
// (rotated) image.
#include "tools/pdfprobe/PdfProbe.h"

#include "Base/File/VAtomicWriteFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pdfprobe {
namespace {

// A decimal integer argument, or false after a message.
bool IntegerArgument(const char* what, const char* text, int32_t* value) {
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != 0 || v < -2147483647L || v > 2147483647L) {
        fprintf(stderr, "pdfprobe: %s is not an integer: %s\n", what, text);
        return false;
    }
    *value = int32_t(v);
    return true;
}

int RunPng(int argc, char** argv) {
    int32_t page = 0, width = 0, height = 0, theme = 0, rotate = 0;
    const char* output = nullptr;
    if (!IntegerArgument("PAGE", argv[1], &page) || !IntegerArgument("WIDTH", argv[2], &width) ||
        !IntegerArgument("HEIGHT", argv[3], &height))
        return 2;
    for (int i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "--theme") == 0 && i + 1 < argc) {
            if (!IntegerArgument("THEME", argv[++i], &theme)) return 2;
        } else if (strcmp(argv[i], "--rotate") == 0 && i + 1 < argc) {
            if (!IntegerArgument("ROTATE", argv[++i], &rotate)) return 2;
        } else if (output == nullptr && argv[i][0] != '-') {
            output = argv[i];
        } else {
            fprintf(stderr, "pdfprobe: unexpected argument %s\n", argv[i]);
            return 2;
        }
    }
    const VByteBuffer file = ReadInput(argv[0]);
    if (file.IsEmpty()) return 1;
    VPdfFile* document = new VPdfFile();
    if (document == nullptr) return 1;
    int status = 1;
    VByteBuffer png;
    // The document shares the file's bytes (a large scan is held once, not twice), and only the
    // page drawn has its content imported.
    if (!document->LoadPageFirst(file, "", page - 1)) {
        fprintf(stderr, "pdfprobe: %s did not load\n", argv[0]);
    } else if (page < 1 || page > document->PageCount()) {
        fprintf(stderr, "pdfprobe: page %d is not in 1 .. %d\n", page, document->PageCount());
    } else if (!document->EnsurePage(page - 1) ||
               !document->RenderPagePng(page - 1, width, height, rotate, theme, png)) {
        fprintf(stderr, "pdfprobe: cannot render page %d at %d x %d (sizes are 1 .. 8192)\n", page, width,
                height);
    } else if (output != nullptr) {
        status = VAtomicWriteFile(output, png.Data(), png.Size(), false) ? 0 : 1;
        if (status) fprintf(stderr, "pdfprobe: cannot write %s\n", output);
    } else {
        status = WriteAll(stdout, png.Data(), png.Size()) && fflush(stdout) == 0 ? 0 : 1;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker expects every block back.
    delete document;
#else
    // The process ends here: its memory goes back as a whole rather than a large document's model
    // block by block.
    (void)document;
#endif
    return status;
}

}  // namespace

const Command kRenderCommands[] = {
    {"png", "png FILE PAGE WIDTH HEIGHT [OUT] [--theme T] [--rotate R]   (PNG to OUT, else stdout)", 4,
     RunPng},
};
const int kRenderCommandCount = int(sizeof(kRenderCommands) / sizeof(kRenderCommands[0]));

}  // namespace pdfprobe
