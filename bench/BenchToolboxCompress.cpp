// The tool box's image recompression on a 50-page 300-DPI scan (one A4 JPEG of 2480 x 3508 pixels
// per page, made once with Pillow and img2pdf, cached under /tmp): our driver `ovpdf-toolbox
// compress` with the balanced preset and with a target size, and ghostscript's pdfwrite with the
// /ebook settings, each as a child process in the same run. Counters: output size (MiB), time per
// page, processor time per page (user and system, every thread of the child) and the child's peak
// resident memory; a last case gives our time and size over ghostscript's.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const char* kDir = "/tmp/velmor-bench-compress";
// Must equal the 50 in the script's last line; the per-page counters divide by it.
constexpr int kPages = 50;

// The fixed seed gives the same grain whenever the scan is rebuilt. The 300 dpi tag sets the page
// size: 2480 / 300 is 8.27 inches, the width of A4.
const char* kMakeScript = R"(
import io, sys
import img2pdf
import numpy as np
from PIL import Image
h, w = 3508, 2480
y, x = np.mgrid[0:h, 0:w]
page = np.full((h, w, 3), 245, np.uint8)
# Lines of "text": dark bars, with paper grain, as a scanner gives them.
for top in range(300, 3200, 60):
    page[top:top + 22, 250:2230] = 40
rng = np.random.default_rng(3)
page = np.clip(page.astype(np.int16) + rng.integers(-8, 9, page.shape), 0, 255).astype(np.uint8)
jpeg = io.BytesIO()
Image.fromarray(page).save(jpeg, "JPEG", quality=90, dpi=(300, 300))
with open(sys.argv[1], "wb") as f:
    f.write(img2pdf.convert([jpeg.getvalue()] * 50))
)";

std::string InputPath() { return std::string(kDir) + "/scan50.pdf"; }

// An empty file counts as missing, so it is made again.
bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

bool MakeInput() {
    if (Exists(InputPath())) return true;
    mkdir(kDir, 0700);
    // The script writes under a temporary name and the rename publishes it, so an interrupted run
    // cannot leave a partial scan that Exists would accept.
    const std::string part = InputPath() + ".part";
    if (!benchsupport::RunChild({"/usr/bin/python3", "-c", kMakeScript, part}, nullptr)) return false;
    return rename(part.c_str(), InputPath().c_str()) == 0;
}

struct Figures {
    double seconds = 0;
    double outputMiB = 0;
};

// Processor seconds of every child waited for so far.
double ChildCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    // The microsecond sum may pass one second; dividing as a double carries it over. User 1.5 s
    // and system 0.7 s give 1 + 1200000 / 1e6 = 2.2. The figure is cumulative, so callers subtract
    // an earlier reading.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
// Carries figures from the compress cases to the ratio case within one process, keyed by the
// case's short name.
std::map<std::string, Figures>& Results() {
    static std::map<std::string, Figures> results;
    return results;
}

enum class Tool { kOursBalanced, kOursTarget, kGhostscript };

std::vector<std::string> Command(Tool tool, const std::string& output) {
    // Without -dBATCH and -dNOPAUSE ghostscript would wait for input at its prompt or between
    // pages and the run would not end.
    if (tool == Tool::kGhostscript)
        return {"gs",
                "-q",
                "-dBATCH",
                "-dNOPAUSE",
                "-dSAFER",
                "-sDEVICE=pdfwrite",
                "-dPDFSETTINGS=/ebook",
                "-sOutputFile=" + output,
                InputPath()};
    const std::string arguments =
        std::string(kDir) + (tool == Tool::kOursTarget ? "/target.json" : "/balanced.json");
    if (FILE* f = fopen(arguments.c_str(), "wb")) {
        // The path is put into the JSON unescaped, so kDir must stay free of quotes and
        // backslashes.
        if (tool == Tool::kOursTarget)
            fprintf(f, "{\"input_path\":\"%s\",\"target_max_kb\":4096}", InputPath().c_str());
        else fprintf(f, "{\"input_path\":\"%s\",\"quality_preset\":\"balanced\"}", InputPath().c_str());
        fclose(f);
    }
    return {OVPDF_TOOLBOX_EXE, "compress", arguments, output};
}

