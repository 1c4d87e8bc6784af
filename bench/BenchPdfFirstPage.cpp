// Opening a large document and drawing its first page, 1200 pixels wide as PNG, each side as a
// child process in the same run so that process start and reading the file count everywhere:
// ours is `pdfprobe png FILE 1 1200 H` (the whole page model loaded, then page 1 drawn), the peers
// `mutool draw -F png -w 1200 FILE 1` (mupdf-tools) and `pdftoppm -png -f 1 -l 1 -scale-to-x 1200`
// (poppler-utils). Documents: the R reference manual (r-doc-pdf), the pgf manual (texlive's
// documentation), the 300-page scan of 2480 x 3508 JPEG pages that BenchPdfLoad makes under
// /tmp, the 600-page greyscale scan and the 100-page JPEG 2000 colour scan bench/make_scan.py
// writes there, and a generated document of 100,000 pages of a line of text each (BenchSupport.h).
// Each case runs on one core (the child pinned to CPU 0 with taskset) and on every core.
// BM_FirstPage*ByTurns run ours and mutool by turns, on one core (both pinned to CPU 0) and on
// every core, and give the ratio of their medians. Counter of the others: the child's peak resident
// memory (MiB), as GNU time reports it: a child spawned from this process would start from this
// process's peak (posix_spawn shares it until the exec), which the small time program does not pass
// on.
#include "Base/Platform/VSysFileMap.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int32_t kFirstPageWidth = 1200;

enum FirstPageSide { kFirstPageOurs, kFirstPageMutool, kFirstPagePoppler };

// The height of page 1 at 1200 pixels wide, as shown (its rotation applied); 0 when the document
// does not load. Read once per document outside the timing.
int32_t FirstPageHeight(const char* path) {
    VSysFileMap file;
    VPdfFile document;
    if (!file.Open(path, VByteBuffer::kMaxSize) ||
        !document.LoadWithoutPictures(file.Data(), int32_t(file.Size()), nullptr))
        return 0;
    const VPdfPage& page = document.pages[0];
    const bool turned = page.rotation == 90 || page.rotation == 270;
    const float w = turned ? page.height : page.width, h = turned ? page.width : page.height;
    return int32_t(std::lround(double(kFirstPageWidth) * h / w));
}

// The programs' command lines for page 1 at 1200 pixels wide: ours (height as FirstPageHeight
// gives it) and mutool's.
std::vector<std::string> OursCommand(const char* path, int32_t height) {
    return {VELMOR_BENCH_PDFPROBE, "png", path, "1", std::to_string(kFirstPageWidth), std::to_string(height)};
}
std::vector<std::string> MutoolCommand(const char* path) {
    return {"mutool", "draw", "-q", "-F", "png", "-o", "/dev/null", "-w", std::to_string(kFirstPageWidth),
            path,     "1"};
}

