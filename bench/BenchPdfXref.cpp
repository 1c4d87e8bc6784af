// Reading the cross-reference data of a PDF file and fetching every object, against libqpdf on the
// same bytes: the R reference manual (Debian r-doc-pdf; object streams and cross-reference
// streams) and generated files of 100,000 to 400,000 small objects in one classic table, which
// show that the cost grows linearly with the object count.
#include "File/Document/VPdfFile/VPdfXref.h"

#include <benchmark/benchmark.h>
// qpdf's headers ask which pointer-holder API a program uses; this one uses none.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string& RefMan() {
    static const std::string bytes = [] {
        std::ifstream in("/usr/share/R/doc/manual/fullrefman.pdf", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// n objects "k 0 obj << /Type /Item /Value k /Next k+1 0 R >> endobj" and one classic table.
const std::string& Generated(int64_t n) {
    static std::map<int64_t, std::string> files;
    std::string& file = files[n];
    if (!file.empty()) return file;
    file = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [] "
           "/Count 0 >> endobj\n";
    std::vector<size_t> offsets(size_t(n) + 3, 0);
    offsets[1] = 9;
    offsets[2] = file.find("2 0 obj");
    char line[128];
    for (int64_t k = 3; k < n + 3; ++k) {
        offsets[size_t(k)] = file.size();
        snprintf(line, sizeof line, "%lld 0 obj << /Type /Item /Value %lld /Next %lld 0 R >> endobj\n",
                 (long long)k, (long long)k, (long long)(k + 1));
        file += line;
    }
    const size_t xref = file.size();
    snprintf(line, sizeof line, "xref\n0 %lld\n0000000000 65535 f \n", (long long)(n + 3));
    file += line;
    for (int64_t k = 1; k < n + 3; ++k) {
        snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[size_t(k)]);
        file += line;
    }
    snprintf(line, sizeof line, "trailer << /Size %lld /Root 1 0 R >>\nstartxref\n%zu\n%%%%EOF\n",
             (long long)(n + 3), xref);
    file += line;
    return file;
}

void ReadOurs(benchmark::State& state, const std::string& file) {
    if (file.empty()) {
        state.SkipWithError("file missing (install r-doc-pdf)");
        return;
    }
    int64_t objects = 0;
    for (auto _ : state) {
        VPdfParser parser(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()));
        parser.ReadCrossReference();
        for (int32_t i = 0; i < parser.XrefCount(); ++i) {
            benchmark::DoNotOptimize(parser.GetObject(parser.XrefEntryAt(i)->objectNumber, 1));
        }
        objects = parser.XrefCount();
    }
    state.counters["objects"] = double(objects);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void ReadQpdf(benchmark::State& state, const std::string& file) {
    if (file.empty()) {
        state.SkipWithError("file missing (install r-doc-pdf)");
        return;
    }
    int64_t objects = 0;
    for (auto _ : state) {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("bench", file.data(), file.size());
        std::vector<QPDFObjectHandle> all = pdf.getAllObjects();
        for (QPDFObjectHandle& object : all) benchmark::DoNotOptimize(object.getTypeCode());
        objects = int64_t(all.size());
    }
    state.counters["objects"] = double(objects);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void BM_PdfXrefRefManOurs(benchmark::State& state) { ReadOurs(state, RefMan()); }
void BM_PdfXrefRefManQpdf(benchmark::State& state) { ReadQpdf(state, RefMan()); }
void BM_PdfXrefGeneratedOurs(benchmark::State& state) { ReadOurs(state, Generated(state.range(0))); }
void BM_PdfXrefGeneratedQpdf(benchmark::State& state) { ReadQpdf(state, Generated(state.range(0))); }

}  // namespace

BENCHMARK(BM_PdfXrefRefManOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfXrefRefManQpdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfXrefGeneratedOurs)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfXrefGeneratedQpdf)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);
