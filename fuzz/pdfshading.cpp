// Fuzzes the shading reader: the input is a shading object (dictionary text, then for the meshes
// "stream" and the stream's bytes), placed in a one-page document that draws it with "sh", as a
// pattern fill of a circle and clipped; the page is loaded, drawn and written as SVG. A painted
// shading keeps the shape it promises.
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (64u << 10)) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string object;
    const size_t split = input.find("stream");
    if (split == std::string::npos) {
        object = input;
    } else {
        const std::string dictionary = input.substr(0, split), bytes = input.substr(split + 6);
        object = "<< /Length " + std::to_string(bytes.size()) + " " + dictionary + " >>\nstream\n" + bytes +
                 "\nendstream";
    }
    const std::string content =
        "q 10 10 80 60 re W n /Sh sh Q /Pattern cs /P scn 50 40 m 50 62 32 80 10 80 c "
        "-12 80 -30 62 -30 40 c h f";
    std::string pdf = "%PDF-1.7\n";
    std::string xref;
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 80] /Contents 4 0 R /Resources << /Shading << /Sh 5 "
        "0 R "
        ">> /Pattern << /P 6 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        object,
        "<< /PatternType 2 /Shading 5 0 R /Matrix [0.5 0 0 0.5 10 5] >>",
    };
    for (size_t i = 0; i < 6; ++i) {
        char line[32];
        snprintf(line, sizeof line, "%010zu 00000 n \n", pdf.size());
        xref += line;
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t at = pdf.size();
    pdf += "xref\n0 7\n0000000000 65535 f \n" + xref + "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" +
           std::to_string(at) + "\n%%EOF\n";
    VPdfFile document;
    if (!document.LoadFromBuffer(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()), nullptr))
        return 0;
    const VPdfPage* page = document.GetPage(0);
    if (page == nullptr) return 0;
    for (const VPdfPath& path : page->paths) {
        if (path.fillPixels.IsEmpty()) continue;
        if (path.fillPixelWidth < 1 || path.fillPixelHeight < 1 ||
            int64_t(path.fillPixels.Size()) != int64_t(path.fillPixelWidth) * path.fillPixelHeight * 4)
            abort();
    }
    VByteBuffer pixels;
    (void)document.RenderPageRgba(0, 50, 40, 0, 0, pixels);
    (void)document.RenderPageSvg(0, 0, 0);
    return 0;
}