void FirstPageCase(benchmark::State& state, const char* path, FirstPageSide side) {
    if (path == nullptr || access(path, R_OK) != 0) {
        state.SkipWithError("document missing (r-doc-pdf, texlive-pictures-doc, img2pdf for the scan)");
        return;
    }
    const bool oneCore = state.range(0) == 1;
    char peakFile[] = "/tmp/velmor-bench-peak-XXXXXX";
    const int peakFd = mkstemp(peakFile);
    if (peakFd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(peakFd);
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
    if (oneCore) args.insert(args.end(), {"taskset", "-c", "0"});
    const std::string width = std::to_string(kFirstPageWidth);
    char folder[] = "/tmp/velmor-bench-firstpage-XXXXXX";
    if (side == kFirstPageOurs) {
        const int32_t height = FirstPageHeight(path);
        if (height <= 0) {
            state.SkipWithError("document does not load");
            return;
        }
        const std::vector<std::string> ours = OursCommand(path, height);
        args.insert(args.end(), ours.begin(), ours.end());
    } else if (side == kFirstPageMutool) {
        const std::vector<std::string> mutool = MutoolCommand(path);
        args.insert(args.end(), mutool.begin(), mutool.end());
    } else {
        if (mkdtemp(folder) == nullptr) {
            state.SkipWithError("no temporary folder");
            return;
        }
        args.insert(args.end(), {"pdftoppm", "-png", "-f", "1", "-l", "1", "-singlefile", "-scale-to-x",
                                 width, "-scale-to-y", "-1", path, std::string(folder) + "/p"});
    }
    long peak = 0;
    for (auto _ : state) {
        if (!benchsupport::RunChild(args, nullptr, "/dev/null", true)) {
            state.SkipWithError(side == kFirstPageOurs     ? "pdfprobe png failed"
                                : side == kFirstPageMutool ? "mutool failed or missing (mupdf-tools)"
                                                           : "pdftoppm failed or missing (poppler-utils)");
            break;
        }
        const std::vector<uint8_t> reported = benchsupport::ReadAll(peakFile);
        peak = std::max(peak, std::atol(std::string(reported.begin(), reported.end()).c_str()));
    }
    unlink(peakFile);
    state.counters["peak_MiB"] = double(peak) / 1024.0;
    if (side == kFirstPagePoppler) benchsupport::RunChild({"rm", "-rf", folder}, nullptr);
}

const char* Scan() { return benchsupport::ScanFile(); }

// Ours and mutool by turns, both on one core or both on every core, each iteration one run of
// each: a spell of load on this machine then falls on both sides alike. Counters: each side's
// median (ms) and their ratio, the figure the goals are set for (on one core 1.2 for the manuals
// and the scan, 1.5 for the 100,000-page document).
void FirstPageByTurns(benchmark::State& state, const char* path) {
    const bool oneCore = state.range(0) == 1;
    if (path == nullptr || access(path, R_OK) != 0) {
        state.SkipWithError("document missing (r-doc-pdf, texlive-pictures-doc, img2pdf for the scan)");
        return;
    }
    const int32_t height = FirstPageHeight(path);
    if (height <= 0) {
        state.SkipWithError("document does not load");
        return;
    }
    std::vector<std::string> oursCommand = OursCommand(path, height);
    std::vector<std::string> mutoolCommand = MutoolCommand(path);
    if (oneCore) {
        const std::vector<std::string> pin = {"taskset", "-c", "0"};
        oursCommand.insert(oursCommand.begin(), pin.begin(), pin.end());
        mutoolCommand.insert(mutoolCommand.begin(), pin.begin(), pin.end());
    }
    std::vector<double> oursTimes, mutoolTimes;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!benchsupport::RunChild(oursCommand, nullptr, "/dev/null", true)) {
            state.SkipWithError("pdfprobe png failed");
            break;
        }
        const auto middle = std::chrono::steady_clock::now();
        if (!benchsupport::RunChild(mutoolCommand, nullptr, "/dev/null", true)) {
            state.SkipWithError("mutool failed or missing (mupdf-tools)");
            break;
        }
        const auto end = std::chrono::steady_clock::now();
        oursTimes.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        mutoolTimes.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    const double ours = benchsupport::Median(oursTimes), mutool = benchsupport::Median(mutoolTimes);
    state.counters["ours_ms"] = ours;
    state.counters["mutool_ms"] = mutool;
    state.counters["ratio"] = mutool > 0 ? ours / mutool : 0;
}

void BM_FirstPageRefmanByTurns(benchmark::State& s) { FirstPageByTurns(s, benchsupport::kRefManual); }
void BM_FirstPagePgfByTurns(benchmark::State& s) { FirstPageByTurns(s, benchsupport::kPgfManual); }
void BM_FirstPageScanByTurns(benchmark::State& s) { FirstPageByTurns(s, Scan()); }
void BM_FirstPageManyPagesByTurns(benchmark::State& s) { FirstPageByTurns(s, benchsupport::ManyPagesFile()); }
void BM_FirstPageScan600ByTurns(benchmark::State& s) { FirstPageByTurns(s, benchsupport::Scan600File()); }
void BM_FirstPageScanJpxByTurns(benchmark::State& s) { FirstPageByTurns(s, benchsupport::ScanJpxFile()); }

