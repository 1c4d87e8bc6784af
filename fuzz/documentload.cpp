// Loading any document file the reader supports, through a temporary file as the reader opens
// one. The first byte picks the file's ending: 0 (and every value from 10 on) leaves the name
// without one, so the format is sniffed from the bytes; 1 to 9 name a format by its ending. A load
// either fails with a message or gives pages of a finite size.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const char* const kEndings[] = {"", ".pdf", ".epub", ".fb2", ".mobi", ".cbz", ".cbt", ".xps", ".md", ".txt"};

// A private folder for the file and the store's data, made once per process.
const std::string& Folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/fuzz-documentload-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) abort();
        PDFStore::Init(VString((std::string(made) + "/data").c_str()));
        return std::string(made);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (size_t(1) << 20)) return 0;
    const size_t pick = data[0] < 10 ? data[0] : 0;
    const std::string path = Folder() + "/document" + kEndings[pick];
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) abort();
    if (fwrite(data + 1, 1, size - 1, out) != size - 1) abort();
    fclose(out);

    VPdfFile pdf;
    VString format, error, used;
    const bool loaded = LoadDocumentAsPdf(VString(path.c_str()), VString(), pdf, &format, &error, &used);
    unlink(path.c_str());
    if (format.IsEmpty() && size > 1) abort();  // every file that was read has a format
    if (!loaded) {
        if (error.IsEmpty() && format.Compare("MD") != 0 && format.Compare("TXT") != 0) abort();
        return 0;
    }
    if (pdf.PageCount() < 1) abort();
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VPdfPage* page = pdf.GetPage(i);
        // A degenerate box may leave a side at 0 (the replies then use 595 x 842); never NaN.
        if (!std::isfinite(page->width) || !std::isfinite(page->height)) abort();
    }
    used.SecureClear();
    return 0;
}
