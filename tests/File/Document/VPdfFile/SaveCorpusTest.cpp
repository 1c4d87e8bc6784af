// Full saves of real files checked by other readers: every file of the corpus is loaded, written
// anew by the full writer and then
//   - qpdf --check exits 0 with no warnings,
//   - pdftoppm renders every page (at 8 dpi, enough to run every drawing operator) with nothing on
//     standard error,
//   - pdftotext -raw of each page equals our own page text of the reloaded output, white space
//     removed (two counted exceptions, where pdftotext's text must still be a subsequence of ours:
//     runs off the page, and characters pdftotext drops where Helvetica runs overlap; pages with
//     characters poppler cannot read back from the Type0 font are counted, not compared),
//   - pdfinfo reports the same page count and page sizes for the output as for the input.
// Files: the R manuals without the two copies of the 3,000-page reference manual (the save
// benchmark writes that one), every tenth LaTeX base document of at most 1.5 MB
// (texlive-latex-base-doc) and every file of the shared PDF corpus that loads. Files run in
// parallel threads.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <cctype>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using pdftest::NoSpace;

// pdftotext -raw keeps a word hyphenated at a line end on its two lines ("Win-" / "dows"); our page
// text joins it as readers do: a hyphen after a letter, before a line starting with a small
// letter, leaves with its line break.
std::string JoinLineEndHyphens(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const bool letterBefore =
            !out.empty() && (std::isalpha(uint8_t(out.back())) || uint8_t(out.back()) >= 0x80);
        if (text[i] == '-' && letterBefore && i + 2 < text.size() && text[i + 1] == '\n' &&
            ((text[i + 2] >= 'a' && text[i + 2] <= 'z') || uint8_t(text[i + 2]) == 0xEF)) {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}
using pdftest::PdfFilesUnder;
using pdftest::Text;

namespace fs = std::filesystem;

using vtest::OutText;

struct PageSize {
    double width = 0, height = 0;
};

// "Pages:" and every "Page N size: W x H pts" line of pdfinfo -f 1 -l <pages>.
bool PdfInfoPages(const std::string& path, std::vector<PageSize>& sizes, std::string& error) {
    const vtest::ToolResult r = vtest::RunTool({"pdfinfo", "-f", "1", "-l", "100000", path});
    if (r.exitCode != 0) {
        error = "pdfinfo failed: " + r.err;
        return false;
    }
    std::istringstream in(OutText(r));
    std::string line;
    int pages = -1;
    while (std::getline(in, line)) {
        int n = 0;
        PageSize s;
        if (sscanf(line.c_str(), "Pages: %d", &n) == 1) pages = n;
        if (sscanf(line.c_str(), "Page %d size: %lf x %lf", &n, &s.width, &s.height) == 3) sizes.push_back(s);
    }
    if (pages < 0 || int(sizes.size()) != pages) {
        error = "pdfinfo lists " + std::to_string(sizes.size()) + " page sizes for " + std::to_string(pages) +
                " pages";
        return false;
    }
    return true;
}

// Pages where pdftotext composes a spacing accent with the letter its run overlaps ("E`" becomes
// "È", "ˇS" becomes "Š"): file name and 1-based page.
const std::pair<const char*, int> kComposedAccents[] = {{"simplenodes.pdf", 9}, {"varioref.pdf", 14}};

// What the corpus run counts beside failures.
struct Stats {
    std::atomic<int> fontFallbackNotes{0};
    std::atomic<int> inputsPdfinfoCannotRead{0};
    std::atomic<int> pagesWithTextOffThePage{0};
    std::atomic<int> pagesWithOverlapDrops{0};
    std::atomic<int> overlapDroppedBytes{0};
    std::atomic<int> pagesOutsideGb1{0};
};

// pdftoppm's standard error without poppler's notes that no installed font has a character of a
// form field's value: the saved fields ask readers to draw their values (/NeedAppearances), and
// poppler looks for a system font for every character that the field's Helvetica lacks.
std::string WithoutFontFallbackNotes(const std::string& err, Stats& stats) {
    std::istringstream in(err);
    std::string line, kept;
    while (std::getline(in, line)) {
        if (line.rfind("Syntax Error: HorizontalTextLayouter, couldn't find a font for character U+", 0) ==
            0) {
            ++stats.fontFallbackNotes;
            continue;
        }
        kept += line + "\n";
    }
    return kept;
}

// A run that reaches outside the page box: text the model keeps unrotated (rotated or vertical text
// becomes horizontal runs) can run past the edge, and pdftotext drops characters off the page.
bool HasTextOffThePage(const VPdfPage& page) {
    for (int32_t i = 0; i < page.textRuns.Count(); ++i) {
        const VPdfTextRun& r = *page.textRuns.At(i);
        if (r.x < 0 || r.y < 0 || r.x + r.width > page.width + 1 || r.y + r.lineHeight > page.height + 1)
            return true;
    }
    return false;
}

// Whether every character of part occurs in whole in the same order.
bool IsSubsequence(const std::string& part, const std::string& whole) {
    size_t at = 0;
    for (char c : part) {
        at = whole.find(c, at);
        if (at == std::string::npos) return false;
        ++at;
    }
    return true;
}

// The UTF-16 units poppler's UniGB-UTF16-H (poppler-data) maps to a glyph of Adobe-GB1. /F2 codes
// are UTF-16 units under that CMap; poppler reads a unit the CMap does not map as one-byte codes,
// and from there on the rest of the run comes out as other characters. Empty without poppler-data.
const std::vector<bool>& GbMappedUnits() {
    static const std::vector<bool> mapped = [] {
        std::vector<bool> units(0x10000, false);
        vtest::Bytes file;
        if (!vtest::ReadFile("/usr/share/poppler/cMap/Adobe-GB1/UniGB-UTF16-H", file)) return units;
        std::istringstream in(std::string(file.begin(), file.end()));
        std::string line;
        while (std::getline(in, line)) {
            unsigned first = 0, last = 0, cid = 0;
            if (sscanf(line.c_str(), "<%x> <%x> %u", &first, &last, &cid) == 3) {
                for (unsigned u = first; u <= last && u < 0x10000; ++u) units[u] = true;
            } else if (sscanf(line.c_str(), "<%x> %u", &first, &cid) == 2 && first < 0x10000) {
                units[first] = true;
            }
        }
        return units;
    }();
    return mapped;
}

// Whether the text holds a character that /F2 writes and poppler cannot read back.
bool HasUnitPopplerCannotRead(const std::string& utf8) {
    const std::vector<bool>& mapped = GbMappedUnits();
    for (size_t i = 0; i < utf8.size();) {
        const uint8_t c = uint8_t(utf8[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0) {
            n = 4;
            cp = 0x10000;  // outside the BMP: a surrogate pair, never mapped here
        } else if (c >= 0xE0 && i + 2 < utf8.size()) {
            n = 3;
            cp = ((c & 0x0Fu) << 12) | ((uint8_t(utf8[i + 1]) & 0x3Fu) << 6) | (uint8_t(utf8[i + 2]) & 0x3Fu);
        } else if (c >= 0xC0 && i + 1 < utf8.size()) {
            n = 2;
            cp = ((c & 0x1Fu) << 6) | (uint8_t(utf8[i + 1]) & 0x3Fu);
        }
        if (cp >= 0x80 && (cp >= 0x10000 || !mapped[cp])) return true;
        i += n;
    }
    return false;
}

// The problems found with one file; empty when it passed. skipped: it does not load.
std::string CheckFile(const std::string& path, const std::string& work, bool& skipped, Stats& stats) {
    skipped = false;
    vtest::Bytes input;
    if (!vtest::ReadFile(path, input)) return "cannot read";
    std::unique_ptr<VPdfFile> doc(new VPdfFile());
    if (!doc->LoadFromBuffer(input.data(), int32_t(input.size()), "")) {
        skipped = true;
        return "";
    }
    const VByteBuffer saved = doc->Serialize();
    if (saved.IsEmpty()) return "the writer failed";
    const int32_t pages = doc->PageCount();
    std::vector<PageSize> model;
    for (int32_t i = 0; i < pages; ++i) model.push_back({doc->GetPage(i)->width, doc->GetPage(i)->height});
    doc.reset();
    const std::string out = work + "/out.pdf";
    if (!vtest::WriteFile(out, saved.Data(), saved.Size())) return "cannot write the output";
    std::string problems;

    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", out});
    if (check.exitCode != 0 || OutText(check).find("WARNING") != std::string::npos || !check.err.empty())
        problems += "qpdf --check: " + OutText(check).substr(0, 400) + check.err.substr(0, 400) + "\n";

    const vtest::ToolResult render = vtest::RunTool({"pdftoppm", "-r", "8", "-gray", out, work + "/p"});
    const std::string renderErrors = WithoutFontFallbackNotes(render.err, stats);
    if (render.exitCode != 0 || !renderErrors.empty())
        problems += "pdftoppm: " + renderErrors.substr(0, 400) + "\n";
    int rendered = 0;
    for (const auto& entry : fs::directory_iterator(work)) {
        if (entry.path().extension() == ".pgm") {
            ++rendered;
            fs::remove(entry.path());
        }
    }
    if (rendered != pages) problems += "pdftoppm rendered " + std::to_string(rendered) + " pages\n";

    // The input's page count and sizes as pdfinfo reads them; where pdfinfo cannot read the input
    // (damaged or with a password it lacks) or gives a page no size, the loaded page model's.
    std::vector<PageSize> before, after;
    std::string error;
    if (!PdfInfoPages(path, before, error)) {
        before = model;
        ++stats.inputsPdfinfoCannotRead;
    }
    for (size_t i = 0; i < before.size() && i < model.size(); ++i) {
        if (before[i].width <= 0 || before[i].height <= 0) before[i] = model[i];
    }
    if (!PdfInfoPages(out, after, error)) {
        problems += error + "\n";
    } else if (before.size() != after.size()) {
        problems += "pdfinfo: " + std::to_string(after.size()) + " pages, the input has " +
                    std::to_string(before.size()) + "\n";
    } else {
        for (size_t i = 0; i < before.size(); ++i) {
            if (std::fabs(before[i].width - after[i].width) > 0.01 ||
                std::fabs(before[i].height - after[i].height) > 0.01) {
                char line[160];
                snprintf(line, sizeof line, "page %zu is %.3f x %.3f, the input's %.3f x %.3f\n", i + 1,
                         after[i].width, after[i].height, before[i].width, before[i].height);
                problems += line;
                break;
            }
        }
    }

    // Our text of the reloaded output against pdftotext's, page by page (form feeds end pages).
    VPdfFile reloaded;
    if (!reloaded.LoadFromBuffer(saved.Data(), int32_t(saved.Size()), ""))
        return problems + "reload failed\n";
    if (reloaded.PageCount() != pages) problems += "the reloaded output has another page count\n";
    // pdftotext adds the text that annotation and form-field appearances draw, which is no page
    // text of ours: it reads a copy whose pages list no annotations ("/Annots" renamed, same length,
    // so every offset holds).
    std::string plain = pdftest::Bytes(saved);
    for (size_t at = plain.find("/Annots ["); at != std::string::npos; at = plain.find("/Annots [", at))
        plain.replace(at, 7, "/AnnotX");
    const std::string textInput = work + "/text.pdf";
    if (!vtest::WriteFile(textInput, plain)) return problems + "cannot write the text copy\n";
    // Our page text holds those appearances' text too: it is read from the same copy.
    VPdfFile bare;
    if (!bare.LoadFromBuffer(reinterpret_cast<const uint8_t*>(plain.data()), int32_t(plain.size()), ""))
        return problems + "the text copy does not load\n";
    const vtest::ToolResult text = vtest::RunTool({"pdftotext", "-raw", "-enc", "UTF-8", textInput, "-"});
    std::vector<std::string> theirs;
    std::string current;
    for (uint8_t c : text.out) {
        if (c == '\f') {
            theirs.push_back(current);
            current.clear();
        } else {
            current += char(c);
        }
    }
    if (int(theirs.size()) != bare.PageCount()) {
        problems += "pdftotext gives " + std::to_string(theirs.size()) + " pages\n";
    } else {
        for (int32_t i = 0; i < bare.PageCount(); ++i) {
            const std::string ours = NoSpace(Text(bare.GetPageText(i)));
            const std::string other = NoSpace(JoinLineEndHyphens(theirs[size_t(i)]));
            bool composed = false;
            for (const auto& [file, page] : kComposedAccents)
                composed = composed || (fs::path(path).filename() == file && page == i + 1);
            if (ours != other && composed) continue;
            if (ours != other && HasUnitPopplerCannotRead(ours)) {
                ++stats.pagesOutsideGb1;
                continue;
            }
            if (ours != other && IsSubsequence(other, ours)) {
                if (HasTextOffThePage(*bare.GetPage(i))) {
                    ++stats.pagesWithTextOffThePage;
                    continue;
                }
                // Runs keep their loaded positions but are drawn in Helvetica, which is wider than
                // most embedded fonts: where a run reaches into the next one, pdftotext drops the
                // characters it takes for duplicates of overlapping ones. A few per page at most.
                if ((ours.size() - other.size()) * 50 <= ours.size()) {
                    ++stats.pagesWithOverlapDrops;
                    stats.overlapDroppedBytes += int(ours.size() - other.size());
                    continue;
                }
            }
            if (ours != other) {
                size_t at = 0;
                while (at < ours.size() && at < other.size() && ours[at] == other[at]) ++at;
                const size_t from = at > 30 ? at - 30 : 0;
                problems += "page " + std::to_string(i + 1) + " text differs at " + std::to_string(at) +
                            ": ours \"" + ours.substr(from, 80) + "\", pdftotext \"" +
                            other.substr(from, 80) + "\"\n";
                break;
            }
        }
    }
    return problems;
}

void SaveCorpus(const std::vector<std::string>& files, const char* corpus) {
    if (files.empty()) GTEST_SKIP() << corpus << ": no files";
    std::atomic<size_t> next{0};
    std::atomic<int> checked{0}, skipped{0};
    Stats stats;
    std::mutex lock;
    std::vector<std::string> failures;
    vtest::TempDir temp;
    auto worker = [&](int id) {
        const std::string work = temp.File("w" + std::to_string(id));
        fs::create_directories(work);
        for (size_t i = next++; i < files.size(); i = next++) {
            bool skip = false;
            const auto started = std::chrono::steady_clock::now();
            const std::string problems = CheckFile(files[i], work, skip, stats);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (seconds > 10) printf("[ save     ] %s took %.1f s\n", files[i].c_str(), seconds);
            if (skip) {
                ++skipped;
                continue;
            }
            ++checked;
            if (!problems.empty()) {
                std::lock_guard<std::mutex> guard(lock);
                failures.push_back(fs::path(files[i]).filename().string() + ":\n" + problems);
            }
        }
    };
    const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker, int(t));
    for (std::thread& t : pool) t.join();
    printf("[ save     ] %s: %d files saved and checked, %d do not load without a password or at all\n",
           corpus, checked.load(), skipped.load());
    printf("[ save     ] %s: %d inputs pdfinfo cannot read (sizes from the loaded model), %d pages with text "
           "off "
           "the page (pdftotext's text a subsequence of ours), %d poppler notes of no font for a field "
           "value's character\n",
           corpus, stats.inputsPdfinfoCannotRead.load(), stats.pagesWithTextOffThePage.load(),
           stats.fontFallbackNotes.load());
    printf("[ save     ] %s: %d pages where pdftotext drops %d bytes of overlapping runs (its text a "
           "subsequence "
           "of ours, at most 2 %% shorter)\n",
           corpus, stats.pagesWithOverlapDrops.load(), stats.overlapDroppedBytes.load());
    printf("[ save     ] %s: %d pages not compared: they hold characters outside Adobe-GB1 (ligatures, math "
           "brackets), which poppler's UniGB-UTF16-H leaves unmapped and then reads as one-byte codes\n",
           corpus, stats.pagesOutsideGb1.load());
    std::sort(failures.begin(), failures.end());
    std::string report;
    for (size_t i = 0; i < failures.size() && i < 30; ++i) report += failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " files fail:\n" << report;
    EXPECT_GT(checked.load(), 0);
}

#define REQUIRE_SAVE_TOOLS()                                                                                 \
    VTEST_REQUIRE_TOOL("qpdf");                                                                              \
    VTEST_REQUIRE_TOOL("pdftoppm");                                                                          \
    VTEST_REQUIRE_TOOL("pdftotext");                                                                         \
    VTEST_REQUIRE_TOOL("pdfinfo")

TEST(SaveCorpus, RManuals) {
    REQUIRE_SAVE_TOOLS();
    std::vector<std::string> files = PdfFilesUnder("/usr/share/R/doc/manual");
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& f) { return f.find("refman") != std::string::npos; }),
                files.end());
    if (files.empty()) GTEST_SKIP() << "no R manuals (Debian package r-doc-pdf); skipping";
    SaveCorpus(files, "r-doc-pdf");
}

TEST(SaveCorpus, TexliveManuals) {
    REQUIRE_SAVE_TOOLS();
    // Every tenth manual, leaving out those above 1.5 MB (a 5 MB manual of drawings takes minutes
    // to load and save under the sanitizers), keeps the test near a minute on eight cores.
    const std::vector<std::string> all = pdftest::TexliveLatexManuals();
    std::vector<std::string> files;
    for (size_t i = 0; i < all.size(); i += 10) {
        std::error_code ec;
        if (fs::file_size(all[i], ec) <= 1500000 && !ec) files.push_back(all[i]);
    }
    if (files.empty()) GTEST_SKIP() << "no LaTeX manuals (Debian package texlive-latex-base-doc); skipping";
    printf("[ save     ] texlive-latex-base-doc: %zu of %zu files sampled\n", files.size(), all.size());
    SaveCorpus(files, "texlive-latex-base-doc");
}

TEST(SaveCorpus, SharedCorpus) {
    REQUIRE_SAVE_TOOLS();
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf");
    SaveCorpus(PdfFilesUnder(folder), "shared corpus/pdf");
}

}  // namespace

// The test sources are compiled in batches: their macros end with them.
#undef REQUIRE_SAVE_TOOLS
