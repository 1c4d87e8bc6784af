// SVG rendering and text search against poppler's tools, run as child processes in the same run.
// SVG: pages 1 to 100 of the R reference manual (r-doc-pdf's fullrefman.pdf) to SVG, ours on the
// loaded document against `pdftocairo -svg -f 1 -l 100` (whose parse of the file is spread over the
// pages); counters: pages, SVG bytes per page. Search: a generated 3000-page document (50 lines of
// text per page, written by our writer and cached under /tmp) searched for a word case-blind,
// against `pdfgrep -c -i -F`; ours both with the load included and on the loaded document.
#include "Base/File/VFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* kManual = benchsupport::kRefManual;
constexpr int32_t kSvgPages = 100;
const char* kWorkDir = "/tmp/velmor-bench-svg";
const char* kSearchDoc = "/tmp/velmor-bench-svg/search3000.pdf";
constexpr int32_t kSearchPages = 3000;
const char* kKeyword = "lorem";

int64_t FileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? int64_t(info.st_size) : -1;
}

// The manual, loaded once for every SVG case.
VPdfFile* Manual() {
    static VPdfFile* document = [] {
        const VByteBuffer file = VReadFileBytes(kManual);
        VPdfFile* d = new VPdfFile();
        if (file.IsEmpty() || !d->LoadFromBuffer(file.Data(), int32_t(file.Size()), nullptr)) {
            delete d;
            return static_cast<VPdfFile*>(nullptr);
        }
        return d;
    }();
    return document;
}

void BM_Velmor_SvgRefman(benchmark::State& state) {
    VPdfFile* document = Manual();
    if (document == nullptr || document->PageCount() < kSvgPages) {
        state.SkipWithError("fullrefman.pdf missing (package r-doc-pdf)");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (int32_t page = 0; page < kSvgPages; ++page) {
            const VString svg = document->RenderPageSvg(page, 0, 0);
            bytes += svg.Length();
        }
    }
    state.counters["pages"] = kSvgPages;
    state.counters["bytes_per_page"] = double(bytes) / kSvgPages;
    state.counters["pages_per_s"] =
        benchmark::Counter(double(kSvgPages) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Velmor_SvgRefman)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pdftocairo_SvgRefman(benchmark::State& state) {
    mkdir(kWorkDir, 0700);
    const std::string out = std::string(kWorkDir) + "/cairo.svg";
    for (auto _ : state) {
        if (!benchsupport::RunChild(
                {"pdftocairo", "-svg", "-f", "1", "-l", std::to_string(kSvgPages), kManual, out}, nullptr)) {
            state.SkipWithError("pdftocairo failed or missing (poppler-utils), or no fullrefman.pdf");
            return;
        }
    }
    state.counters["pages"] = kSvgPages;
    state.counters["bytes_per_page"] = double(FileSize(out)) / kSvgPages;
    state.counters["pages_per_s"] =
        benchmark::Counter(double(kSvgPages) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pdftocairo_SvgRefman)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The search document: 3000 pages of 50 lines each, a few of them carrying the keyword in
// different cases; written once by our writer and kept under /tmp.
const char* SearchDocument() {
    if (FileSize(kSearchDoc) > 0) return kSearchDoc;
    mkdir(kWorkDir, 0700);
    VPdfFile document;
    if (!document.CreateNew("search", "bench")) return nullptr;
    static const char* const kWords[] = {"alpha", "beta",  "gamma", "delta", "search", "text",
                                         "page",  "Lorem", "ipsum", "dolor", "LOREM",  "words"};
    uint32_t s = 12345;
    for (int32_t p = 0; p < kSearchPages; ++p) {
        const int32_t index = document.AddBlankPage(595, 842);
        if (index < 0) return nullptr;
        for (int32_t line = 0; line < 50; ++line) {
            std::string text;
            for (int w = 0; w < 10; ++w) {
                s = s * 1103515245u + 12345u;
                text += kWords[(s >> 16) % 12];
                text += ' ';
            }
            VPdfTextRun run;
            run.x = 40;
            run.y = 40 + 15 * float(line);
            run.fontSize = 10;
            run.text = text.c_str();
            run.width = VPdfEstimateTextWidth(run.text.Data(), 10, 0, 0, 100);
            if (!document.GetPage(index)->AddTextRun(run)) return nullptr;
        }
    }
    const VByteBuffer file = document.Serialize();
    const std::string partial = std::string(kSearchDoc) + ".part";
    FILE* f = fopen(partial.c_str(), "wb");
    if (f == nullptr) return nullptr;
    const bool written = fwrite(file.Data(), 1, file.Size(), f) == file.Size();
    if (fclose(f) != 0 || !written || rename(partial.c_str(), kSearchDoc) != 0) return nullptr;
    return kSearchDoc;
}

void BM_Velmor_SearchLoadAndFind3000(benchmark::State& state) {
    const char* path = SearchDocument();
    const VByteBuffer file = path ? VReadFileBytes(path) : VByteBuffer();
    if (file.IsEmpty()) {
        state.SkipWithError("the search document could not be made");
        return;
    }
    int32_t hits = 0;
    for (auto _ : state) {
        VPdfFile document;
        if (!document.LoadFromBuffer(file.Data(), int32_t(file.Size()), nullptr))
            state.SkipWithError("load failed");
        hits = document.Search(kKeyword, false, false, nullptr, 0);
    }
    state.counters["hits"] = hits;
}
BENCHMARK(BM_Velmor_SearchLoadAndFind3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Velmor_SearchLoaded3000(benchmark::State& state) {
    const char* path = SearchDocument();
    const VByteBuffer file = path ? VReadFileBytes(path) : VByteBuffer();
    VPdfFile document;
    if (file.IsEmpty() || !document.LoadFromBuffer(file.Data(), int32_t(file.Size()), nullptr)) {
        state.SkipWithError("the search document could not be made or loaded");
        return;
    }
    std::vector<VPdfSearchHit> hits(200);
    int32_t total = 0;
    for (auto _ : state) total = document.Search(kKeyword, false, false, hits.data(), 200);
    state.counters["hits"] = total;
}
BENCHMARK(BM_Velmor_SearchLoaded3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pdfgrep_Search3000(benchmark::State& state) {
    const char* path = SearchDocument();
    if (path == nullptr) {
        state.SkipWithError("the search document could not be made");
        return;
    }
    for (auto _ : state) {
        if (!benchsupport::RunChild({"pdfgrep", "-c", "-i", "-F", kKeyword, path}, nullptr)) {
            state.SkipWithError("pdfgrep failed or missing (package pdfgrep)");
            return;
        }
    }
}
BENCHMARK(BM_Pdfgrep_Search3000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
