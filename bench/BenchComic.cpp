// A comic of 100 JPEG pages (1000 x 1300 pixels each, 520 MB of RGBA in all, inside the 512 MiB
// decoded budget) converted to the page model and written out as PDF, against img2pdf of the same
// pictures in the same run (a child process). The pictures are made once with our encoder and kept
// under /tmp with the stored ZIP that holds them. Counters: pages, output MiB, minor page faults,
// the wall time of each phase (convert_ms: reading and converting the archive, serialize_ms,
// write_ms, free_ms), and the peak resident memory (MiB) of our process and of the child; run each
// case in a process of its own (--benchmark_filter) for our own peak, since ru_maxrss is a
// process-wide high-water mark. On a busy machine compare the processor times: ours (cpu_ms, every
// thread of the process) against the child's (child_cpu_ms), and the fault counts. In a virtual
// machine the first touch of fresh memory dominates: the RGBA pages are cleared by the kernel.
// The serial case decodes every picture on the calling thread.
#include "Apps/OVPDF/core/convert/PDFComicConverter.h"
#include "Base/File/VFile.h"
#include "Data/Archive/VZipFile.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Image/VJpegFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* kComicDir = "/tmp/velmor-bench-comic";
const char* kComicArchive = "/tmp/velmor-bench-comic/comic.cbz";
constexpr int32_t kPageWidth = 1000, kPageHeight = 1300, kPages = 100;

std::string PagePath(int32_t i) {
    char name[64];
    snprintf(name, sizeof name, "%s/p%03d.jpg", kComicDir, i + 1);
    return name;
}

// A drawn page: a coloured gradient background with dark panels and page-dependent stripes.
VByteBuffer MakePage(int32_t page) {
    std::vector<uint8_t> rgba(size_t(kPageWidth) * kPageHeight * 4);
    for (int32_t y = 0; y < kPageHeight; ++y) {
        for (int32_t x = 0; x < kPageWidth; ++x) {
            uint8_t* p = &rgba[(size_t(y) * kPageWidth + x) * 4];
            const bool panel = (x % 500) > 20 && (y % 430) > 20 && ((x + y + page * 37) % 97) > 3;
            p[0] = uint8_t(panel ? (x * 255 / kPageWidth + page * 5) : 15);
            p[1] = uint8_t(panel ? (y * 255 / kPageHeight) : 23);
            p[2] = uint8_t(panel ? ((x ^ y) + page) : 42);
            p[3] = 255;
        }
    }
    return VJpegFile::EncodeRgba(rgba.data(), kPageWidth, kPageHeight, 85, 1);
}

// The pictures and the stored CBZ, made once and kept between runs.
bool MakeComic() {
    struct stat info {};
    if (stat(kComicArchive, &info) == 0 && info.st_size > 0) return true;
    mkdir(kComicDir, 0700);
    std::vector<VByteBuffer> pages;
    std::vector<std::string> names;
    for (int32_t i = 0; i < kPages; ++i) {
        pages.push_back(MakePage(i));
        if (pages.back().IsEmpty() || !VAtomicWriteBuffer(VString(PagePath(i).c_str()), pages.back()))
            return false;
        char name[32];
        snprintf(name, sizeof name, "p%d.jpg", i + 1);
        names.push_back(name);
    }
    std::vector<VZipWriteEntry> entries;
    for (int32_t i = 0; i < kPages; ++i)
        entries.push_back(
            {names[size_t(i)].c_str(), pages[size_t(i)].Data(), pages[size_t(i)].Size(), false});
    const VByteBuffer archive = VZipFile::BuildArchive(entries.data(), uint32_t(entries.size()));
    return !archive.IsEmpty() && VAtomicWriteBuffer(VString(kComicArchive), archive);
}

