// Interpreting every page of a vector-heavy document: texlive-pictures-doc's graphics manual (about
// 1,300 pages of paths, shadings and fonts) loaded into the page model, where every page's content
// stream is interpreted, against `pdftotext FILE /dev/null` (poppler-utils) of the same file in
// the same run. The R reference manual's figures are in BenchPdfLoad.cpp. Counters: pages, text
// runs and paths found, and the peak resident memory (MiB) of our process and of the child.
#include "BenchSupport.h"

#include "File/Document/VPdfFile/VPdfFile.h"

#include <benchmark/benchmark.h>

namespace {

void BM_Ref_PdftotextPgfmanual(benchmark::State& state) {
    long peak = 0;
    for (auto _ : state) {
        if (!benchsupport::RunChild({"pdftotext", benchsupport::kPgfManual, "/dev/null"}, &peak)) {
            state.SkipWithError("pdftotext or pgfmanual.pdf missing (poppler-utils, texlive-pictures-doc)");
            return;
        }
    }
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

void BM_Velmor_PdfInterpretPgfmanual(benchmark::State& state) {
    const std::vector<uint8_t> file = benchsupport::ReadAll(benchsupport::kPgfManual);
    if (file.empty()) {
        state.SkipWithError("pgfmanual.pdf missing (package texlive-pictures-doc)");
        return;
    }
    int64_t pages = 0, runs = 0, paths = 0;
    for (auto _ : state) {
        VPdfFile document;
        if (!document.LoadFromBuffer(file.data(), int32_t(file.size()), nullptr)) {
            state.SkipWithError("load failed");
            return;
        }
        pages = document.PageCount();
        runs = paths = 0;
        for (const VPdfPage& page : document.pages) {
            runs += page.textRuns.Count();
            paths += page.paths.Count();
        }
        benchmark::DoNotOptimize(runs);
    }
    state.counters["pages"] = double(pages);
    state.counters["runs"] = double(runs);
    state.counters["paths"] = double(paths);
    state.counters["peak_MiB"] = benchsupport::SelfPeakMiB();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

}  // namespace

// The reference first: a spawned child's peak counts the parent's memory at the time of the spawn.
BENCHMARK(BM_Ref_PdftotextPgfmanual)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Velmor_PdfInterpretPgfmanual)->Unit(benchmark::kMillisecond)->MinTime(2.0);
