// Loading a large real PDF file: the R reference manual (r-doc-pdf's fullrefman.pdf, about 3,800
// pages) into the page model, against `pdftotext FILE /dev/null` (poppler-utils) run as a child
// process in the same run. Counters: pages, and the peak resident memory (MiB) of our process and
// of the child.
#include "File/Document/VPdfFile/VPdfFile.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* kManual = "/usr/share/R/doc/manual/fullrefman.pdf";

std::vector<uint8_t> ReadAll(const char* path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = fopen(path, "rb")) {
        uint8_t chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        fclose(f);
    }
    return bytes;
}

void BM_Velmor_PdfLoadRefman(benchmark::State& state) {
    const std::vector<uint8_t> file = ReadAll(kManual);
    if (file.empty()) {
        state.SkipWithError("fullrefman.pdf missing (package r-doc-pdf)");
        return;
    }
    int32_t pages = 0;
    for (auto _ : state) {
        VPdfFile document;
        if (!document.LoadFromBuffer(file.data(), int32_t(file.size()), nullptr))
            state.SkipWithError("load failed");
        pages = document.PageCount();
        benchmark::DoNotOptimize(document.pages.begin());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["pages"] = pages;
    state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void BM_Ref_PdftotextRefman(benchmark::State& state) {
    long peak = 0;
    for (auto _ : state) {
        std::string program = "pdftotext";
        std::string input = kManual;
        std::string output = "/dev/null";
        char* argv[] = {program.data(), input.data(), output.data(), nullptr};
        pid_t child = 0;
        if (posix_spawnp(&child, "pdftotext", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("pdftotext not installed (package poppler-utils)");
            return;
        }
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("pdftotext failed");
            return;
        }
        if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
    }
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

}  // namespace

// The reference first: a spawned child's peak counts the parent's memory at the time of the spawn.
BENCHMARK(BM_Ref_PdftotextRefman)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Velmor_PdfLoadRefman)->Unit(benchmark::kMillisecond)->MinTime(2.0);