// workers: 0 the converter's default pool, 1 every picture decoded on the calling thread.
void RunComic(benchmark::State& state, int32_t workers) {
    if (!MakeComic()) {
        state.SkipWithError("comic not made");
        return;
    }
    const std::string out = std::string(kComicDir) + "/ours.pdf";
    int32_t pages = 0;
    int64_t written = 0;
    // Page faults count apart from the time: in a virtual machine each costs microseconds.
    struct rusage before {};
    (void)getrusage(RUSAGE_SELF, &before);
    // Wall time of each phase (ms, summed over the iterations): reading the archive and converting
    // it, serialising the model, writing the file, and freeing the model.
    using Clock = std::chrono::steady_clock;
    double phase[4] = {};
    auto lap = [&phase](int32_t i, Clock::time_point& from) {
        const Clock::time_point now = Clock::now();
        phase[i] += std::chrono::duration<double, std::milli>(now - from).count();
        from = now;
    };
    for (auto _ : state) {
        Clock::time_point t = Clock::now();
        const VByteBuffer file = VReadFileBytes(kComicArchive);
        VPdfFile* pdf = new VPdfFile;
        if (!ConvertComicArchiveToPdf(file.Data(), int64_t(file.Size()), VString("comic"), VString("CBZ"),
                                      *pdf, workers, -1)) {
            state.SkipWithError("conversion failed");
            delete pdf;
            return;
        }
        lap(0, t);
        pages = pdf->PageCount();
        VByteBuffer bytes = pdf->Serialize();
        written = int64_t(bytes.Size());
        lap(1, t);
        // A plain write, as the reference makes it (no flush to the disk).
        FILE* f = fopen(out.c_str(), "wb");
        const bool wrote = f != nullptr && fwrite(bytes.Data(), 1, bytes.Size(), f) == bytes.Size();
        if (f == nullptr || fclose(f) != 0 || !wrote || bytes.IsEmpty()) state.SkipWithError("write failed");
        lap(2, t);
        delete pdf;
        bytes.Reset();
        lap(3, t);
    }
    struct rusage after {};
    (void)getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                       seconds(before.ru_stime);
    state.counters["cpu_ms"] = cpu * 1000.0 / double(state.iterations());
    state.counters["minor_faults"] =
        benchmark::Counter(double(after.ru_minflt - before.ru_minflt), benchmark::Counter::kAvgIterations);
    const char* const kPhases[4] = {"convert_ms", "serialize_ms", "write_ms", "free_ms"};
    for (int32_t i = 0; i < 4; ++i) state.counters[kPhases[i]] = phase[i] / double(state.iterations());
    state.counters["pages"] = pages;
    state.counters["out_MiB"] = double(written) / 1048576.0;
    state.counters["peak_MiB"] = benchsupport::SelfPeakMiB();
}

void BM_Velmor_Comic100Jpeg(benchmark::State& state) { RunComic(state, 0); }
void BM_Velmor_Comic100JpegSerial(benchmark::State& state) { RunComic(state, 1); }

void BM_Ref_Img2pdfComic100Jpeg(benchmark::State& state) {
    if (!MakeComic()) {
        state.SkipWithError("comic not made");
        return;
    }
    std::vector<std::string> args = {"img2pdf", "--output", std::string(kComicDir) + "/img2pdf.pdf"};
    for (int32_t i = 0; i < kPages; ++i) args.push_back(PagePath(i));
    long peak = 0;
    for (auto _ : state) {
        if (!benchsupport::RunChild(args, &peak)) {
            state.SkipWithError("img2pdf failed or missing (package img2pdf)");
            return;
        }
    }
    // The children's processor time (user and system) per run: comparable with our CPU column.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const double seconds = double(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                           double(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    state.counters["child_cpu_ms"] = seconds * 1000.0 / double(state.iterations());
    state.counters["peak_MiB"] = double(peak) / 1024.0;
}

}  // namespace

// The reference first: a spawned child's peak counts the parent's memory at the time of the spawn.
BENCHMARK(BM_Ref_Img2pdfComic100Jpeg)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// Wall time (UseRealTime): the pictures are decoded on worker threads.
BENCHMARK(BM_Velmor_Comic100Jpeg)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Velmor_Comic100JpegSerial)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
