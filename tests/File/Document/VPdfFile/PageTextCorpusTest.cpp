// Page text against pdftotext -raw on real files: every page of each document is interpreted by
// LoadFromBuffer, and the text of its pages is compared with pdftotext's after removing all white
// space (page_text_similarity.py, one python run for all files: difflib's character matches per
// page), and, for the manuals, their word sequences, so that words run together or split apart
// count. Files: the R manuals (r-doc-pdf, without refman.pdf, the 3,000-page reference manual the
// benchmark loads), every fifth LaTeX base document (texlive-latex-base-doc) and every fourth file
// of the shared PDF corpus that loads without a password. The samples keep the test near a minute
// under ASan. Our text must be valid UTF-8 on every file.
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pdftest::PdfFilesUnder;

namespace fs = std::filesystem;

const std::string kPageTextScript =
    std::string(VELMOR_SOURCE_DIR) + "/tests/File/Document/VPdfFile/page_text_similarity.py";

// Known differences: documents below 97 %, each with the score it must keep (a little under
// today's) and why; they are left out of the average.
struct KnownDifference {
    const char* name;
    double floor;
    const char* reason;
    double wordFloor = 0;  // the word agreement it must keep, when the words are compared
};
const KnownDifference kKnownDifferences[] = {
    {"need-appearances-more3.pdf", 0.95,
     "form values follow the page's text (pdftotext sorts them into reading order); its ZapfDingbats marks"},
    {"rotex.pdf", 0.99, "pdftotext breaks rotated text into single letters", 0.66},
    {"ContentStreamNoCycleType3insideType3.pdf", 0.45,
     "a Type 3 glyph named triangle reads as U+25B3 here, as the code's letter in pdftotext"},
};

const KnownDifference* FindKnown(const std::string& name) {
    for (const KnownDifference& k : kKnownDifferences) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

constexpr double kAverageFloor = 0.97;
constexpr double kDocumentFloor = 0.90;
// Word sequences of each manual (pdfTeX output) against pdftotext's, after the script has folded
// out the spellings that differ only in form (ligatures, the LaTeX logo, maths angle brackets).
constexpr double kWordFloor = 0.97;

using pdftest::EveryNth;

// Loads each file, checks its text is UTF-8 and writes it to the temporary folder (pages ended by
// form feeds); the arguments for the script, pairs of PDF and text file.
std::vector<std::string> WriteOurText(const std::vector<std::string>& files, const vtest::TempDir& dir) {
    std::vector<std::string> pairs;
    for (size_t n = 0; n < files.size(); ++n) {
        vtest::Bytes bytes;
        if (!vtest::ReadFile(files[n], bytes)) continue;
        VPdfFile doc;
        if (!doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), "")) continue;  // password or damage
        std::string text;
        for (int32_t i = 0; i < doc.PageCount(); ++i) {
            const VString page = doc.GetPageText(i);
            EXPECT_TRUE(VIsValidUtf8(page.Data(), uint64_t(page.Length())))
                << files[n] << " page " << i + 1 << " is not valid UTF-8";
            text.append(page.Data(), size_t(page.Length()));
            text.push_back('\f');
        }
        const std::string out = dir.File(std::to_string(n) + ".txt");
        if (!vtest::WriteFile(out, text)) continue;
        pairs.push_back(files[n]);
        pairs.push_back(out);
    }
    return pairs;
}

// wordFloor: the word agreement each file of the corpus must reach (0: not checked); each file's
// figure is printed then.
void CompareWithPdftotext(const std::vector<std::string>& files, const char* corpus, double wordFloor = 0) {
    vtest::TempDir dir;
    std::vector<std::string> argv = {"/usr/bin/python3", kPageTextScript};
    const std::vector<std::string> pairs = WriteOurText(files, dir);
    if (pairs.empty()) GTEST_SKIP() << corpus << ": no file loaded";
    argv.insert(argv.end(), pairs.begin(), pairs.end());
    const vtest::ToolResult result = vtest::RunTool(argv);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream in(std::string(result.out.begin(), result.out.end()));
    std::string line;
    double sum = 0;
    int count = 0;
    int lines = 0;
    double sumAll = 0;  // with the known differences
    int countAll = 0;
    double wordSum = 0;
    while (std::getline(in, line)) {
        double score = 0;
        double words = 0;
        long refChars = 0;
        long ourChars = 0;
        int used = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %ld %ld %n", &score, &words, &refChars, &ourChars, &used), 4)
            << line;
        const std::string path = line.substr(size_t(used));
        const std::string name = fs::path(path).filename().string();
        ++lines;
        if (refChars == 0) {
            // pdftotext read nothing: it refuses the file (a bad encryption length, a page that is
            // a stream) where we recover.
            printf("[ text     ] not compared, pdftotext gives no text: %s\n", path.c_str());
            continue;
        }
        if (wordFloor > 0) {
            printf("[ words    ] %.4f (characters %.4f) %s\n", words, score, path.c_str());
        } else if (score < kAverageFloor) {
            printf("[ text     ] %.4f (words %.4f) %s (%ld reference, %ld our characters)\n", score, words,
                   path.c_str(), refChars, ourChars);
        }
        sumAll += score;
        ++countAll;
        if (const KnownDifference* known = FindKnown(name)) {
            EXPECT_GE(score, known->floor) << path << ": " << known->reason;
            if (wordFloor > 0) {
                EXPECT_GE(words, known->wordFloor) << path << ": " << known->reason;
            }
            continue;
        }
        wordSum += words;
        if (wordFloor > 0) {
            EXPECT_GE(words, wordFloor) << path << ": word agreement";
        }
        EXPECT_GE(score, kDocumentFloor) << path;
        sum += score;
        ++count;
    }
    ASSERT_EQ(size_t(lines), pairs.size() / 2);
    if (countAll > 0) {
        printf("[ text     ] %s: %d files compared, average similarity %.4f\n", corpus, countAll,
               sumAll / countAll);
    }
    if (count == 0) return;
    printf("[ text     ] %s: %d files compared, average similarity %.4f and word agreement %.4f without the "
           "known differences\n",
           corpus, count, sum / count, wordSum / count);
    EXPECT_GE(sum / count, kAverageFloor) << corpus;
}

