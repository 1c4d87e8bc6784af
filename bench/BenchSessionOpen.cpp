// Opening a document and answering its first page as SVG at the reader's default width (720
// pixels), against `pdftocairo -svg -f 1 -l 1` (poppler-utils) and `mutool draw -F svg` of page 1
// (mupdf-tools), each as a child process in the same run so that process start counts on every
// side. Ours is `pdfprobe session` over a two-line script (open, render page 1 as SVG). Documents:
// a small manual (r-doc-pdf's R-data.pdf), the R reference manual, and the 300-page scan that
// BenchPdfLoad makes under /tmp. A second set of cases times the same work in this process, split
// into its phases: reading the file, loading the page model, the SVG rendering, and the reply
// (the JSON around the SVG); counters give each phase in milliseconds.
#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/File/VFile.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

const char* const kSmall = "/usr/share/R/doc/manual/R-data.pdf";
const char* const kScan = "/tmp/velmor-bench-scan/scan300.pdf";
const char* const kWorkDir = "/tmp/velmor-bench-session";

bool Exists(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && info.st_size > 0;
}

// The store's data folder for our side, with the size limit raised for the 674 MB scan.
const std::string& DataDir() {
    static const std::string dir = [] {
        mkdir(kWorkDir, 0700);
        const std::string d = std::string(kWorkDir) + "/data";
        PDFStore::Init(VString(d.c_str()));
        AppConfig config = PDFStore::GetConfig();
        config.max_file_size_mb = PDFStore::kMaxFileSizeMb;
        config.remember_opened_files = false;
        if (!PDFStore::SaveConfig(config)) fprintf(stderr, "bench: settings not saved\n");
        return d;
    }();
    return dir;
}

// The two-line script for one document; the render asks for a screen of deviceScale (0: the
// request does not say, as an older reader's).
std::string Script(const char* path, int deviceScale = 0) {
    const std::string script = std::string(kWorkDir) + "/open-" +
                               std::to_string(std::hash<std::string>()(path)) + "-" +
                               std::to_string(deviceScale) + ".jsonl";
    FILE* f = fopen(script.c_str(), "wb");
    if (f) {
        const std::string scale =
            deviceScale > 0 ? ",\"device_scale\":" + std::to_string(deviceScale) : std::string();
        fprintf(f,
                "{\"op\":\"open\",\"path\":\"%s\"}\n{\"op\":\"render\",\"doc_id\":\"doc_101\",\"page\":1,"
                "\"mode\":\"svg\"%s}\n",
                path, scale.c_str());
        fclose(f);
    }
    return script;
}

