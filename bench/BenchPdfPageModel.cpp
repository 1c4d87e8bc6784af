// The PDF page model: appending items and copying pages must cost amortised constant work per
// record (strings are shared, never duplicated). The reference is std::vector of an equivalent
// record with std::string fields, which copies the text bytes.
#include "File/Document/VPdfFile/VPdfFile.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

struct StdRun {
    float x = 0, y = 0, width = 0, lineHeight = 12, fontSize = 12;
    uint32_t color = 0x1E293BFF;
    std::string fontName = "Helvetica";
    std::string text;
};

const char* kLine = "The quick brown fox jumps over the lazy dog, again and again.";

void BM_Std_VectorAppendRuns(benchmark::State& state) {
    const int64_t n = state.range(0);
    StdRun run;
    run.text = kLine;
    for (auto _ : state) {
        std::vector<StdRun> runs;
        for (int64_t i = 0; i < n; ++i) runs.push_back(run);
        benchmark::DoNotOptimize(runs.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Velmor_PdfAppendRuns(benchmark::State& state) {
    const int64_t n = state.range(0);
    VPdfTextRun run;
    run.text = kLine;
    for (auto _ : state) {
        VPdfPage page;
        for (int64_t i = 0; i < n; ++i) {
            if (!page.AddTextRun(run)) state.SkipWithError("append refused");
        }
        benchmark::DoNotOptimize(page.textRuns.begin());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Copies of a page of 200 runs appended n times (text rebuilt for each copy).
void BM_Velmor_PdfAppendPageCopies(benchmark::State& state) {
    const int64_t n = state.range(0);
    VPdfPage source;
    for (int i = 0; i < 200; ++i) {
        VPdfTextRun run;
        run.text = kLine;
        run.y = float(i) * 14;
        if (!source.AddTextRun(run)) state.SkipWithError("append refused");
    }
    for (auto _ : state) {
        VPdfFile doc;
        for (int64_t i = 0; i < n; ++i) {
            if (doc.AppendPageCopy(source) < 0) state.SkipWithError("copy refused");
        }
        benchmark::DoNotOptimize(doc.pages.begin());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_Std_VectorAppendRuns)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Velmor_PdfAppendRuns)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Velmor_PdfAppendPageCopies)->Arg(16)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);
