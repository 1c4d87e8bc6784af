// The tool box's OCR text layer on a 10-page A4 scan (English text typeset by reportlab,
// rasterised by pdftoppm -r 300 and wrapped by img2pdf; made once by the tests' ocr_scans.py and
// cached under /tmp), timed per page against the tesseract tool on the same rendered page images and
// against ocrmypdf on the same pages, one page at a time as our worker runs. Every run, ours and the
// references', has OMP_THREAD_LIMIT=1. Cases: our driver `ovpdf-toolbox ocr` over the whole scan
// (load, render, recognise, write), our recognition alone in this process with one engine for all
// pages, the scan loaded and saved without OCR, `tesseract page.png - ... tsv` per page image, `ocrmypdf
// --jobs 1 --force-ocr` per page file, and a last case with our seconds per page over each reference's.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Platform/VSysOcr.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* kDir = "/tmp/velmor-bench-ocr";
constexpr int kPages = 10;

std::string PathIn(const std::string& name) { return std::string(kDir) + "/" + name; }
std::string PagePng(int i) { return PathIn("page-" + std::to_string(i + 1) + ".png"); }
std::string PagePdf(int i) { return PathIn("page-" + std::to_string(i + 1) + ".pdf"); }

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

int g_ppi = 0;  // resolution of the page images, as the operation tells the engine

// The scan, its pages as single-page files (for ocrmypdf) and as our renderer's page images (for
// tesseract and our recognition), made once; false when they cannot be.
bool MakeInputs() {
    // Every run, ours in this process included (the engine's OpenMP runtime reads it when loaded).
    setenv("OMP_THREAD_LIMIT", "1", 1);
    const std::string scan = PathIn("english.pdf");
    if (!Exists(scan)) {
        mkdir(kDir, 0700);
        const std::string script =
            std::string(VELMOR_BENCH_SOURCE_DIR) + "/../tests/Apps/OVPDF/core/toolbox/ocr_scans.py";
        if (!benchsupport::RunChild({"/usr/bin/python3", script, "make", kDir, std::to_string(kPages)},
                                    nullptr))
            return false;
    }
    const std::vector<uint8_t> bytes = benchsupport::ReadAll(scan.c_str());
    VPdfFile pdf;
    if (!pdf.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr) || pdf.PageCount() != kPages)
        return false;
    g_ppi = PDFToolbox::OcrResolution(pdf.GetPage(0)->width);
    for (int i = 0; i < kPages; ++i) {
        if (!Exists(PagePng(i))) {
            const VPdfPage* page = pdf.GetPage(i);
            VByteBuffer png;
            if (!pdf.RenderPagePng(i, PDFToolbox::kOcrRenderWidth,
                                   PDFToolbox::OcrRenderHeight(page->width, page->height), 0, 0, png) ||
                !WriteBytes(PagePng(i), png.Data(), png.Size()))
                return false;
        }
        if (!Exists(PagePdf(i)) && !benchsupport::RunChild({"pdfseparate", "-f", std::to_string(i + 1), "-l",
                                                            std::to_string(i + 1), scan, PagePdf(i)},
                                                           nullptr))
            return false;
    }
    const std::string data = PathIn("data");
    mkdir(data.c_str(), 0700);
    setenv("XDG_DATA_HOME", data.c_str(), 1);  // our driver's store
    return true;
}

bool Ready(benchmark::State& state) {
    static const bool ready = MakeInputs();
    if (!ready)
        state.SkipWithError("inputs could not be made (python3-reportlab, pdftoppm, img2pdf, pdfseparate)");
    return ready;
}

std::map<std::string, double>& SecondsPerPage() {
    static std::map<std::string, double> results;
    return results;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Report(benchmark::State& state, const char* name, double seconds, int64_t runs) {
    const double perPage = seconds / double(runs * kPages);
    SecondsPerPage()[name] = perPage;
    state.counters["s_per_page"] = perPage;
    state.counters["pages"] = double(kPages);
}

void BM_OcrOurDriver(benchmark::State& state) {
    if (!Ready(state)) return;
    const std::string arguments = PathIn("args.json");
    if (FILE* f = fopen(arguments.c_str(), "wb")) {
        fprintf(f, "{\"input_path\":\"%s\",\"lang_hint\":\"en\"}", PathIn("english.pdf").c_str());
        fclose(f);
    }
    double seconds = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const double start = Now();
        if (!benchsupport::RunChild({OVPDF_TOOLBOX_EXE, "ocr", arguments, PathIn("ours.pdf")}, nullptr)) {
            state.SkipWithError("ovpdf-toolbox ocr failed");
            return;
        }
        seconds += Now() - start;
        ++runs;
    }
    Report(state, "driver", seconds, runs);
}

