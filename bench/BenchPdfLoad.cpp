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
#include "File/Image/VJpegFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* kManual = benchsupport::kRefManual;

const char* kScanDir = "/tmp/velmor-bench-scan";
const char* kScanPage = "/tmp/velmor-bench-scan/page.jpg";
const char* kScan = "/tmp/velmor-bench-scan/scan300.pdf";
constexpr int32_t kScanWidth = 2480, kScanHeight = 3508, kScanPages = 300;

using benchsupport::ReadAll;
using benchsupport::RunChild;

// A page that looks like a scanned text page: off-white paper with grain, and lines of dark
// "words" in a text block.
bool MakeScanPage() {
    std::vector<uint8_t> rgba(size_t(kScanWidth) * kScanHeight * 4);
    uint32_t s = 0x2545f491u;
    for (int32_t y = 0; y < kScanHeight; ++y) {
        const bool textLine = y > 300 && y < kScanHeight - 300 && (y % 60) < 34;
        for (int32_t x = 0; x < kScanWidth; ++x) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            const bool ink = textLine && x > 250 && x < kScanWidth - 250 &&
                             ((x / 23 + y / 60 * 7) % 9) != 0 && (x % 23) < 17 && ((s >> 8) & 7) != 0;
            const int32_t v = (ink ? 30 : 238) + int32_t(s & 3);
            uint8_t* p = &rgba[(size_t(y) * kScanWidth + x) * 4];
            p[0] = uint8_t(v);
            p[1] = uint8_t(v);
            p[2] = uint8_t(v - 4);
            p[3] = 255;
        }
    }
    const VByteBuffer jpeg = VJpegFile::EncodeRgba(rgba.data(), kScanWidth, kScanHeight, 82, 1);
    if (jpeg.IsEmpty()) return false;
    FILE* f = fopen(kScanPage, "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(jpeg.Data(), 1, jpeg.Size(), f) == jpeg.Size();
    return fclose(f) == 0 && ok;
}

// The 300-page scan, made once and kept under /tmp between runs.
const char* ScanFile() {
    struct stat info {};
    if (stat(kScan, &info) == 0 && info.st_size > 0) return kScan;
    mkdir(kScanDir, 0700);
    if (!MakeScanPage()) return nullptr;
    const std::string partial = std::string(kScan) + ".part";
    std::vector<std::string> args = {"img2pdf", "--output", partial};
    for (int32_t i = 0; i < kScanPages; ++i) args.push_back(kScanPage);
    if (!RunChild(args, nullptr) || rename(partial.c_str(), kScan) != 0) return nullptr;
    return kScan;
}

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
