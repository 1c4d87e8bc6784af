// Writing workbooks of 10^4 to 10^6 cells (rows of ten: numbers and a few hundred distinct texts) as
// XLSX, against openpyxl in write-only mode writing the same cells in the same run (a child process,
// its start-up included). Counters: cells, ns per cell (flat from 10^4 to 10^6 when nothing is
// quadratic), package bytes and peak memory.
#include "BenchSupport.h"

#include "Apps/OVPDF/core/office/OfficeModel.h"
#include "Base/Buffer/VByteBuffer.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

void BM_Velmor_OfficeXlsx(benchmark::State& state) {
    const int32_t rows = int32_t(state.range(0)) / 10;
    size_t bytes = 0;
    for (auto _ : state) {
        OfficeWorkbook book;
        (void)book.AddSheet("Page_1");
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < 10; ++c) {
                const int32_t i = r * 10 + c;
                if (c % 2) (void)book.SetNumberCell(0, r, c, i * 0.25);
                else (void)book.SetTextCell(0, r, c, VString::Format("item %d", i % 397).Data());
            }
        VByteBuffer xlsx;
        if (!book.WriteXlsx(xlsx)) state.SkipWithError("write failed");
        bytes = xlsx.Size();
    }
    state.counters["cells"] = double(rows) * 10;
    state.counters["ns_per_cell"] = benchmark::Counter(
        double(rows) * 10, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["bytes"] = double(bytes);
    state.counters["peak_MiB"] = benchsupport::SelfPeakMiB();
}

void BM_Ref_OpenpyxlWriteOnly(benchmark::State& state) {
    const std::string script = std::string(VELMOR_BENCH_SOURCE_DIR) + "/office_xlsx_reference.py";
    const std::string out = "/tmp/velmor-bench-openpyxl.xlsx";
    long peak = 0;
    for (auto _ : state) {
        if (!benchsupport::RunChild({"/usr/bin/python3", script, std::to_string(state.range(0) / 10), out},
                                    &peak)) {
            state.SkipWithError("openpyxl failed or missing (python3-openpyxl)");
            return;
        }
    }
    state.counters["cells"] = double(state.range(0));
    state.counters["ns_per_cell"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["peak_MiB"] = double(peak) / 1024.0;
    std::remove(out.c_str());
}

}  // namespace

BENCHMARK(BM_Ref_OpenpyxlWriteOnly)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Velmor_OfficeXlsx)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