void BM_FirstPageRefmanOurs(benchmark::State& s) {
    FirstPageCase(s, benchsupport::kRefManual, kFirstPageOurs);
}
void BM_FirstPageRefmanMutool(benchmark::State& s) {
    FirstPageCase(s, benchsupport::kRefManual, kFirstPageMutool);
}
void BM_FirstPageRefmanPdftoppm(benchmark::State& s) {
    FirstPageCase(s, benchsupport::kRefManual, kFirstPagePoppler);
}
void BM_FirstPagePgfOurs(benchmark::State& s) { FirstPageCase(s, benchsupport::kPgfManual, kFirstPageOurs); }
void BM_FirstPagePgfMutool(benchmark::State& s) {
    FirstPageCase(s, benchsupport::kPgfManual, kFirstPageMutool);
}
void BM_FirstPagePgfPdftoppm(benchmark::State& s) {
    FirstPageCase(s, benchsupport::kPgfManual, kFirstPagePoppler);
}
void BM_FirstPageScanOurs(benchmark::State& s) { FirstPageCase(s, Scan(), kFirstPageOurs); }
void BM_FirstPageScanMutool(benchmark::State& s) { FirstPageCase(s, Scan(), kFirstPageMutool); }
void BM_FirstPageScanPdftoppm(benchmark::State& s) { FirstPageCase(s, Scan(), kFirstPagePoppler); }
void BM_FirstPageScan600Ours(benchmark::State& s) {
    FirstPageCase(s, benchsupport::Scan600File(), kFirstPageOurs);
}
void BM_FirstPageScan600Mutool(benchmark::State& s) {
    FirstPageCase(s, benchsupport::Scan600File(), kFirstPageMutool);
}
void BM_FirstPageManyPagesOurs(benchmark::State& s) {
    FirstPageCase(s, benchsupport::ManyPagesFile(), kFirstPageOurs);
}
void BM_FirstPageManyPagesMutool(benchmark::State& s) {
    FirstPageCase(s, benchsupport::ManyPagesFile(), kFirstPageMutool);
}

}  // namespace

// Argument 1: the child pinned to one core; 0: every core.
#define VELMOR_FIRST_PAGE_CASE(name)                                                                         \
    BENCHMARK(name)->ArgName("one_core")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
VELMOR_FIRST_PAGE_CASE(BM_FirstPageRefmanOurs);
VELMOR_FIRST_PAGE_CASE(BM_FirstPageRefmanMutool);
VELMOR_FIRST_PAGE_CASE(BM_FirstPageRefmanPdftoppm);
VELMOR_FIRST_PAGE_CASE(BM_FirstPagePgfOurs);
VELMOR_FIRST_PAGE_CASE(BM_FirstPagePgfMutool);
VELMOR_FIRST_PAGE_CASE(BM_FirstPagePgfPdftoppm);
VELMOR_FIRST_PAGE_CASE(BM_FirstPageScanOurs);
VELMOR_FIRST_PAGE_CASE(BM_FirstPageScanMutool);
VELMOR_FIRST_PAGE_CASE(BM_FirstPageScanPdftoppm);
VELMOR_FIRST_PAGE_CASE(BM_FirstPageScan600Ours);
VELMOR_FIRST_PAGE_CASE(BM_FirstPageScan600Mutool);
VELMOR_FIRST_PAGE_CASE(BM_FirstPageManyPagesOurs);
VELMOR_FIRST_PAGE_CASE(BM_FirstPageManyPagesMutool);
// Argument 1: both sides pinned to one core; 0: every core.
#define VELMOR_FIRST_PAGE_TURNS(name, iterations)                                                            \
    BENCHMARK(name)                                                                                          \
        ->ArgName("one_core")                                                                                \
        ->Arg(1)                                                                                             \
        ->Arg(0)                                                                                             \
        ->Iterations(iterations)                                                                             \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->UseManualTime()
VELMOR_FIRST_PAGE_TURNS(BM_FirstPageRefmanByTurns, 15);
VELMOR_FIRST_PAGE_TURNS(BM_FirstPagePgfByTurns, 9);
VELMOR_FIRST_PAGE_TURNS(BM_FirstPageScanByTurns, 9);
VELMOR_FIRST_PAGE_TURNS(BM_FirstPageManyPagesByTurns, 9);
VELMOR_FIRST_PAGE_TURNS(BM_FirstPageScan600ByTurns, 9);
VELMOR_FIRST_PAGE_TURNS(BM_FirstPageScanJpxByTurns, 9);