void BM_OcrOurRecognition(benchmark::State& state) {
    if (!Ready(state)) return;
    auto lines = std::make_unique<PDFToolbox::OcrLine[]>(PDFToolbox::kOcrMaxLines);
    double seconds = 0;
    int64_t runs = 0, total = 0;
    for (auto _ : state) {
        const double start = Now();
        VSysOcrEngine engine;  // one per operation, as the operation keeps it
        for (int i = 0; i < kPages; ++i)
            total +=
                PDFToolbox::RecognizeWithOcrEngine(engine, VString(PagePng(i).c_str()), VString("en"), g_ppi,
                                                   lines.get(), PDFToolbox::kOcrMaxLines, nullptr);
        seconds += Now() - start;
        ++runs;
    }
    if (total == 0) state.SkipWithError("nothing was recognised");
    Report(state, "recognition", seconds, runs);
}

// The scan loaded and saved again in this process, no OCR: the share of the driver's time that is
// the PDF engine's (decoding the page images, writing them back).
void BM_OcrScanLoadSave(benchmark::State& state) {
    if (!Ready(state)) return;
    const std::vector<uint8_t> bytes = benchsupport::ReadAll(PathIn("english.pdf").c_str());
    double seconds = 0;
    int64_t runs = 0, written = 0;
    for (auto _ : state) {
        const double start = Now();
        VPdfFile pdf;
        if (!pdf.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr) || pdf.PageCount() != kPages) {
            state.SkipWithError("the scan did not load");
            return;
        }
        written = int64_t(pdf.Serialize().Size());
        seconds += Now() - start;
        ++runs;
    }
    if (written == 0) state.SkipWithError("the scan was not saved");
    Report(state, "load_save", seconds, runs);
}

void BM_OcrTesseractTool(benchmark::State& state) {
    if (!Ready(state)) return;
    double seconds = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const double start = Now();
        for (int i = 0; i < kPages; ++i)
            if (!benchsupport::RunChild({"tesseract", PagePng(i), "-", "-l", "eng", "--psm", "3", "--dpi",
                                         std::to_string(g_ppi), "-c", "preserve_interword_spaces=1", "tsv"},
                                        nullptr, "/dev/null", true)) {
                state.SkipWithError("tesseract failed");
                return;
            }
        seconds += Now() - start;
        ++runs;
    }
    Report(state, "tesseract", seconds, runs);
}

void BM_OcrOcrmypdf(benchmark::State& state) {
    if (!Ready(state)) return;
    double seconds = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const double start = Now();
        for (int i = 0; i < kPages; ++i)
            if (!benchsupport::RunChild({"ocrmypdf", "--jobs", "1", "--force-ocr", "-l", "eng",
                                         "--output-type", "pdf", "--optimize", "0", "--quiet", PagePdf(i),
                                         PathIn("ocrmypdf.pdf")},
                                        nullptr, "/dev/null", true)) {
                state.SkipWithError("ocrmypdf failed");
                return;
            }
        seconds += Now() - start;
        ++runs;
    }
    Report(state, "ocrmypdf", seconds, runs);
}

// Our seconds per page over each reference's (below 1: we are faster).
void BM_OcrRatios(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(SecondsPerPage().size());
    const auto& r = SecondsPerPage();
    auto ratio = [&](const char* ours, const char* reference, const char* name) {
        if (r.count(ours) && r.count(reference) && r.at(reference) > 0)
            state.counters[name] = r.at(ours) / r.at(reference);
    };
    ratio("driver", "tesseract", "driver_over_tesseract");
    ratio("recognition", "tesseract", "recognition_over_tesseract");
    ratio("driver", "ocrmypdf", "driver_over_ocrmypdf");
}

BENCHMARK(BM_OcrOurDriver)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OcrOurRecognition)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OcrScanLoadSave)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OcrTesseractTool)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OcrOcrmypdf)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OcrRatios)->Iterations(1);

}  // namespace
