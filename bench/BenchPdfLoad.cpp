// Loading large PDF files into the page model, against `pdftotext FILE /dev/null` (poppler-utils)
// run as a child process in the same run: the R reference manual (r-doc-pdf's fullrefman.pdf,
// about 3,800 pages), and a generated scan of 300 A4 pages at 300 dpi (one 2480 x 3508 JPEG made
// with our encoder, wrapped 300 times by img2pdf, cached under /tmp). Counters: pages, and the peak
// resident memory (MiB) of our process and of the child. The scan's text (a load that decodes no
// picture) is timed against pdftotext of the scan as well. ru_maxrss is a process-wide high-water
// mark, so each of our cases runs in a process of its own (--benchmark_filter) for its own peak.
#include "Base/File/VFile.h"
#include "Base/Platform/VSysFileMap.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Image/VImageDecoder.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* kManual = benchsupport::kRefManual;

using benchsupport::kScanPage;
using benchsupport::ReadAll;
using benchsupport::RunChild;
using benchsupport::ScanFile;

// The file is read into a buffer the document shares (LoadFromBuffer's buffer overload), as the
// application does: the bytes are held once, by the caller and the document together.
void LoadCase(benchmark::State& state, const VByteBuffer& file) {
    int32_t pages = 0;
    for (auto _ : state) {
        VPdfFile document;
        if (!document.LoadFromBuffer(file, nullptr)) state.SkipWithError("load failed");
        pages = document.PageCount();
        benchmark::DoNotOptimize(document.pages.begin());
    }
    state.counters["pages"] = pages;
    state.counters["peak_MiB"] = benchsupport::SelfPeakMiB();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.Size()));
}

void BM_Velmor_PdfLoadRefman(benchmark::State& state) {
    const VByteBuffer file = VReadFileBytes(kManual);
    if (file.IsEmpty()) {
        state.SkipWithError("fullrefman.pdf missing (package r-doc-pdf)");
        return;
    }
    LoadCase(state, file);
}

void BM_Velmor_PdfLoadScan300(benchmark::State& state) {
    const char* path = ScanFile();
    const VByteBuffer file = path != nullptr ? VReadFileBytes(path) : VByteBuffer();
    if (file.IsEmpty()) {
        state.SkipWithError("scan not made (package img2pdf)");
        return;
    }
    LoadCase(state, file);
}

// One page of the scan decoded to RGBA: the image-decoding share of the scan's load time.
void BM_Velmor_PdfScanPageDecode(benchmark::State& state) {
    const std::vector<uint8_t> jpeg = ScanFile() != nullptr ? ReadAll(kScanPage) : std::vector<uint8_t>();
    if (jpeg.empty()) {
        state.SkipWithError("scan not made (package img2pdf)");
        return;
    }
    for (auto _ : state) {
        int32_t width = 0, height = 0;
        VByteBuffer pixels;
        if (!VImageDecoder::DecodeFormat(kVImageFormatJpeg, jpeg.data(), int32_t(jpeg.size()), &width,
                                         &height, &pixels, nullptr))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels.Data());
    }
}

// Text of the whole scan as `pdfprobe text` gets it: the file mapped, loaded without its pictures
// (read in place: nothing is decoded, and what the load does not read is not brought in) and every
// page's text gathered; against pdftotext writing the same.
void BM_Velmor_PdfTextScan300(benchmark::State& state) {
    const char* path = ScanFile();
    if (path == nullptr) {
        state.SkipWithError("scan not made (package img2pdf)");
        return;
    }
    // The benchmark program alone holds tens of MiB (every library is linked in): the load's own
    // share is the peak's growth over the peak before the first run (the framework calls this
    // function more than once).
    static const double before = benchsupport::SelfPeakMiB();
    int32_t pages = 0;
    for (auto _ : state) {
        VSysFileMap file;
        VPdfFile document;
        if (!file.Open(path, VByteBuffer::kMaxSize) ||
            !document.LoadWithoutPictures(file.Data(), int32_t(file.Size()), nullptr))
            state.SkipWithError("load failed");
        pages = document.PageCount();
        const VString text = document.GetAllText();
        benchmark::DoNotOptimize(text.Data());
    }
    state.counters["pages"] = pages;
    state.counters["peak_MiB"] = benchsupport::SelfPeakMiB();
    state.counters["added_MiB"] = benchsupport::SelfPeakMiB() - before;
}

void Pdftotext(benchmark::State& state, const char* path) {
    long peak = 0;
    if (path == nullptr) {
        state.SkipWithError("scan not made (package img2pdf)");
        return;
    }
    for (auto _ : state) {
        if (!RunChild({"pdftotext", path, "/dev/null"}, &peak)) {
            state.SkipWithError("pdftotext failed or missing (package poppler-utils)");
            return;
        }
    }
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

void BM_Ref_PdftotextRefman(benchmark::State& state) { Pdftotext(state, kManual); }
void BM_Ref_PdftotextScan300(benchmark::State& state) { Pdftotext(state, ScanFile()); }

}  // namespace

// The reference first: a spawned child's peak counts the parent's memory at the time of the spawn.
BENCHMARK(BM_Ref_PdftotextRefman)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Velmor_PdfLoadRefman)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Ref_PdftotextScan300)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Velmor_PdfLoadScan300)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Velmor_PdfTextScan300)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Velmor_PdfScanPageDecode)->Unit(benchmark::kMillisecond);
