// Opening hostile PDF files whose content costs far more than their size (1 GiB of spaces
// compressed twice and shared by 1, 10, 40 or 500 pages; 40 or 100 such streams of their own; 200 MiB
// of operators shared by 40 pages; forms drawing forms sixteen times over eight levels), made by
// tests/File/Document/VPdfFile/make_bomb_fixtures.py and cached under /tmp. Ours: the whole load
// into the page model, which must open or fail within 5 s with less than 1 GiB; the reference:
// `pdftotext FILE /dev/null` (poppler-utils) on the same file in the same run, stopped after 60 s.
// Counters: opened (1 or 0), pages, and the peak resident memory (MiB) of our process or of the
// child. ru_maxrss is a process-wide high-water mark: run one of our cases per process
// (--benchmark_filter) for its own peak.
#include "Base/File/VFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <string>

namespace {

const char* kDir = "/tmp/velmor-bench-bombs";

using benchsupport::RunChild;

// The fixture folder, made once and kept between runs; null when the script failed.
const char* Fixtures() {
    static bool made = false;
    if (made) return kDir;
    struct stat info {};
    const std::string marker = std::string(kDir) + "/distinct-100.pdf";
    if (stat(marker.c_str(), &info) != 0) {
        const std::string script =
            std::string(VELMOR_BENCH_SOURCE_DIR) + "/../tests/File/Document/VPdfFile/make_bomb_fixtures.py";
        if (!RunChild({"python3", script, kDir}, nullptr)) return nullptr;
    }
    made = true;
    return kDir;
}

std::string PathOf(const char* name) { return std::string(kDir) + "/" + name; }

void BM_Velmor_PdfBombLoad(benchmark::State& state, const char* name) {
    if (Fixtures() == nullptr) {
        state.SkipWithError("fixtures not made (python3)");
        return;
    }
    const VByteBuffer file = VReadFileBytes(PathOf(name).c_str());
    if (file.IsEmpty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    bool opened = false;
    int32_t pages = 0;
    for (auto _ : state) {
        VPdfFile document;
        opened = document.LoadFromBuffer(file, nullptr);
        pages = document.PageCount();
        benchmark::DoNotOptimize(document.pages.begin());
    }
    state.counters["opened"] = opened ? 1 : 0;
    state.counters["pages"] = pages;
    state.counters["peak_MiB"] = benchsupport::SelfPeakMiB();
}

void BM_Ref_PdftotextBomb(benchmark::State& state, const char* name) {
    if (Fixtures() == nullptr) {
        state.SkipWithError("fixtures not made (python3)");
        return;
    }
    long peak = 0;
    bool finished = false;
    for (auto _ : state)
        finished =
            RunChild({"timeout", "60", "pdftotext", PathOf(name), "/dev/null"}, &peak, "/dev/null", true);
    state.counters["finished"] = finished ? 1 : 0;
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

}  // namespace

// The references first: a spawned child's peak counts the parent's memory at the time of the spawn.
#define VELMOR_BOMB_CASE(id, file)                                                                           \
    BENCHMARK_CAPTURE(BM_Ref_PdftotextBomb, id, file)->Unit(benchmark::kMillisecond)->Iterations(1);         \
    BENCHMARK_CAPTURE(BM_Velmor_PdfBombLoad, id, file)->Unit(benchmark::kMillisecond)->Iterations(1)

VELMOR_BOMB_CASE(shared_1, "shared-1.pdf");
VELMOR_BOMB_CASE(shared_10, "shared-10.pdf");
VELMOR_BOMB_CASE(shared_40, "shared-40.pdf");
VELMOR_BOMB_CASE(shared_500, "shared-500.pdf");
VELMOR_BOMB_CASE(distinct_40, "distinct-40.pdf");
VELMOR_BOMB_CASE(distinct_100, "distinct-100.pdf");
VELMOR_BOMB_CASE(ops_40, "ops-40.pdf");
VELMOR_BOMB_CASE(forms_1, "forms-1.pdf");
VELMOR_BOMB_CASE(plain_40, "plain-40.pdf");
