// Rendering pages of the R reference manual (r-doc-pdf's fullrefman.pdf) at 1200 pixels wide,
// against `pdftoppm -scale-to-x 1200 -scale-to-y -1` (poppler-utils) and `mutool draw -w 1200`
// (mupdf-tools), each run as a child process over the same 40 pages in the same run; the peers
// write PPM files into a private temporary folder (mutool to /dev/null). Our document is loaded
// once outside the timing (the reader keeps a document open and renders it page by page); the
// peers open the file in each run, which for both is lazy and small beside 40 renderings.
// Counter: pages per second.
#include "File/Document/VPdfFile/VPdfFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* kManual = benchsupport::kRefManual;
constexpr int32_t kFirstPage = 100;  // 1-based, a stretch of ordinary reference pages
constexpr int32_t kPages = 40;
constexpr int32_t kWidth = 1200;

VPdfFile* Manual() {
    static VPdfFile* document = [] {
        const std::vector<uint8_t> file = benchsupport::ReadAll(kManual);
        VPdfFile* loaded = new VPdfFile();
        if (file.empty() || !loaded->LoadFromBuffer(file.data(), int32_t(file.size()), nullptr) ||
            loaded->PageCount() < kFirstPage + kPages) {
            delete loaded;
            return static_cast<VPdfFile*>(nullptr);
        }
        return loaded;
    }();
    return document;
}

// 1200 pixels wide, the height in proportion to the page as shown.
void PageSize(const VPdfPage& page, int32_t* width, int32_t* height) {
    const bool turned = page.rotation == 90 || page.rotation == 270;
    const float w = turned ? page.height : page.width, h = turned ? page.width : page.height;
    *width = kWidth;
    *height = int32_t(float(kWidth) * h / w + 0.5f);
}

template <bool kPng> void RenderCase(benchmark::State& state) {
    VPdfFile* document = Manual();
    if (document == nullptr) {
        state.SkipWithError("fullrefman.pdf missing or not loaded (package r-doc-pdf)");
        return;
    }
    for (auto _ : state) {
        for (int32_t i = kFirstPage - 1; i < kFirstPage - 1 + kPages; ++i) {
            int32_t width, height;
            PageSize(document->pages[i], &width, &height);
            VByteBuffer out;
            const bool ok = kPng ? document->RenderPagePng(i, width, height, 0, 0, out)
                                 : document->RenderPageRgba(i, width, height, 0, 0, out);
            if (!ok) state.SkipWithError("render failed");
            benchmark::DoNotOptimize(out.Data());
        }
    }
    state.counters["pages_per_s"] =
        benchmark::Counter(double(kPages) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Velmor_PdfRenderRgba(benchmark::State& state) { RenderCase<false>(state); }
void BM_Velmor_PdfRenderPng(benchmark::State& state) { RenderCase<true>(state); }

void PeerCase(benchmark::State& state, bool poppler) {
    if (access(kManual, R_OK) != 0) {
        state.SkipWithError("fullrefman.pdf missing (package r-doc-pdf)");
        return;
    }
    char folder[] = "/tmp/velmor-bench-render-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string first = std::to_string(kFirstPage), last = std::to_string(kFirstPage + kPages - 1);
    for (auto _ : state) {
        const bool ok =
            poppler ? benchsupport::RunChild({"pdftoppm", "-f", first, "-l", last, "-scale-to-x", "1200",
                                              "-scale-to-y", "-1", kManual, std::string(folder) + "/p"},
                                             nullptr, "/dev/null", true)
                    : benchsupport::RunChild({"mutool", "draw", "-q", "-F", "ppm", "-o", "/dev/null", "-w",
                                              "1200", kManual, first + "-" + last},
                                             nullptr, "/dev/null", true);
        if (!ok)
            state.SkipWithError(poppler ? "pdftoppm failed (poppler-utils)" : "mutool failed (mupdf-tools)");
    }
    state.counters["pages_per_s"] =
        benchmark::Counter(double(kPages) * double(state.iterations()), benchmark::Counter::kIsRate);
    benchsupport::RunChild({"rm", "-rf", folder}, nullptr);
}

void BM_Poppler_PdftoppmRender(benchmark::State& state) { PeerCase(state, true); }
void BM_Mupdf_MutoolDrawRender(benchmark::State& state) { PeerCase(state, false); }

}  // namespace

BENCHMARK(BM_Velmor_PdfRenderRgba)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Velmor_PdfRenderPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Poppler_PdftoppmRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mupdf_MutoolDrawRender)->Unit(benchmark::kMillisecond)->UseRealTime();