#define REQUIRE_PDFTOTEXT()                                                                                  \
    VTEST_REQUIRE_TOOL("pdftotext");                                                                         \
    VTEST_REQUIRE_TOOL("python3")

TEST(PageTextCorpus, RManualsAgreeWithPdftotext) {
    REQUIRE_PDFTOTEXT();
    std::vector<std::string> files = PdfFilesUnder("/usr/share/R/doc/manual");
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& f) { return f.find("refman") != std::string::npos; }),
                files.end());
    if (files.empty()) GTEST_SKIP() << "no R manuals (Debian package r-doc-pdf); skipping";
    CompareWithPdftotext(files, "r-doc-pdf", kWordFloor);
}

TEST(PageTextCorpus, TexliveManualsAgreeWithPdftotext) {
    REQUIRE_PDFTOTEXT();
    const std::vector<std::string> files = EveryNth(pdftest::TexliveLatexManuals(), 5);
    if (files.empty()) GTEST_SKIP() << "no LaTeX manuals (Debian package texlive-latex-base-doc); skipping";
    CompareWithPdftotext(files, "texlive-latex-base-doc", kWordFloor);
}

TEST(PageTextCorpus, SharedCorpusAgreesWithPdftotext) {
    REQUIRE_PDFTOTEXT();
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf");
    CompareWithPdftotext(EveryNth(PdfFilesUnder(folder), 4), "shared corpus/pdf");
}

// Every file of the shared corpus that loads: our text against pdftotext's, file by file at least
// as close as mutool's text (mutool draw -F txt). The measure is the character agreement above
// (white space removed, pages in order, 2 x matched / all characters), after both texts and the
// reference have the same spellings folded; a file may fall short by at most kMutoolSlack, which
// covers rounding and the odd glyph the two readers spell differently, not missing words. Every
// file is held to it, none excused: where mutool reads a file closer to pdftotext than we do, our
// text has lost or gained words another reader agrees on (the last such file showed a form's
// value drawn with no font selected, which both readers leave out).
constexpr double kMutoolSlack = 0.005;

TEST(PageTextCorpus, SharedCorpusAtLeastAsCloseAsMutool) {
    REQUIRE_PDFTOTEXT();
    VTEST_REQUIRE_TOOL("mutool");
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf");
    vtest::TempDir dir;
    const std::vector<std::string> pairs = WriteOurText(PdfFilesUnder(folder), dir);
    if (pairs.empty()) GTEST_SKIP() << "no file of the corpus loaded";
    std::vector<std::string> argv = {"/usr/bin/python3", kPageTextScript, "--mutool"};
    argv.insert(argv.end(), pairs.begin(), pairs.end());
    const vtest::ToolResult result = vtest::RunTool(argv);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream in(std::string(result.out.begin(), result.out.end()));
    std::string line;
    int files = 0, behind = 0;
    double ourSum = 0, mutoolSum = 0;
    while (std::getline(in, line)) {
        double ours = 0, mutool = 0;
        long refChars = 0;
        int used = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %ld %n", &ours, &mutool, &refChars, &used), 3) << line;
        if (refChars == 0) continue;  // pdftotext refuses the file
        const std::string path = line.substr(size_t(used));
        ++files;
        ourSum += ours;
        mutoolSum += mutool;
        if (ours + kMutoolSlack < mutool) ++behind;
        EXPECT_GE(ours + kMutoolSlack, mutool) << path << ": ours " << ours << ", mutool " << mutool;
    }
    printf(
        "[ text     ] shared corpus/pdf: %d files, average agreement with pdftotext %.4f (mutool %.4f), %d "
        "behind mutool\n",
        files, files ? ourSum / files : 0, files ? mutoolSum / files : 0, behind);
}

}  // namespace

// The test sources are compiled in batches: their macros end with them.
#undef REQUIRE_PDFTOTEXT
