// A page of shadings, as the pgf manual's shading chapter draws them (axial and radial shadings
// with stitched functions, a function-based one, a Coons patch mesh, shading patterns filling
// circles, shadings inside scaled forms), loaded and drawn at 1200 pixels wide: ours against
// `pdftoppm -scale-to-x 1200 -scale-to-y -1` and `mutool draw -w 1200`, each run as a child process
// on the same file in the same run (they open it each time; so do we). The page is made here and
// written to a private temporary folder. Also the shading chapter's page 777 of the pgf manual
// itself (texlive-pictures-doc), drawn from the loaded document. Counter: pages per second; the
// issue's figure is under 0.5 s a page.
#include "File/Document/VPdfFile/VPdfFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The result starts with the object number itself, so the size of the file text just before
// appending it is the offset the cross-reference table needs.
std::string Object(int32_t number, const std::string& body) {
    return std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
}

// /Length counts the data bytes alone: the newline put before endstream is outside it. The size
// comes from the std::string, so data holding zero bytes, such as the mesh, is measured in full.
std::string StreamBody(const std::string& dict, const std::string& data) {
    return "<< /Length " + std::to_string(data.size()) + " " + dict + " >>\nstream\n" + data + "\nendstream";
}

// 16-bit coordinates over the page and 8-bit RGB for the patch mesh.
void Put16(std::string& s, double v, double range) {
    // Scales v from 0..range to 0..65535 and rounds to nearest: 306 of 612 gives 32768, written as
    // the bytes 80 00. v must lie within 0..range, since a larger value loses its high bits and a
    // negative one has no defined conversion. The high byte goes first, as PDF reads mesh data.
    const uint32_t q = uint32_t(v / range * 65535 + 0.5);
    s += char(q >> 8);
    s += char(q & 0xFF);
}

