// Tool-box operations that carry pages over, by turns with qpdf and mutool on pages of R's
// reference manual (r-doc-pdf; inputs cut once with qpdf, cached under /tmp): merge of three
// 100-page documents, split of a 150-page document (its first 75 pages), watermark of 300 pages.
// Each iteration runs our driver `ovpdf-toolbox`, then `qpdf`, then `mutool` as child processes
// (the watermark: qpdf --overlay with a one-page stamp; mutool has no such command), so that a
// spell of load on the machine falls on all of them. Counters: seconds per run (wall clock; our
// driver writes through a temporary that it flushes to the device before renaming it, which the
// references do not) and the child's peak resident memory; ratios of ours over qpdf's and mutool's.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const char* kDir = "/tmp/velmor-bench-carry";

const char* kStampScript = R"(
import sys
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[1], pagesize=(612, 792))
c.setFillColorRGB(1, 0, 0, alpha=0.3)
c.setFont("Helvetica-Bold", 48)
c.drawCentredString(306, 396, "DRAFT")
c.save()
)";

std::string Path(const char* name) { return std::string(kDir) + "/" + name; }

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

// The inputs, cut once from the manual; false when they cannot be made.
bool MakeInputs() {
    if (Exists(Path("stamp.pdf"))) return true;
    mkdir(kDir, 0700);
    const char* manual = benchsupport::kRefManual;
    if (!Exists(manual)) return false;
    const struct {
        const char* name;
        const char* pages;
    } cuts[] = {{"a100.pdf", "1-100"},
                {"b100.pdf", "101-200"},
                {"c100.pdf", "201-300"},
                {"d150.pdf", "301-450"},
                {"e300.pdf", "451-750"}};
    for (const auto& cut : cuts)
        if (!benchsupport::RunChild({"qpdf", "--empty", "--pages", manual, cut.pages, "--", Path(cut.name)},
                                    nullptr))
            return false;
    const std::string stamp = Path("stamp.pdf.part");
    return benchsupport::RunChild({"/usr/bin/python3", "-c", kStampScript, stamp}, nullptr) &&
           rename(stamp.c_str(), Path("stamp.pdf").c_str()) == 0;
}

std::string Arguments(const char* name, const std::string& json) {
    const std::string path = Path(name);
    if (FILE* f = fopen(path.c_str(), "wb")) {
        fputs(json.c_str(), f);
        fclose(f);
    }
    return path;
}

struct Command {
    const char* tool;
    std::vector<std::string> argv;
};

std::vector<Command> Commands(const std::string& operation) {
    const std::string out = Path("out.pdf");
    if (operation == "merge") {
        const std::string list = Path("a100.pdf") + "|" + Path("b100.pdf") + "|" + Path("c100.pdf");
        return {
            {"ours",
             {OVPDF_TOOLBOX_EXE, "merge", Arguments("merge.json", "{\"input_paths\":\"" + list + "\"}"),
              out}},
            {"qpdf",
             {"qpdf", "--empty", "--pages", Path("a100.pdf"), Path("b100.pdf"), Path("c100.pdf"), "--", out}},
            {"mutool", {"mutool", "merge", "-o", out, Path("a100.pdf"), Path("b100.pdf"), Path("c100.pdf")}}};
    }
    if (operation == "split") {
        const std::string in = Path("d150.pdf");
        return {{"ours",
                 {OVPDF_TOOLBOX_EXE, "split",
                  Arguments("split.json", "{\"input_path\":\"" + in + "\",\"page_range\":\"1-75\"}"), out}},
                {"qpdf", {"qpdf", "--empty", "--pages", in, "1-75", "--", out}},
                {"mutool", {"mutool", "merge", "-o", out, in, "1-75"}}};
    }
    const std::string in = Path("e300.pdf");
    return {{"ours",
             {OVPDF_TOOLBOX_EXE, "watermark",
              Arguments("mark.json",
                        "{\"input_path\":\"" + in + "\",\"watermark_text\":\"DRAFT\",\"font_size\":48}"),
              out}},
            {"qpdf", {"qpdf", in, "--overlay", Path("stamp.pdf"), "--repeat=1", "--", out}}};
}

struct Figures {
    double seconds = 0;
    double peakMiB = 0;
};
std::map<std::string, Figures>& Results() {
    static std::map<std::string, Figures> results;
    return results;
}

void ByTurns(benchmark::State& state, const std::string& operation) {
    if (!MakeInputs()) {
        state.SkipWithError("inputs not made (r-doc-pdf, qpdf, python3-reportlab)");
        return;
    }
    const std::string data = Path("data");
    mkdir(data.c_str(), 0700);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const std::vector<Command> commands = Commands(operation);
    std::map<std::string, Figures> totals;
    for (auto _ : state) {
        for (const Command& command : commands) {
            // The child's own peak, from time(1): wait4's figure of a spawned child can be the
            // parent's size at the spawn.
            std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", Path("peak.txt")};
            argv.insert(argv.end(), command.argv.begin(), command.argv.end());
            (void)remove(Path("out.pdf").c_str());
            const auto start = std::chrono::steady_clock::now();
            if (!benchsupport::RunChild(argv, nullptr, "/dev/null", true)) {
                state.SkipWithError((std::string(command.tool) + " failed").c_str());
                return;
            }
            Figures& f = totals[command.tool];
            f.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            long peak = 0;
            if (FILE* file = fopen(Path("peak.txt").c_str(), "rb")) {
                if (fscanf(file, "%ld", &peak) != 1) peak = 0;
                fclose(file);
            }
            f.peakMiB = std::max(f.peakMiB, double(peak) / 1024.0);
        }
    }
    const double n = double(state.iterations());
    for (auto& [tool, f] : totals) {
        f.seconds /= n;
        state.counters[tool + "_s"] = f.seconds;
        state.counters[tool + "_peak_MiB"] = f.peakMiB;
        Results()[operation + "/" + tool] = f;
    }
    const Figures ours = totals["ours"], qpdf = totals["qpdf"];
    state.counters["time_vs_qpdf"] = ours.seconds / qpdf.seconds;
    if (totals.count("mutool")) state.counters["time_vs_mutool"] = ours.seconds / totals["mutool"].seconds;
    state.counters["mem_vs_qpdf"] = ours.peakMiB / qpdf.peakMiB;
}

void BM_CarryMerge3x100ByTurns(benchmark::State& state) { ByTurns(state, "merge"); }
void BM_CarrySplit150ByTurns(benchmark::State& state) { ByTurns(state, "split"); }
void BM_CarryWatermark300ByTurns(benchmark::State& state) { ByTurns(state, "watermark"); }

}  // namespace

BENCHMARK(BM_CarryMerge3x100ByTurns)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarrySplit150ByTurns)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarryWatermark300ByTurns)->Iterations(5)->Unit(benchmark::kMillisecond);
