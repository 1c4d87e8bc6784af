// Incremental save of a one-page change on the R reference manual (r-doc-pdf's fullrefman.pdf,
// about 3,800 pages) against a full rewrite of the same file by `qpdf IN OUT` in the same run. Both
// write their output file; ours holds the loaded document already (as a session does) and writes
// the loaded bytes followed by one update section through the atomic writer.
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

const char* kManual = benchsupport::kRefManual;
const char* kOutput = "/tmp/velmor-bench-incremental.pdf";

const std::vector<uint8_t>& Manual() {
    static const std::vector<uint8_t> file = benchsupport::ReadAll(kManual);
    return file;
}

void BM_Velmor_PdfIncrementalSave(benchmark::State& state) {
    const std::vector<uint8_t>& file = Manual();
    VPdfFile document;
    if (file.empty() || !document.LoadFromBuffer(file.data(), int32_t(file.size()), nullptr)) {
        state.SkipWithError("fullrefman.pdf missing or not loaded (package r-doc-pdf)");
        return;
    }
    // One page changed: a text run makes page 10 regenerated; every other page is kept.
    VPdfTextRun run;
    run.text = "Reviewed";
    run.x = 72;
    run.y = 36;
    if (!document.GetPage(9) || !document.GetPage(9)->AddTextRun(run)) {
        state.SkipWithError("the change cannot be made");
        return;
    }
    uint32_t written = 0;
    for (auto _ : state) {
        const VByteBuffer out = document.SaveIncremental();
        if (out.IsEmpty() || !VAtomicWriteBuffer(VString(kOutput), out)) {
            state.SkipWithError("incremental save failed");
            return;
        }
        written = out.Size();
    }
    state.counters["pages"] = document.PageCount();
    state.counters["update_KiB"] = double(written - file.size()) / 1024.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void BM_Ref_QpdfRewrite(benchmark::State& state) {
    if (Manual().empty()) {
        state.SkipWithError("fullrefman.pdf missing (package r-doc-pdf)");
        return;
    }
    for (auto _ : state) {
        if (!benchsupport::RunChild({"qpdf", kManual, kOutput}, nullptr, "/dev/null", true)) {
            state.SkipWithError("qpdf failed or missing (package qpdf)");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Manual().size()));
}

}  // namespace

BENCHMARK(BM_Ref_QpdfRewrite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Velmor_PdfIncrementalSave)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
