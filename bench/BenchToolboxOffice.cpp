// Converting the text of 100- and 1000-page PDFs (reportlab: a heading, 48 lines of words, a
// three-column table row and amounts per page) to Word, Excel and PowerPoint through our tool-box
// driver, against `pdftotext` of the same file in the same run, both as child processes (start-up
// included). Counters: pages and ms per page (flat from 100 to 1000 pages when nothing is quadratic).
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Times child processes that turn a generated PDF into text or an Office file. Each registered
// case enters ConvertCase with a target format; it makes the input PDF if it is missing, writes
// the tool's arguments as JSON, then starts the same command once per iteration and reports wall
// time. Inputs, argument files and outputs share this folder, and the PDFs stay there for later
// cases and runs.
const char* kDir = "/tmp/velmor-bench-office";

// Takes the output path and the page count as arguments. Each page starts its 11-word lines one
// word further on, so neighbouring pages differ. The lowest text line sits at 760 - 14 * 43 = 158,
// above the table row at 120.
const char* kMakeScript = R"(
import sys
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas
pages = int(sys.argv[2])
c = canvas.Canvas(sys.argv[1], pagesize=A4)
words = "office export page text with ordinary words numbers and punctuation, set in lines".split()
for page in range(pages):
    c.setFont("Helvetica-Bold", 18)
    c.drawString(60, 790, "Report section %d" % (page + 1))
    c.setFont("Times-Roman", 11)
    for line in range(44):
        c.drawString(60, 760 - 14 * line, " ".join(words[(line + page + k) % len(words)] for k in range(11)))
    c.setFont("Helvetica", 10)
    for column, text in enumerate(["Item %d" % page, "1,234.50", "USD %d" % page]):
        c.drawString(60 + 150 * column, 120, text)
    c.showPage()
c.save()
)";

std::string InputPath(int pages) { return std::string(kDir) + "/in" + std::to_string(pages) + ".pdf"; }

// A non-empty PDF from an earlier run is reused as it is, so delete the folder after changing
// kMakeScript.
bool MakeInput(int pages) {
    struct stat info {};
    if (stat(InputPath(pages).c_str(), &info) == 0 && info.st_size > 0) return true;
    mkdir(kDir, 0700);
    // Written under another name and renamed only on success, so an interrupted script cannot
    // leave a half-written PDF that the size check above would accept.
    const std::string partial = InputPath(pages) + ".part";
    return benchsupport::RunChild({"/usr/bin/python3", "-c", kMakeScript, partial, std::to_string(pages)},
                                  nullptr) &&
           rename(partial.c_str(), InputPath(pages).c_str()) == 0;
}

void ConvertCase(benchmark::State& state, const char* format) {
    const int pages = int(state.range(0));
    if (!MakeInput(pages)) {
        state.SkipWithError("input not made (package python3-reportlab)");
        return;
    }
    const std::string data = std::string(kDir) + "/data";
    mkdir(data.c_str(), 0700);
    // Set before the tool starts, so a child that inherits the environment and follows XDG keeps
    // its user data in the bench folder.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const std::string arguments = std::string(kDir) + "/args-" + format + std::to_string(pages) + ".json";
    if (FILE* f = fopen(arguments.c_str(), "wb")) {
        // The values go in without JSON escaping, so the folder and format names must stay free of
        // quotes and backslashes.
        fprintf(f, "{\"input_path\":\"%s\",\"target_format\":\"%s\"}", InputPath(pages).c_str(), format);
        fclose(f);
    }
    const std::string output = std::string(kDir) + "/out." + format;
    std::vector<std::string> command = {OVPDF_TOOLBOX_EXE, "pdf_to_office", arguments, output};
    // The reference case replaces the whole command and discards its text.
    if (std::string(format) == "txt") command = {"pdftotext", InputPath(pages), "/dev/null"};
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!benchsupport::RunChild(command, nullptr)) {
            state.SkipWithError("conversion failed (is the tool installed?)");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Used as the iteration's time because the cases are registered with UseManualTime.
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["pages"] = pages;
    // Mean per iteration, then per page: 2 s over 5 iterations of 100 pages gives 2000 / 5 / 100 =
    // 4 ms.
    state.counters["ms_per_page"] = total * 1000.0 / double(state.iterations()) / pages;
}

void BM_Ref_PdftotextOffice(benchmark::State& state) { ConvertCase(state, "txt"); }
void BM_Velmor_ToolboxToDocx(benchmark::State& state) { ConvertCase(state, "docx"); }
void BM_Velmor_ToolboxToXlsx(benchmark::State& state) { ConvertCase(state, "xlsx"); }
void BM_Velmor_ToolboxToPptx(benchmark::State& state) { ConvertCase(state, "pptx"); }

}  // namespace

BENCHMARK(BM_Ref_PdftotextOffice)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Velmor_ToolboxToDocx)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Velmor_ToolboxToXlsx)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Velmor_ToolboxToPptx)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