void Ours(benchmark::State& state, const char* path) {
    if (!Exists(path)) {
        state.SkipWithError("document missing (r-doc-pdf; the scan is made by BM_Velmor_PdfLoadScan300)");
        return;
    }
    const std::string data = DataDir();
    const std::string script = Script(path);
    long peak = 0;
    for (auto _ : state) {
        if (!benchsupport::RunChild({VELMOR_BENCH_PDFPROBE, "session", script, data}, &peak)) {
            state.SkipWithError("pdfprobe session failed");
            return;
        }
    }
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

void Cairo(benchmark::State& state, const char* path) {
    if (!Exists(path)) {
        state.SkipWithError("document missing");
        return;
    }
    mkdir(kWorkDir, 0700);
    const std::string out = std::string(kWorkDir) + "/cairo.svg";
    long peak = 0;
    for (auto _ : state) {
        if (!benchsupport::RunChild({"pdftocairo", "-svg", "-f", "1", "-l", "1", path, out}, &peak)) {
            state.SkipWithError("pdftocairo failed or missing (poppler-utils)");
            return;
        }
    }
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

void Mutool(benchmark::State& state, const char* path) {
    if (!Exists(path)) {
        state.SkipWithError("document missing");
        return;
    }
    mkdir(kWorkDir, 0700);
    const std::string out = std::string(kWorkDir) + "/mutool.svg";
    long peak = 0;
    for (auto _ : state) {
        if (!benchsupport::RunChild({"mutool", "draw", "-q", "-F", "svg", "-o", out, path, "1"}, &peak)) {
            state.SkipWithError("mutool failed or missing (mupdf-tools)");
            return;
        }
    }
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The same work in this process, phase by phase (the reply is RenderPageJson less its SVG).
void Phases(benchmark::State& state, const char* path) {
    if (!Exists(path)) {
        state.SkipWithError("document missing");
        return;
    }
    (void)DataDir();
    double read = 0, load = 0, render = 0, open = 0, reply = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const VByteBuffer file = VReadFileBytes(path);
        const auto t1 = std::chrono::steady_clock::now();
        VPdfFile document;
        if (!document.LoadFromBuffer(file, nullptr)) {
            state.SkipWithError("load failed");
            return;
        }
        const auto t2 = std::chrono::steady_clock::now();
        const VString svg = document.RenderPageSvg(0, 0, 0);
        const auto t3 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(svg.Data());
        const VString opened = PDFDocument::OpenDocumentJson(VString(path), VString(), true);
        const auto t4 = std::chrono::steady_clock::now();
        const VString docId = VJsonGetString(opened.Data(), "doc_id");
        const VString answer = PDFDocument::RenderPageJson(docId, 1, 0, 0, 0, VString("svg"));
        const auto t5 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(answer.Data());
        read += Ms(t0, t1);
        load += Ms(t1, t2);
        render += Ms(t2, t3);
        open += Ms(t3, t4);
        reply += Ms(t4, t5) - Ms(t2, t3);
        PDFDocument::CloseAllDocuments();
    }
    const double n = double(state.iterations());
    state.counters["read_ms"] = read / n;
    state.counters["load_ms"] = load / n;
    state.counters["svg_ms"] = render / n;
    state.counters["open_json_ms"] = open / n;
    state.counters["reply_extra_ms"] = reply / n;
}

// The store's data folder of a reader that opens documents whole: a view fitting the pages'
// content needs every page's content box, so the open reads them all, as every open did before
// documents were opened page first.
const std::string& WholeDataDir() {
    static const std::string dir = [] {
        const std::string ours = DataDir();
        const std::string d = std::string(kWorkDir) + "/data-whole";
        mkdir(d.c_str(), 0700);
        AppConfig config = PDFStore::GetConfig();
        const VString zoom = config.default_zoom;
        config.default_zoom = "fit_content";
        const bool saved = PDFStore::SaveConfig(config) &&
                           benchsupport::RunChild({"cp", ours + "/ovpdf_config.json", d + "/"}, nullptr);
        if (!saved) fprintf(stderr, "bench: whole-open settings not saved\n");
        config.default_zoom = zoom;
        (void)PDFStore::SaveConfig(config);
        return d;
    }();
    return dir;
}

// The reader's open and first page (pdfprobe session: open, page 1 as SVG) by turns with
// `mutool draw -F svg` of page 1, and with the same reader opening the document whole; one core
// (all three pinned to CPU 0) or every core. Counters: each side's median (ms), ours against
// mutool's (ratio) and against the whole open's (page_first_gain), and the peak resident memory of
// ours and mutool's (MiB, the largest of the runs, as GNU time reports it: a child's own rusage
// would start from this process's peak).
void OpenFirstByTurns(benchmark::State& state, const char* path, int deviceScale = 0) {
    if (path == nullptr || !Exists(path)) {
        state.SkipWithError("document missing (r-doc-pdf, texlive-pictures-doc)");
        return;
    }
    const std::string script = Script(path, deviceScale);
    const std::string out = std::string(kWorkDir) + "/mutool.svg";
    std::vector<std::vector<std::string>> commands = {
        {VELMOR_BENCH_PDFPROBE, "session", script, DataDir()},
        {VELMOR_BENCH_PDFPROBE, "session", script, WholeDataDir()},
        {"mutool", "draw", "-q", "-F", "svg", "-o", out, path, "1"}};
    if (state.range(0) == 1) {
        for (std::vector<std::string>& command : commands)
            command.insert(command.begin(), {"taskset", "-c", "0"});
    }
    const std::string peakFile = std::string(kWorkDir) + "/peak.txt";
    for (std::vector<std::string>& command : commands)
        command.insert(command.begin(), {"/usr/bin/time", "-f", "%M", "-o", peakFile});
    std::vector<double> times[3];
    long peaks[3] = {};
    for (auto _ : state) {
        for (int32_t side = 0; side < 3; ++side) {
            const auto start = std::chrono::steady_clock::now();
            if (!benchsupport::RunChild(commands[side], nullptr)) {
                state.SkipWithError(side == 2 ? "mutool failed or missing (mupdf-tools)"
                                              : "pdfprobe session failed");
                return;
            }
            times[side].push_back(Ms(start, std::chrono::steady_clock::now()));
            const std::vector<uint8_t> reported = benchsupport::ReadAll(peakFile.c_str());
            peaks[side] =
                std::max(peaks[side], std::atol(std::string(reported.begin(), reported.end()).c_str()));
            if (side == 0) state.SetIterationTime(times[0].back() / 1000);
        }
    }
    const double ours = benchsupport::Median(times[0]), whole = benchsupport::Median(times[1]),
                 mutool = benchsupport::Median(times[2]);
    state.counters["ours_ms"] = ours;
    state.counters["whole_open_ms"] = whole;
    state.counters["mutool_ms"] = mutool;
    state.counters["ratio"] = mutool > 0 ? ours / mutool : 0;
    state.counters["page_first_gain"] = ours > 0 ? whole / ours : 0;
    state.counters["ours_peak_MiB"] = double(peaks[0]) / 1024.0;
    state.counters["mutool_peak_MiB"] = double(peaks[2]) / 1024.0;
}

// The whole document's text and a search for a word, as the reader answers them after an open
// (in this process: open, the text of page 0 = all pages, the search), opened page first (argument
// 1: the pages come in for the text) or whole (0). Run the program under taskset for one core.
void TextAndSearch(benchmark::State& state, const char* path) {
    if (!Exists(path)) {
        state.SkipWithError("document missing (r-doc-pdf)");
        return;
    }
    (void)DataDir();
    AppConfig config = PDFStore::GetConfig();
    config.default_zoom = state.range(0) == 1 ? "fit_width" : "fit_content";
    if (!PDFStore::SaveConfig(config)) {
        state.SkipWithError("settings not saved");
        return;
    }
    int64_t hits = 0;
    for (auto _ : state) {
        const VString opened = PDFDocument::OpenDocumentJson(VString(path), VString(), true);
        const VString docId = VJsonGetString(opened.Data(), "doc_id");
        const VString text = PDFDocument::GetPageTextJson(docId, 0);
        const VString found = PDFDocument::SearchInDocumentJson(docId, VString("function"), false, false);
        VJsonDocument reply;
        if (reply.Parse(found.Data()) == 0)
            hits = int64_t(VJsonValue::GetNumber(reply.Root(), "total_hits", 0));
        benchmark::DoNotOptimize(text.Data());
        PDFDocument::CloseAllDocuments();
    }
    state.counters["hits"] = double(hits);
}

}  // namespace

BENCHMARK_CAPTURE(OpenFirstByTurns, Refman, benchsupport::kRefManual)
    ->ArgName("one_core")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);
