// The tool box's merge: 16, 32 and 64 inputs of 50 text pages each (made once with reportlab,
// cached under /tmp) merged by our driver `ovpdf-toolbox merge`, by `qpdf --empty --pages` and by
// `pdfunite`, each as a child process in the same run. Counters: pages, time per page and the
// child's peak resident memory (MiB). A phase case times load, append and serialise in this
// process for 64 inputs (every page is interpreted at load and regenerated at save, which the
// references do not do), and a last case gives our time and memory over each reference's at 64.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Base/Path/VPath.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const char* kDir = "/tmp/velmor-bench-merge";
constexpr int kInputs = 64;
constexpr int kPagesPerInput = 50;

const char* kMakeScript = R"(
import sys
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[1], pagesize=A4)
words = "merge benchmark page text with ordinary words numbers 12345 and punctuation, set in lines".split()
for page in range(50):
    c.setFont("Helvetica-Bold", 16)
    c.drawString(60, 790, "Chapter %d, page %d" % (page // 10 + 1, page + 1))
    c.setFont("Times-Roman", 11)
    for line in range(48):
        text = " ".join(words[(line + page + k) % len(words)] for k in range(12))
        c.drawString(60, 760 - 14 * line, text)
    c.rect(50, 60, 495, 720)
    c.showPage()
c.save()
)";

std::string InputPath(int i) { return std::string(kDir) + "/in" + std::to_string(i + 1) + ".pdf"; }

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    if (!in) return false;
    FILE* out = fopen(to.c_str(), "wb");
    bool ok = out != nullptr;
    char chunk[65536];
    size_t n;
    while (ok && (n = fread(chunk, 1, sizeof chunk, in)) > 0) ok = fwrite(chunk, 1, n, out) == n;
    fclose(in);
    if (out && fclose(out) != 0) ok = false;
    return ok;
}

// The 64 inputs (one reportlab file copied 64 times), made once; false when they cannot be.
bool MakeInputs() {
    if (Exists(InputPath(kInputs - 1))) return true;
    mkdir(kDir, 0700);
    const std::string first = InputPath(0) + ".part";
    if (!benchsupport::RunChild({"/usr/bin/python3", "-c", kMakeScript, first}, nullptr)) return false;
    for (int i = 1; i < kInputs; ++i)
        if (!CopyFile(first, InputPath(i))) return false;
    return rename(first.c_str(), InputPath(0).c_str()) == 0;
}

// Our driver's store goes to a scratch folder, not the user's data folder.
void UseScratchDataFolder() {
    const std::string data = std::string(kDir) + "/data";
    mkdir(data.c_str(), 0700);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
}

std::vector<std::string> Inputs(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(InputPath(i));
    return paths;
}

struct Figures {
    double seconds = 0;  // per merge
    double peakMiB = 0;
};
std::map<std::string, Figures>& Results() {
    static std::map<std::string, Figures> results;
    return results;
}

enum class Tool { kOurs, kQpdf, kPdfunite };

std::vector<std::string> Command(Tool tool, int count, const std::string& output) {
    const std::vector<std::string> inputs = Inputs(count);
    std::vector<std::string> argv;
    switch (tool) {
    case Tool::kOurs: {
        std::string list;
        for (const std::string& p : inputs) list += (list.empty() ? "" : "|") + p;
        const std::string arguments = std::string(kDir) + "/args" + std::to_string(count) + ".json";
        if (FILE* f = fopen(arguments.c_str(), "wb")) {
            fprintf(f, "{\"input_paths\":\"%s\"}", list.c_str());
            fclose(f);
        }
        return {OVPDF_TOOLBOX_EXE, "merge", arguments, output};
    }
    case Tool::kQpdf:
        argv = {"qpdf", "--empty", "--pages"};
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        argv.insert(argv.end(), {"--", output});
        return argv;
    case Tool::kPdfunite:
        argv = {"pdfunite"};
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        argv.push_back(output);
        return argv;
    }
    return argv;
}

