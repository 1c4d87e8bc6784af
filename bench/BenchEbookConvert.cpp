// Converting a large EPUB into the page model and writing it as PDF, against `pandoc -f epub -t
// plain` of the same book (a child process) in the same run. The book is generated at start: about
// 6 MB of Markdown text in 80 chapters (headings, paragraphs, lists, code blocks, some non-ASCII
// words), built into an EPUB 3 by pandoc in a private temporary folder. Counters: pages, and pages
// per second; the layout alone is timed on the same text as Markdown. Wall time throughout, since
// the reference runs in a child process.
#include "Apps/OVPDF/core/convert/PDFEpubConverter.h"
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kChapters = 80;
constexpr int kParagraphsPerChapter = 160;

// Deterministic prose: words from a small vocabulary (a few of them non-ASCII).
std::string MakeMarkdown() {
    static const char* const kWords[] = {
        "harbour",
        "morning",
        "the",
        "boats",
        "rocked",
        "slowly",
        "and",
        "wind",
        "caf\xC3\xA9",
        "na\xC3\xAFve",
        "sailor",
        "of",
        "lamps",
        "quay",
        "evening",
        "light",
        "stra\xC3\x9F"
        "e",
        "sea",
        "counted",
        "coins",
        "door",
        "home",
        "old",
        "painters",
        "walls",
        "\xC3\xA9t\xC3\xA9",
        "river",
    };
    const int wordCount = int(sizeof kWords / sizeof kWords[0]);
    uint32_t s = 0x9E3779B9u;
    auto next = [&]() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    std::string md = "---\ntitle: Generated Novel\nauthor: Bench Writer\n---\n\n";
    for (int c = 1; c <= kChapters; ++c) {
        md += "# Chapter " + std::to_string(c) + "\n\n";
        for (int p = 0; p < kParagraphsPerChapter; ++p) {
            if (p % 40 == 39) md += "## Part " + std::to_string(p / 40 + 1) + "\n\n";
            if (p % 25 == 24) {
                for (int i = 0; i < 4; ++i) md += std::string("- ") + kWords[next() % wordCount] + " item\n";
                md += "\n";
                continue;
            }
            if (p % 50 == 49) {
                md += "```\nlet x = " + std::to_string(next() % 1000) + ";\nprint(x);\n```\n\n";
                continue;
            }
            const int words = 40 + int(next() % 50);
            std::string para;
            for (int w = 0; w < words; ++w) {
                para += kWords[next() % wordCount];
                para += (w % 12 == 11) ? ". " : " ";
            }
            md += para + "\n\n";
        }
    }
    return md;
}

struct Book {
    std::string dir;
    std::string epub;
    std::string markdown;
    std::vector<uint8_t> bytes;
    bool ok = false;

    ~Book() {
        if (dir.empty()) return;
        unlink((dir + "/book.md").c_str());
        unlink(epub.c_str());
        unlink((dir + "/book.txt").c_str());
        rmdir(dir.c_str());
    }
};

const Book& TheBook() {
    static Book book = [] {
        Book b;
        char folder[] = "/tmp/velmor-bench-epub-XXXXXX";
        if (!mkdtemp(folder)) return b;
        b.dir = folder;
        b.markdown = MakeMarkdown();
        const std::string md = b.dir + "/book.md";
        if (FILE* f = fopen(md.c_str(), "wb")) {
            fwrite(b.markdown.data(), 1, b.markdown.size(), f);
            fclose(f);
        }
        b.epub = b.dir + "/book.epub";
        if (!benchsupport::RunChild({"pandoc", "-t", "epub3", "-o", b.epub, md}, nullptr)) return b;
        b.bytes = benchsupport::ReadAll(b.epub.c_str());
        b.ok = !b.bytes.empty();
        return b;
    }();
    return book;
}

void SetPageCounters(benchmark::State& state, int32_t pages, size_t bytes) {
    state.counters["pages"] = double(pages);
    state.counters["pages_per_s"] =
        benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// EPUB to page model to PDF bytes.
void BM_EpubConvertAndWrite_Ours(benchmark::State& state) {
    const Book& book = TheBook();
    if (!book.ok) {
        state.SkipWithError("pandoc could not build the book");
        return;
    }
    int32_t pages = 0;
    for (auto _ : state) {
        VPdfFile pdf;
        if (!ConvertEpubToPdf(book.bytes.data(), int64_t(book.bytes.size()), VString("book"), pdf)) {
            state.SkipWithError("conversion failed");
            return;
        }
        const VByteBuffer written = pdf.Serialize();
        benchmark::DoNotOptimize(written.Size());
        pages = pdf.PageCount();
    }
    SetPageCounters(state, pages, book.bytes.size());
}
BENCHMARK(BM_EpubConvertAndWrite_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// EPUB to page model only.
void BM_EpubConvert_Ours(benchmark::State& state) {
    const Book& book = TheBook();
    if (!book.ok) {
        state.SkipWithError("pandoc could not build the book");
        return;
    }
    int32_t pages = 0;
    for (auto _ : state) {
        VPdfFile pdf;
        (void)ConvertEpubToPdf(book.bytes.data(), int64_t(book.bytes.size()), VString("book"), pdf);
        pages = pdf.PageCount();
    }
    SetPageCounters(state, pages, book.bytes.size());
}
BENCHMARK(BM_EpubConvert_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The layout alone, over the book's Markdown source.
void BM_LayoutMarkdown_Ours(benchmark::State& state) {
    const Book& book = TheBook();
    const VString text(book.markdown.data(), int32_t(book.markdown.size()));
    int32_t pages = 0;
    for (auto _ : state) {
        VPdfFile pdf;
        LayoutTextAsPdf(VString("book"), VString("Text Document"), VString("MD"), text, pdf);
        pages = pdf.PageCount();
    }
    SetPageCounters(state, pages, book.markdown.size());
}
BENCHMARK(BM_LayoutMarkdown_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The reference: pandoc reads the same EPUB and writes its plain text.
void BM_EpubToPlain_Pandoc(benchmark::State& state) {
    const Book& book = TheBook();
    if (!book.ok) {
        state.SkipWithError("pandoc could not build the book");
        return;
    }
    const std::string out = book.dir + "/book.txt";
    for (auto _ : state) {
        if (!benchsupport::RunChild({"pandoc", "-f", "epub", "-t", "plain", book.epub}, nullptr,
                                    out.c_str())) {
            state.SkipWithError("pandoc failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(book.bytes.size()));
}
BENCHMARK(BM_EpubToPlain_Pandoc)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
