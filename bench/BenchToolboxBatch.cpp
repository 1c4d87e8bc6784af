// The tool box's batch "to_png" at 1200 pixels wide over a 100-page mixed document (made once with
// qpdf, cached under /tmp): 40 pages of R's reference manual (text and tables), 40 of the PGF
// manual (vector drawings) and 20 scanned-style pages (img2pdf of noisy JPEGs). Our driver
// `ovpdf-toolbox batch`, `pdftoppm -png -scale-to-x 1200 -scale-to-y -1` and
// `mutool draw -w 1200` each render every page to PNG files as a child process in the same run.
// Counters: pages per second and the child's peak resident memory; a last case gives our rate
// over each reference's (the goal: at least half of pdftoppm's).
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const char* kDir = "/tmp/velmor-bench-batch";
constexpr int kPages = 100;

const char* kScanScript = R"(
import io, sys
import img2pdf
from PIL import Image
pages = []
for k in range(20):
    image = Image.effect_noise((1240, 1754), 40 + k).convert("RGB")
    jpeg = io.BytesIO()
    image.save(jpeg, "JPEG", quality=80, dpi=(150, 150))
    pages.append(jpeg.getvalue())
with open(sys.argv[1], "wb") as f:
    f.write(img2pdf.convert(pages))
)";

std::string InputPath() { return std::string(kDir) + "/mixed100.pdf"; }

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

bool MakeInput() {
    if (Exists(InputPath())) return true;
    mkdir(kDir, 0700);
    const std::string scans = std::string(kDir) + "/scans.pdf", part = InputPath() + ".part";
    if (!Exists(benchsupport::kRefManual) || !Exists(benchsupport::kPgfManual)) return false;
    if (!benchsupport::RunChild({"/usr/bin/python3", "-c", kScanScript, scans}, nullptr)) return false;
    if (!benchsupport::RunChild({"qpdf", "--empty", "--pages", benchsupport::kRefManual, "101-140",
                                 benchsupport::kPgfManual, "201-240", scans, "1-20", "--", part},
                                nullptr))
        return false;
    return rename(part.c_str(), InputPath().c_str()) == 0;
}

// Empties a folder of the PNG files a previous run left, so that every run writes afresh.
void EmptyFolder(const std::string& folder) {
    mkdir(folder.c_str(), 0700);
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') (void)remove((folder + "/" + e->d_name).c_str());
        closedir(d);
    }
}

int CountPng(const std::string& folder) {
    int n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) ++n;
        }
        closedir(d);
    }
    return n;
}

struct Figures {
    double pagesPerSecond = 0;
    double peakMiB = 0;
};
std::map<std::string, Figures>& Results() {
    static std::map<std::string, Figures> results;
    return results;
}

enum class Tool { kOurs, kPdftoppm, kMutool };

std::vector<std::string> Command(Tool tool, const std::string& folder) {
    switch (tool) {
    case Tool::kOurs: {
        const std::string arguments = std::string(kDir) + "/args.json";
        if (FILE* f = fopen(arguments.c_str(), "wb")) {
            fprintf(f, "{\"input_paths\":\"%s\",\"batch_action\":\"to_png\",\"param1\":\"1200\"}",
                    InputPath().c_str());
            fclose(f);
        }
        return {OVPDF_TOOLBOX_EXE, "batch", arguments, folder};
    }
    case Tool::kPdftoppm:
        return {"pdftoppm", "-png", "-scale-to-x", "1200", "-scale-to-y", "-1", InputPath(), folder + "/p"};
    case Tool::kMutool: return {"mutool", "draw", "-q", "-w", "1200", "-o", folder + "/p%d.png", InputPath()};
    }
    return {};
}

void RenderCase(benchmark::State& state, Tool tool, const char* name) {
    if (!MakeInput()) {
        state.SkipWithError("input not made (r-doc-pdf, texlive-pictures-doc, qpdf, img2pdf, python3-pil)");
        return;
    }
    const std::string data = std::string(kDir) + "/data";
    mkdir(data.c_str(), 0700);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const std::string folder = std::string(kDir) + "/out-" + name;
    const std::vector<std::string> command = Command(tool, folder);
    long peak = 0;
    double total = 0;
    for (auto _ : state) {
        EmptyFolder(folder);  // outside the manual time
        const auto start = std::chrono::steady_clock::now();
        if (!benchsupport::RunChild(command, &peak, "/dev/null", true)) {
            state.SkipWithError("rendering failed (is the tool installed?)");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const int written = CountPng(folder);
    const double rate = double(kPages) * double(state.iterations()) / total;
    state.counters["pages"] = written;
    state.counters["pages_per_s"] = rate;
    state.counters["peak_MiB"] = double(peak) / 1024.0;
    if (written != kPages) state.SkipWithError("not every page was written");
    Results()[name] = {rate, double(peak) / 1024.0};
}

void BM_Velmor_ToolboxBatchToPng(benchmark::State& state) { RenderCase(state, Tool::kOurs, "ours"); }
void BM_Ref_PdftoppmPng(benchmark::State& state) { RenderCase(state, Tool::kPdftoppm, "pdftoppm"); }
void BM_Ref_MutoolDrawPng(benchmark::State& state) { RenderCase(state, Tool::kMutool, "mutool"); }

// Our pages per second over each reference's (run after the three cases above); the goal is a
// ratio of at least 0.5 against pdftoppm.
void BM_ToolboxBatchToPngRatios(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Results().size());
    const auto& r = Results();
    const auto ours = r.find("ours"), poppler = r.find("pdftoppm"), mupdf = r.find("mutool");
    if (ours == r.end() || poppler == r.end() || mupdf == r.end()) {
        state.SkipWithError("run the three to_png cases first (no filter)");
        return;
    }
    state.counters["rate_vs_pdftoppm"] = ours->second.pagesPerSecond / poppler->second.pagesPerSecond;
    state.counters["rate_vs_mutool"] = ours->second.pagesPerSecond / mupdf->second.pagesPerSecond;
    state.counters["mem_vs_pdftoppm"] = ours->second.peakMiB / poppler->second.peakMiB;
    state.counters["mem_vs_mutool"] = ours->second.peakMiB / mupdf->second.peakMiB;
}

}  // namespace

// The child processes first: a spawned child's peak counts the parent's memory at the spawn.
BENCHMARK(BM_Ref_PdftoppmPng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Ref_MutoolDrawPng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Velmor_ToolboxBatchToPng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ToolboxBatchToPngRatios)->Iterations(1);
