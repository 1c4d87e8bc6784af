// Shared pieces of the benchmarks that compare us with a reference program run as a child process:
// reading a whole file, running a program to completion with its peak memory, our own peak
// memory, where the large reference documents are installed, the generated 300-page scan and the
// generated 100,000-page document.
#pragma once

#include "File/Image/VJpegFile.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace benchsupport {

// r-doc-pdf's full reference manual (about 3,800 pages of text, tables and fonts).
inline const char* const kRefManual = "/usr/share/R/doc/manual/fullrefman.pdf";
// texlive-pictures-doc's graphics manual (about 1,300 pages, vector-heavy).
inline const char* const kPgfManual = "/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf";

// The whole file, or an empty vector when it cannot be read.
inline std::vector<uint8_t> ReadAll(const char* path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = fopen(path, "rb")) {
        uint8_t chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        fclose(f);
    }
    return bytes;
}

// Runs a program (looked up on PATH, no shell) to completion; true when it exits with 0. Its
// standard output goes to stdoutPath (created or truncated; /dev/null by default, so that it cannot
// mix with the benchmark's table) and, with quietErrors, its standard error to /dev/null. When
// peak is given, it receives the larger of its value and the child's peak resident memory in KiB.
inline bool RunChild(std::vector<std::string> args, long* peak, const char* stdoutPath = "/dev/null",
                     bool quietErrors = false) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    (void)posix_spawn_file_actions_addopen(&actions, 1, stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (quietErrors) (void)posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return false;
    if (peak != nullptr && usage.ru_maxrss > *peak) *peak = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The median of values (0 for none).
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// This process's peak resident memory so far, in MiB (a process-wide high-water mark: run a case
// in a process of its own, through --benchmark_filter, for a figure of its own).
inline double SelfPeakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// The generated scan: 300 A4 pages at 300 dpi, one 2480 x 3508 JPEG made with our encoder and
// wrapped 300 times by img2pdf (about 670 MB), made once and kept under /tmp between runs.
inline const char* const kScanDir = "/tmp/velmor-bench-scan";
inline const char* const kScanPage = "/tmp/velmor-bench-scan/page.jpg";
inline const char* const kScan = "/tmp/velmor-bench-scan/scan300.pdf";
inline constexpr int32_t kScanWidth = 2480, kScanHeight = 3508, kScanPages = 300;

// A page that looks like a scanned text page: off-white paper with grain, and lines of dark
// "words" in a text block.
inline bool MakeScanPage() {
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

// The scan's path, made first when missing (null when it cannot be made: img2pdf missing).
inline const char* ScanFile() {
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

// The 600-page scan: A4 pages at 300 dpi, each one 2480 x 3508 greyscale JPEG (twelve different
// pages in turn, each page its own image stream, about 250 MB), written by bench/make_scan.py once
// and kept under /tmp between runs. Null when it cannot be made (python3 with PIL missing).
inline const char* const kScan600 = "/tmp/velmor-bench-scan/scan600-grey.pdf";
inline const char* Scan600File() {
    struct stat info {};
    if (stat(kScan600, &info) == 0 && info.st_size > 0) return kScan600;
    mkdir(kScanDir, 0700);
    const std::string script = std::string(VELMOR_BENCH_SOURCE_DIR) + "/make_scan.py";
    if (!RunChild({"/usr/bin/python3", script, kScan600, "600", "grey"}, nullptr)) return nullptr;
    return kScan600;
}

// A 100-page scan whose pages are JPEG 2000 codestreams (A4 at 300 dpi, 2480 x 3508 colour, six
// resolution levels, about 65 MB), written by bench/make_scan.py once and kept under /tmp between
// runs. Null when it cannot be made (python3 with PIL missing).
inline const char* const kScanJpx = "/tmp/velmor-bench-scan/scan100-colour-jpx.pdf";
inline const char* ScanJpxFile() {
    struct stat info {};
    if (stat(kScanJpx, &info) == 0 && info.st_size > 0) return kScanJpx;
    mkdir(kScanDir, 0700);
    const std::string script = std::string(VELMOR_BENCH_SOURCE_DIR) + "/make_scan.py";
    if (!RunChild({"/usr/bin/python3", script, kScanJpx, "100", "colour", "jpx"}, nullptr)) return nullptr;
    return kScanJpx;
}

// A generated document of 100,000 letter-size pages under one flat page tree, each page a line of
// text in a font all pages share and a rule, its content a stream of its own, written with a
// classic cross-reference table: made once and kept under /tmp between runs.
inline const char* const kManyPages = "/tmp/velmor-bench-pages/pages100000.pdf";
inline constexpr int32_t kManyPagesCount = 100000;

// The generated document's path, made first when missing (null when it cannot be written).
inline const char* ManyPagesFile() {
    struct stat info {};
    if (stat(kManyPages, &info) == 0 && info.st_size > 0) return kManyPages;
    mkdir("/tmp/velmor-bench-pages", 0700);
    // Objects: 1 catalog, 2 page tree, 3 font, then page i as 4 + 2i and its content as 5 + 2i.
    const int32_t objects = 4 + 2 * kManyPagesCount;
    std::vector<size_t> offsets(size_t(objects), 0);
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    const auto object = [&](int32_t number, const std::string& body) {
        offsets[size_t(number)] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int32_t i = 0; i < kManyPagesCount; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    object(2, "<< /Type /Pages /Count " + std::to_string(kManyPagesCount) + " /Kids [" + kids + "] >>");
    object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int32_t i = 0; i < kManyPagesCount; ++i) {
        const std::string content = "BT /F1 24 Tf 72 700 Td (Page " + std::to_string(i + 1) + " of " +
                                    std::to_string(kManyPagesCount) + ") Tj ET 0 0 1 RG 72 72 m 540 72 l S";
        object(4 + 2 * i,
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
               ">> >> /Contents " +
                   std::to_string(5 + 2 * i) + " 0 R >>");
        object(5 + 2 * i,
               "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects) + "\n0000000000 65535 f \n";
    char entry[24];
    for (int32_t k = 1; k < objects; ++k) {
        snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets[size_t(k)]);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objects) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    const std::string partial = std::string(kManyPages) + ".part";
    FILE* f = fopen(partial.c_str(), "wb");
    if (f == nullptr) return nullptr;
    const bool written = fwrite(out.data(), 1, out.size(), f) == out.size();
    if (fclose(f) != 0 || !written || rename(partial.c_str(), kManyPages) != 0) return nullptr;
    return kManyPages;
}

}  // namespace benchsupport