void MergeCase(benchmark::State& state, Tool tool, const char* name) {
    const int count = int(state.range(0));
    if (!MakeInputs()) {
        state.SkipWithError("inputs not made (package python3-reportlab)");
        return;
    }
    UseScratchDataFolder();
    const std::string output = std::string(kDir) + "/out-" + name + ".pdf";
    const std::vector<std::string> command = Command(tool, count, output);
    long peak = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!benchsupport::RunChild(command, &peak)) {
            state.SkipWithError("merge failed (is the tool installed?)");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double perMerge = total / double(state.iterations());
    const int pages = count * kPagesPerInput;
    state.counters["pages"] = pages;
    state.counters["ms_per_page"] = perMerge * 1000.0 / pages;
    state.counters["peak_MiB"] = double(peak) / 1024.0;
    Results()[std::string(name) + "/" + std::to_string(count)] = {perMerge, double(peak) / 1024.0};
}

void BM_Velmor_ToolboxMerge(benchmark::State& state) { MergeCase(state, Tool::kOurs, "ours"); }
void BM_Ref_QpdfMerge(benchmark::State& state) { MergeCase(state, Tool::kQpdf, "qpdf"); }
void BM_Ref_PdfuniteMerge(benchmark::State& state) { MergeCase(state, Tool::kPdfunite, "pdfunite"); }

// Where our time goes, in this process: the loads of the 64 inputs, the appends into the merged
// document and its serialisation, as the merge operation does them.
void BM_Velmor_ToolboxMergePhases(benchmark::State& state) {
    if (!MakeInputs()) {
        state.SkipWithError("inputs not made (package python3-reportlab)");
        return;
    }
    UseScratchDataFolder();
    using Clock = std::chrono::steady_clock;
    double load = 0, append = 0, serialise = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        VPdfFile merged;
        if (!merged.CreateNew("Merged Document", "Orvane PDF Toolbox")) state.SkipWithError("no memory");
        for (int i = 0; i < kInputs; ++i) {
            VPdfFile input;
            VString error;
            auto t0 = Clock::now();
            if (!LoadDocumentAsPdf(VString(InputPath(i).c_str()), VString(), input, nullptr, &error,
                                   nullptr)) {
                state.SkipWithError("load failed");
                return;
            }
            auto t1 = Clock::now();
            if (!merged.AppendDocument(input)) state.SkipWithError("append failed");
            auto t2 = Clock::now();
            load += std::chrono::duration<double>(t1 - t0).count();
            append += std::chrono::duration<double>(t2 - t1).count();
        }
        auto t0 = Clock::now();
        const VByteBuffer out = merged.Serialize();
        serialise += std::chrono::duration<double>(Clock::now() - t0).count();
        bytes = int64_t(out.Size());
    }
    const double n = double(state.iterations());
    state.counters["load_ms"] = load * 1000.0 / n;
    state.counters["append_ms"] = append * 1000.0 / n;
    state.counters["serialise_ms"] = serialise * 1000.0 / n;
    state.counters["output_MiB"] = double(bytes) / 1048576.0;
}

// Our figures over each reference's for 64 inputs (run after the merges above).
void BM_ToolboxMergeRatios(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Results().size());
    const auto& r = Results();
    const auto ours = r.find("ours/64"), qpdf = r.find("qpdf/64"), unite = r.find("pdfunite/64");
    if (ours == r.end() || qpdf == r.end() || unite == r.end()) {
        state.SkipWithError("run the three 64-input merges first (no filter)");
        return;
    }
    state.counters["time_vs_qpdf"] = ours->second.seconds / qpdf->second.seconds;
    state.counters["time_vs_pdfunite"] = ours->second.seconds / unite->second.seconds;
    state.counters["mem_vs_qpdf"] = ours->second.peakMiB / qpdf->second.peakMiB;
    state.counters["mem_vs_pdfunite"] = ours->second.peakMiB / unite->second.peakMiB;
}

}  // namespace

// The child processes first: a spawned child's peak counts the parent's memory at the spawn.
BENCHMARK(BM_Ref_QpdfMerge)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Ref_PdfuniteMerge)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Velmor_ToolboxMerge)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ToolboxMergeRatios)->Iterations(1);
BENCHMARK(BM_Velmor_ToolboxMergePhases)->Unit(benchmark::kMillisecond)->Iterations(2);