// The name is both the output file's suffix and the key in Results, so it must match what
// BM_ToolboxCompressRatios looks up. A failed run returns before storing anything.
void CompressCase(benchmark::State& state, Tool tool, const char* name) {
    if (!MakeInput()) {
        state.SkipWithError("input not made (python3-pil, python3-numpy, img2pdf)");
        return;
    }
    const std::string data = std::string(kDir) + "/data";
    mkdir(data.c_str(), 0700);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const std::string output = std::string(kDir) + "/out-" + name + ".pdf";
    const std::vector<std::string> command = Command(tool, output);
    long peak = 0;
    double total = 0;
    // Read after MakeInput, so the processor time of the Python child that builds the scan is left
    // out.
    const double cpuBefore = ChildCpuSeconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!benchsupport::RunChild(command, &peak)) {
            state.SkipWithError("compress failed (is the tool installed?)");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The cases are registered with UseManualTime, so this value is what the framework
        // reports; total repeats it for the counters.
        state.SetIterationTime(seconds);
        total += seconds;
    }
    struct stat info {};
    // Every iteration writes the same path, so this is the last run's size, or 0 if there is no
    // output.
    const double outputMiB = stat(output.c_str(), &info) == 0 ? double(info.st_size) / 1048576.0 : 0;
    const double perRun = total / double(state.iterations());
    state.counters["output_MiB"] = outputMiB;
    // For example, 20 s over 2 iterations is 10 s per run, or 200 ms for each of the 50 pages.
    state.counters["ms_per_page"] = perRun * 1000.0 / kPages;
    // Can exceed ms_per_page when the child works on several threads at once.
    state.counters["cpu_ms_per_page"] =
        (ChildCpuSeconds() - cpuBefore) * 1000.0 / double(state.iterations()) / kPages;
    state.counters["peak_MiB"] = double(peak) / 1024.0;
    Results()[name] = {perRun, outputMiB};
}

void BM_Ref_GhostscriptEbook(benchmark::State& state) { CompressCase(state, Tool::kGhostscript, "gs"); }
void BM_Velmor_ToolboxCompressBalanced(benchmark::State& state) {
    CompressCase(state, Tool::kOursBalanced, "balanced");
}
void BM_Velmor_ToolboxCompressTarget(benchmark::State& state) {
    CompressCase(state, Tool::kOursTarget, "target");
}

// Our time and size over ghostscript's (run after the cases above). Goal: time at most 1.
void BM_ToolboxCompressRatios(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Results().size());
    const auto& r = Results();
    const auto gs = r.find("gs"), balanced = r.find("balanced"), target = r.find("target");
    // A filtered or failed case has no entry. Only ghostscript's figures are checked for zero,
    // being the divisors.
    if (gs == r.end() || balanced == r.end() || target == r.end() || gs->second.seconds <= 0 ||
        gs->second.outputMiB <= 0) {
        state.SkipWithError("run the three compress cases first (no filter)");
        return;
    }
    // 6 s against ghostscript's 8 s gives 0.75; below 1 ours is faster, or smaller for the size
    // ratios.
    state.counters["balanced_time_vs_gs"] = balanced->second.seconds / gs->second.seconds;
    state.counters["target_time_vs_gs"] = target->second.seconds / gs->second.seconds;
    state.counters["balanced_size_vs_gs"] = balanced->second.outputMiB / gs->second.outputMiB;
    state.counters["target_size_vs_gs"] = target->second.outputMiB / gs->second.outputMiB;
}

}  // namespace

BENCHMARK(BM_Ref_GhostscriptEbook)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Velmor_ToolboxCompressBalanced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Velmor_ToolboxCompressTarget)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
// Registered last because cases run in registration order by default and this one reads the
// results of the other three.
BENCHMARK(BM_ToolboxCompressRatios)->Iterations(1);