// Builds the whole one-page file in memory: first the mesh data and the page content, then the
// numbered objects, and last the cross-reference table, whose offsets are known only once the
// objects are laid out.
std::string ShadingPage() {
    // Two linear pieces joined at 0.5, each re-encoded to 0..1. An input of 0.25 becomes 0.5 in
    // the first piece and gives (0.5, 0.75, 0). Both pieces have the same colour at the joint, so
    // there is no jump.
    const std::string stitched =
        "<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] /Functions [ "
        "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0.5 0] /N 1 >> "
        "<< /FunctionType 2 /Domain [0 1] /C0 [0 0.5 0] /C1 [0 0 0.4] /N 1 >> ] >>";
    const std::string redBlue = "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";
    std::string mesh;
    const double points[12][2] = {{20, 20},   {10, 60},   {30, 100}, {20, 140}, {70, 150}, {130, 130},
                                  {180, 140}, {190, 100}, {170, 60}, {180, 20}, {130, 5},  {70, 30}};
    // Each patch takes 61 bytes: a flag, 12 points of 4 bytes and four RGB corner colours. Patches
    // shift by (40, 30), so the largest coordinates are 310 and 240, well inside the ranges given
    // to Put16.
    for (int32_t patch = 0; patch < 4; ++patch) {
        // Flag 0 starts a patch of its own, which is why all 12 points and all four colours follow
        // every time.
        mesh += char(0);
        for (const auto& p : points) {
            // The ranges 612 and 792 must match the /Decode array of the mesh object, or the
            // patches come out scaled.
            Put16(mesh, p[0] + 40 * patch, 612);
            Put16(mesh, p[1] + 30 * patch, 792);
        }
        // The explicit length is needed: the literal holds zero bytes, and without it the string
        // would stop at the first one.
        mesh += std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00", 12);
    }
    std::string content;
    for (int32_t row = 0; row < 4; ++row)
        for (int32_t column = 0; column < 3; ++column) {
            const int32_t x = 30 + column * 190, y = 30 + row * 185;
            const std::string at = std::to_string(x) + " " + std::to_string(y);
            // Twelve cells over six cases draw each kind twice: rows 0 and 2 take cases 0 to 2,
            // rows 1 and 3 the rest. The last cell starts at (410, 585), so its 170 by 165 area
            // still fits the page.
            switch ((row * 3 + column) % 6) {
            // The clip is set before cm, so it is in page coordinates, while the shading's own
            // coordinates start at the cell's corner. The q and Q pair keeps both from reaching
            // the next cell.
            case 0: content += "q " + at + " 170 165 re W n 1 0 0 1 " + at + " cm /Ax sh Q "; break;
            case 1: content += "q " + at + " 170 165 re W n 1 0 0 1 " + at + " cm /Ra sh Q "; break;
            case 2: content += "q 1 0 0 1 " + at + " cm 0 0 170 165 re W n /Fb sh Q "; break;
            case 3: content += "q 0.8 0 0 0.8 " + at + " cm /F Do Q "; break;
            // No cm here: the pattern's axis runs across the whole page, so the two filled shapes
            // show different parts of one gradient.
            case 4:
                content += "q /Pattern cs /P scn " + std::to_string(x + 85) + " " + std::to_string(y + 82) +
                           " m " + std::to_string(x + 170) + " " + std::to_string(y + 82) + " " +
                           std::to_string(x + 85) + " " + std::to_string(y + 165) + " " + std::to_string(x) +
                           " " + std::to_string(y + 82) + " c " + std::to_string(x + 85) + " " +
                           std::to_string(y) + " l h f Q ";
                break;
            // The mesh is in page-sized coordinates, so it is drawn at a quarter: its reach of 310
            // by 240 becomes about 78 by 60.
            default: content += "q 1 0 0 1 " + at + " cm 0.25 0 0 0.25 0 0 cm /Me sh Q "; break;
            }
        }
    std::string pdf = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    // An object's number is its position here, counted from 1, and the references inside the
    // bodies rely on it. Inserting or moving an entry means renumbering them, for example 9 0 R
    // for the mesh and 8 0 R for the function.
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Shading << /Ax "
        "5 0 "
        "R /Ra 6 0 R /Fb 7 0 R /Me 9 0 R >> /XObject << /F 10 0 R >> /Pattern << /P 11 0 R >> >> >>",
        StreamBody("", content),
        "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 170 165] /Extend [true true] /Function " +
            stitched + " >>",
        "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [60 100 5 85 82 90] /Extend [true true] "
        "/Function " +
            stitched + " >>",
        "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [170 0 0 165 0 0] /Function 8 0 "
        "R >>",
        StreamBody("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1]",
                   "{ 2 copy mul 3 1 roll exch 360 mul sin 0.5 mul 0.5 add exch }"),
        StreamBody(
            "/ShadingType 6 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 /BitsPerComponent 8 /BitsPerFlag 8 "
            "/Decode [0 612 0 792 0 1 0 1 0 1]",
            mesh),
        StreamBody("/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /Shading << /S << "
                   "/ShadingType 3 /ColorSpace /DeviceRGB /Coords [80 120 0 100 100 100] /Function " +
                       redBlue + " >> >> >>",
                   "/S sh"),
        "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 612 792] "
        "/Function " +
            redBlue + " >> >>",
    };
    for (const std::string& body : objects) {
        // Recorded before the append, so it points at the object's first byte; the new size of
        // offsets is then the object's number.
        offsets.push_back(pdf.size());
        pdf += Object(int32_t(offsets.size()), body);
    }
    const size_t xref = pdf.size();
    // The count is one more than the objects because entry 0, the head of the free list, comes
    // first: 11 objects give 12, the same as /Size in the trailer.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t at : offsets) {
        char line[32];
        // A table entry must be exactly 20 bytes, so the offset is padded to ten digits and the
        // space before the newline has to stay.
        snprintf(line, sizeof line, "%010zu 00000 n \n", at);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

struct Fixture {
    std::string pdf;
    // Empty when the file could not be written; pdf is filled in either case.
    std::string path;
};

