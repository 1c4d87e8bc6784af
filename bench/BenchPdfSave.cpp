// Full save of the R reference manual (r-doc-pdf's fullrefman.pdf, about 3,800 pages) against
// `qpdf IN OUT` and `mutool clean -gz IN OUT` (mupdf-tools) run as child processes in the same run.
// Throughput is the input file's size per save, over wall-clock time (the tools run in children). The tools
// read and write the file; so does the Velmor_PdfLoadSave case (load, full save, atomic write), while
// Velmor_PdfSave times the writer alone on a loaded document.
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* kManual = benchsupport::kRefManual;
const char* kOutput = "/tmp/velmor-bench-save.pdf";

const std::vector<uint8_t>& Manual() {
    static const std::vector<uint8_t> file = benchsupport::ReadAll(kManual);
    return file;
}

bool Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    // qpdf exits with 3 when it wrote the file after warnings.
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
}

void BM_Velmor_PdfSave(benchmark::State& state) {
    const std::vector<uint8_t>& file = Manual();
    VPdfFile document;
    if (file.empty() || !document.LoadFromBuffer(file.data(), int32_t(file.size()), nullptr)) {
        state.SkipWithError("fullrefman.pdf missing or not loaded (package r-doc-pdf)");
        return;
    }
    uint32_t written = 0;
    for (auto _ : state) {
        const VByteBuffer out = document.Serialize();
        if (out.IsEmpty()) state.SkipWithError("save failed");
        written = out.Size();
        benchmark::DoNotOptimize(out.Data());
    }
    state.counters["pages"] = document.PageCount();
    state.counters["out_MiB"] = double(written) / 1048576.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void BM_Velmor_PdfLoadSave(benchmark::State& state) {
    const std::vector<uint8_t>& file = Manual();
    if (file.empty()) {
        state.SkipWithError("fullrefman.pdf missing (package r-doc-pdf)");
        return;
    }
    for (auto _ : state) {
        VPdfFile document;
        if (!document.LoadFromBuffer(file.data(), int32_t(file.size()), nullptr) ||
            !VAtomicWriteBuffer(VString(kOutput), document.Serialize()))
            state.SkipWithError("load or save failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void Tool(benchmark::State& state, std::vector<std::string> args, const char* package) {
    if (Manual().empty()) {
        state.SkipWithError("fullrefman.pdf missing (package r-doc-pdf)");
        return;
    }
    for (auto _ : state) {
        if (!Run(args)) {
            state.SkipWithError(package);
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Manual().size()));
}

void BM_Ref_QpdfSave(benchmark::State& state) {
    Tool(state, {"qpdf", kManual, kOutput}, "qpdf failed or missing (package qpdf)");
}
void BM_Ref_MutoolCleanGz(benchmark::State& state) {
    Tool(state, {"mutool", "clean", "-gz", kManual, kOutput},
         "mutool failed or missing (package mupdf-tools)");
}

}  // namespace

BENCHMARK(BM_Ref_QpdfSave)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ref_MutoolCleanGz)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Velmor_PdfLoadSave)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Velmor_PdfSave)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