BENCHMARK_CAPTURE(OpenFirstByTurns, Pgf, benchsupport::kPgfManual)
    ->ArgName("one_core")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
// The 600-page scan and the 100-page JPEG 2000 scan are made on first use, not when the cases are
// listed.
namespace {
void OpenFirstByTurnsScan600(benchmark::State& state) {
    OpenFirstByTurns(state, benchsupport::Scan600File());
}
void OpenFirstByTurnsScanJpx(benchmark::State& state) {
    OpenFirstByTurns(state, benchsupport::ScanJpxFile());
}
// The same on a 1x screen: the reader says so, and the scan's picture is embedded at half size.
void OpenFirstByTurnsScanJpxAt1x(benchmark::State& state) {
    OpenFirstByTurns(state, benchsupport::ScanJpxFile(), 1);
}
}  // namespace
BENCHMARK(OpenFirstByTurnsScan600)
    ->ArgName("one_core")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);
BENCHMARK(OpenFirstByTurnsScanJpx)
    ->ArgName("one_core")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(OpenFirstByTurnsScanJpxAt1x)
    ->ArgName("one_core")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(TextAndSearch, Refman, benchsupport::kRefManual)
    ->ArgName("page_first")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

#define SESSION_CASES(name, path, iterations)                                                                \
    void BM_Velmor_OpenFirstSvg##name(benchmark::State& s) { Ours(s, path); }                                \
    BENCHMARK(BM_Velmor_OpenFirstSvg##name)                                                                  \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->UseRealTime()                                                                                      \
        ->Iterations(iterations);                                                                            \
    void BM_Pdftocairo_OpenFirstSvg##name(benchmark::State& s) { Cairo(s, path); }                           \
    BENCHMARK(BM_Pdftocairo_OpenFirstSvg##name)                                                              \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->UseRealTime()                                                                                      \
        ->Iterations(iterations);                                                                            \
    void BM_Mutool_OpenFirstSvg##name(benchmark::State& s) { Mutool(s, path); }                              \
    BENCHMARK(BM_Mutool_OpenFirstSvg##name)                                                                  \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->UseRealTime()                                                                                      \
        ->Iterations(iterations);                                                                            \
    void BM_Velmor_OpenFirstSvgPhases##name(benchmark::State& s) { Phases(s, path); }                        \
    BENCHMARK(BM_Velmor_OpenFirstSvgPhases##name)                                                            \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->UseRealTime()                                                                                      \
        ->Iterations(iterations);

SESSION_CASES(Small, kSmall, 20)
SESSION_CASES(Refman, benchsupport::kRefManual, 3)
SESSION_CASES(Scan300, kScan, 1)