// Made on the first call and shared by all the cases, so ours and the peers draw the same bytes.
const Fixture& Page() {
    static const Fixture fixture = [] {
        Fixture f;
        f.pdf = ShadingPage();
        char folder[] = "/tmp/velmor-bench-shading-XXXXXX";
        if (mkdtemp(folder) == nullptr) return f;
        f.path = std::string(folder) + "/shadings.pdf";
        FILE* out = fopen(f.path.c_str(), "wb");
        if (out == nullptr || fwrite(f.pdf.data(), 1, f.pdf.size(), out) != f.pdf.size()) f.path.clear();
        if (out != nullptr) fclose(out);
        return f;
    }();
    return fixture;
}

// Loading is inside the timing because the peers open the file on each run too. Only the bytes in
// memory are used, so this case runs even without the temporary file.
void BM_Velmor_PdfShadingPage(benchmark::State& state) {
    const Fixture& page = Page();
    for (auto _ : state) {
        VPdfFile document;
        VByteBuffer out;
        if (!document.LoadFromBuffer(reinterpret_cast<const uint8_t*>(page.pdf.data()),
                                     int32_t(page.pdf.size()), nullptr) ||
            !document.RenderPageRgba(0, 1200, 1553, 0, 0, out))
            state.SkipWithError("the shading page did not draw");
        benchmark::DoNotOptimize(out.Data());
    }
    state.counters["pages_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void PeerCase(benchmark::State& state, bool poppler) {
    const Fixture& page = Page();
    if (page.path.empty()) {
        state.SkipWithError("no temporary file");
        return;
    }
    // pdftoppm's pictures go beside the PDF, under the prefix p, and each run writes the same
    // names again.
    const std::string folder = page.path.substr(0, page.path.rfind('/'));
    for (auto _ : state) {
        const bool ok = poppler ? benchsupport::RunChild({"pdftoppm", "-scale-to-x", "1200", "-scale-to-y",
                                                          "-1", page.path, folder + "/p"},
                                                         nullptr, "/dev/null", true)
                                : benchsupport::RunChild({"mutool", "draw", "-q", "-F", "ppm", "-o",
                                                          "/dev/null", "-w", "1200", page.path, "1"},
                                                         nullptr, "/dev/null", true);
        if (!ok)
            state.SkipWithError(poppler ? "pdftoppm failed (poppler-utils)" : "mutool failed (mupdf-tools)");
    }
    state.counters["pages_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Poppler_PdftoppmShadingPage(benchmark::State& state) { PeerCase(state, true); }
void BM_Mupdf_MutoolDrawShadingPage(benchmark::State& state) { PeerCase(state, false); }

// The pgf manual's shading chapter page (777), drawn from the loaded document at 1200 wide.
void BM_Velmor_PdfPgfShadingChapterPage(benchmark::State& state) {
    // Loaded once, before the timed loop, and kept for later calls, as the framework may call this
    // function several times. A failed load is remembered as null.
    static VPdfFile* manual = [] {
        const std::vector<uint8_t> file = benchsupport::ReadAll(benchsupport::kPgfManual);
        VPdfFile* loaded = new VPdfFile();
        if (file.empty() || !loaded->LoadFromBuffer(file.data(), int32_t(file.size()), nullptr) ||
            loaded->PageCount() < 777) {
            delete loaded;
            return static_cast<VPdfFile*>(nullptr);
        }
        return loaded;
    }();
    if (manual == nullptr) {
        state.SkipWithError("pgfmanual.pdf missing (texlive-pictures-doc)");
        return;
    }
    for (auto _ : state) {
        VByteBuffer out;
        // Page indexes start at 0, so 776 is page 777, which the page count check above guarantees
        // to exist.
        if (!manual->RenderPageRgba(776, 1200, 1698, 0, 0, out)) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out.Data());
    }
}

}  // namespace

// Wall-clock time is used throughout, since the peers work in child processes whose CPU time is
// not counted in ours.
BENCHMARK(BM_Velmor_PdfShadingPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Poppler_PdftoppmShadingPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mupdf_MutoolDrawShadingPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Velmor_PdfPgfShadingChapterPage)->Unit(benchmark::kMillisecond)->UseRealTime();
