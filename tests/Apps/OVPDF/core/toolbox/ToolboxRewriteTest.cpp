// Rewritten documents keep what they hold: pictures and their masks, word positions on cropped
// pages, accented Latin text, and rotated pages' shapes, each checked with poppler and mupdf on
// inputs made by rewrite_pdfs.py.
#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

// One script plays both ends: "make" writes the input PDFs into a directory, "words" prints the
// placed words of a PDF.
const std::string kRewriteScript =
    std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/rewrite_pdfs.py";

// One word of a page as the script reports it. Positions are only compared between a source and
// its rewritten copy, so both must come from PlacedWords.
struct Word {
    int page;
    double x, y;
    std::string text;
};

// Checks with EXPECT because ASSERT cannot be used in a function that returns a value. After a
// failed run the caller gets whatever was parsed, perhaps nothing, so callers check the count
// before they index.
std::vector<Word> PlacedWords(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kRewriteScript, "words", pdf});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    std::vector<Word> words;
    std::istringstream in(Out(r));
    std::string page, x, y, text;
    // A record is page, x and y, each closed by a tab, then the text up to the line's end. Reading
    // the text last lets it hold tabs itself, and an incomplete record ends the loop without being
    // added.
    while (std::getline(in, page, '\t') && std::getline(in, x, '\t') && std::getline(in, y, '\t') &&
           std::getline(in, text))
        words.push_back({std::atoi(page.c_str()), std::atof(x.c_str()), std::atof(y.c_str()), text});
    return words;
}

// The image lines of pdfimages -list without their object numbers and sizes: page, type, width,
// height, colour, components, bits and encoding.
std::vector<std::string> ImageLines(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"pdfimages", "-list", pdf});
    EXPECT_EQ(r.exitCode, 0) << pdf;
    std::vector<std::string> lines;
    std::istringstream in(Out(r));
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
        // pdfimages prints a row of titles and a row of dashes before the first image.
        if (n < 2) continue;
        std::istringstream fields(line);
        std::string page, num, type, w, h, color, comp, bpc, enc;
        // num is read only to step over its column. Whatever follows the encoding stays unread,
        // since object numbers and stored sizes may change in a rewrite that keeps the picture.
        fields >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc;
        // A line comes out like "1 image 200x100 rgb 3 8 jpeg", so a comparison notices a changed
        // encoding as well as a changed size or colour space.
        lines.push_back(page + " " + type + " " + w + "x" + h + " " + color + " " + comp + " " + bpc + " " +
                        enc);
    }
    return lines;
}

class ToolboxRewrite : public DriverTest {
protected:
    // The inputs are made afresh for each test, in the directory that In() looks in. A skip here
    // also keeps the test body from running.
    void SetUp() override {
        DriverTest::SetUp();
        VTEST_REQUIRE_TOOL("pdftotext");
        VTEST_REQUIRE_TOOL("pdfimages");
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kRewriteScript, "make", dir.Path()});
        if (r.exitCode != 0) GTEST_SKIP() << "fixtures need reportlab, pikepdf and PIL: " << r.err;
    }
    std::string In(const std::string& name) { return dir.File(name); }
    // Runs one page-keeping operation on input into output.
    Reply Rewrite(const std::string& op, const std::string& input, const std::string& output) {
        const std::string path = JsonText(input);
        // merge takes its input under input_paths, the other operations under input_path. With a
        // single path the merged result should hold just the pages of that input.
        if (op == "merge") return Run("merge", "{\"input_paths\":\"" + path + "\"}", output);
        if (op == "split")
            return Run("split", "{\"input_path\":\"" + path + "\",\"page_range\":\"1-\"}", output);
        if (op == "organize") return Run("organize", "{\"input_path\":\"" + path + "\"}", output);
        if (op == "watermark")
            return Run("watermark", "{\"input_path\":\"" + path + "\",\"watermark_text\":\"DRAFT\"}", output);
        if (op == "encrypt")
            return Run("encrypt",
                       "{\"input_path\":\"" + path + "\",\"user_password\":\"\",\"owner_password\":\"o\"}",
                       output);
        // Operations that need nothing beyond the input path end up here, such as repair.
        return Run(op, "{\"input_path\":\"" + path + "\"}", output);
    }
};

TEST_F(ToolboxRewrite, PicturesAndMasksSurviveEveryOperation) {
    const std::vector<std::string> source = ImageLines(In("pictures.pdf"));
    // pdfimages lists a soft mask as a row of its own, hence three rows for two pictures. The
    // fixed count also keeps two empty lists from passing as equal below.
    ASSERT_EQ(source.size(), 3u);  // the JPEG, the picture with alpha and its soft mask
    for (const char* op : {"merge", "split", "organize", "watermark", "repair"}) {
        const std::string out = dir.File(std::string(op) + ".pdf");
        const Reply reply = Rewrite(op, In("pictures.pdf"), out);
        ASSERT_TRUE(reply.ok) << op << " " << reply.raw;
        // The whole lists are compared in order, so a JPEG stored again in another encoding, a
        // lost mask or an added picture each fail.
        EXPECT_EQ(ImageLines(out), source) << op;
    }
}

TEST_F(ToolboxRewrite, WordsKeepTheirPlaceOnCroppedPages) {
    const std::vector<Word> source = PlacedWords(In("cropped.pdf"));
    // Makes sure there is enough text for the comparison to mean something.
    ASSERT_GT(source.size(), 40u);
    for (const char* op : {"merge", "split", "organize"}) {
        const std::string out = dir.File(std::string(op) + ".pdf");
        ASSERT_TRUE(Rewrite(op, In("cropped.pdf"), out).ok) << op;
        const std::vector<Word> words = PlacedWords(out);
        // Must stop the test on a mismatch, as the loop uses the same index for both lists.
        ASSERT_EQ(words.size(), source.size()) << op;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, source[i].text) << op << " word " << i;
            EXPECT_NEAR(words[i].x, source[i].x, 1.0)
                << op << " " << source[i].text << " page " << source[i].page;
            EXPECT_NEAR(words[i].y, source[i].y, 1.0)
                << op << " " << source[i].text << " page " << source[i].page;
        }
    }
}

TEST_F(ToolboxRewrite, AccentedLatinTextReadsTheSameAfterASplit) {
    VTEST_REQUIRE_TOOL("mutool");
    const std::string out = dir.File("split.pdf");
    ASSERT_TRUE(Rewrite("split", In("latin.pdf"), out).ok);
    auto poppler = [](const std::string& pdf) {
        return Out(vtest::RunTool({"pdftotext", "-layout", pdf, "-"}));
    };
    auto mupdf = [](const std::string& pdf) {
        return Out(vtest::RunTool({"mutool", "draw", "-F", "txt", pdf}));
    };
    // Splitting at white space drops the differences in spacing, line ends and form feeds between
    // the two tools, leaving the words and their order.
    auto words = [](const std::string& text) {
        std::istringstream in(text);
        std::vector<std::string> list;
        for (std::string w; in >> w;) list.push_back(w);
        return list;
    };
    // Poppler's reading of the source is the reference for both tools, so mupdf must find the same
    // words in the same order in the split file.
    const std::vector<std::string> expected = words(poppler(In("latin.pdf")));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(words(poppler(out)), expected);
    EXPECT_EQ(words(mupdf(out)), expected);
    // The page is carried over: it shows its text in the source's own fonts, no others.
    auto fonts = [](const std::string& pdf) {
        // pdffonts also starts with two heading rows. The name is the part before the first space
        // and keeps its subset prefix, so a font embedded again under a new prefix counts as a
        // different one.
        std::istringstream in(Out(vtest::RunTool({"pdffonts", pdf})));
        std::vector<std::string> names;
        std::string line;
        for (int n = 0; std::getline(in, line); ++n)
            if (n >= 2) names.push_back(line.substr(0, line.find(' ')));
        return names;
    };
    EXPECT_EQ(fonts(out), fonts(In("latin.pdf")));
}

// Only the pixel sizes are compared. A 600 by 800 point page gives 900x1200 at this scale, but
// 1200x900 when shown with a quarter turn, so an ignored rotation swaps the two numbers.
TEST_F(ToolboxRewrite, RotatedPagesExportAsShown) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    for (int page = 1; page <= 4; ++page) {
        const std::string out = dir.File("p" + std::to_string(page) + ".png");
        const Reply reply = Run("export",
                                "{\"input_path\":\"" + JsonText(In("rotated.pdf")) +
                                    "\",\"export_format\":\"png\",\"page_no\":" + std::to_string(page) + "}",
                                out);
        ASSERT_TRUE(reply.ok) << reply.raw;
        const vtest::ToolResult ours = vtest::RunTool({"/usr/bin/python3", "-c",
                                                       "import sys; from PIL import Image; "
                                                       "print('%dx%d' % Image.open(sys.argv[1]).size)",
                                                       out});
        std::string size = Out(ours);
        // atoi stops at the "x", so "900x1200" gives 900 here, and the part after the "x" gives
        // 1200.
        const int w = std::atoi(size.c_str());
        const int h = std::atoi(size.substr(size.find('x') + 1).c_str());
        // pdftoppm at the export's scale (1.5, that is 108 pixels per inch) gives the page as shown.
        const std::string ref = dir.File("ref" + std::to_string(page));
        // -singlefile leaves the page number out of the output name, which makes it exactly ref
        // plus ".png".
        ASSERT_EQ(vtest::RunTool({"pdftoppm", "-png", "-singlefile", "-r", "108", "-f", std::to_string(page),
                                  "-l", std::to_string(page), In("rotated.pdf"), ref})
                      .exitCode,
                  0);
        size = Out(vtest::RunTool(
            {"/usr/bin/python3", "-c",
             "import sys; from PIL import Image; print('%dx%d' % Image.open(sys.argv[1]).size)",
             ref + ".png"}));
        // One pixel of slack allows for the two renderers rounding a fractional page size
        // differently.
        EXPECT_NEAR(w, std::atoi(size.c_str()), 1) << page;
        EXPECT_NEAR(h, std::atoi(size.substr(size.find('x') + 1).c_str()), 1) << page;
    }
}

// The seal's caption with the default signer ends inside the page on A4 and letter pages.
TEST_F(ToolboxRewrite, SealCaptionFitsThePage) {
    for (const char* name : {"latin.pdf", "letter.pdf"}) {
        const std::string out = dir.File(std::string("sealed-") + name);
        const Reply reply =
            Run("esign", "{\"input_path\":\"" + JsonText(In(name)) + "\",\"page_range\":\"1\"}", out);
        ASSERT_TRUE(reply.ok) << reply.raw;
        const std::string info = Out(vtest::RunTool({"pdfinfo", out}));
        // The label "Page size:" is 10 characters long. atof skips the blanks after it and stops
        // before the " x " that precedes the height.
        const double width = std::atof(info.substr(info.find("Page size:") + 10).c_str());
        // A4 is about 595 points wide and letter 612, so a smaller value means the width was not
        // read from the right place.
        ASSERT_GT(width, 500) << info;
        // The bounds check alone would also pass with no caption at all, so the caption's end has
        // to be seen too.
        bool closed = false;
        const vtest::ToolResult r = vtest::RunTool({"pdftotext", "-bbox", out, "-"});
        std::istringstream in(Out(r));
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("xMax=\"");
            if (at == std::string::npos) continue;
            // Skips the 6 characters of xMax=" to reach the number, the word's right edge in
            // points.
            const double xMax = std::atof(line.c_str() + at + 6);
            EXPECT_LE(xMax, width) << name << " " << line;
            // The caption ends in the time stamp's closing parenthesis.
            closed = closed || line.find(")</word>") != std::string::npos;
        }
        EXPECT_TRUE(closed) << name;
    }
}

TEST_F(ToolboxRewrite, NothingToMergeOrRepairIsAFailure) {
    // A PDF without pages, a text file, random bytes.
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", dir.File("empty.pdf")}).exitCode, 0);
    const Reply merged = Rewrite("merge", dir.File("empty.pdf"), dir.File("m.pdf"));
    EXPECT_FALSE(merged.ok) << merged.raw;
    // A failed operation must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir.File("m.pdf")));
    std::string noise;
    // The bytes are computed, so each run gets the same ones: 5, 186, 111, 36 and so on. As 181 is
    // odd, every byte value occurs, zero included, before the sequence repeats after 256.
    for (int i = 0; i < 5000; ++i) noise += char(uint8_t(i * 181 + 5));
    ASSERT_TRUE(
        vtest::WriteFile(dir.File("words.txt"), "A plain text (with brackets) and no object at all.\n"));
    ASSERT_TRUE(vtest::WriteFile(dir.File("noise.bin"), noise));
    for (const char* name : {"empty.pdf", "words.txt", "noise.bin"}) {
        const Reply repaired = Rewrite("repair", dir.File(name), dir.File("r.pdf"));
        EXPECT_FALSE(repaired.ok) << name << " " << repaired.raw;
        // Comparing the exact message proves that repair gave up for lack of PDF objects and not
        // for some other reason.
        EXPECT_EQ(repaired.error, "抢救修复失败，文件不包含可识别的 PDF 对象") << name;
    }
    // All three inputs share this output name, so one check covers them.
    EXPECT_FALSE(std::filesystem::exists(dir.File("r.pdf")));
}

// The driver reads its arguments from a pipe as from a file (a process substitution has no size).
TEST(ToolboxDriverArguments, PipeServesAsTheArgumentsFile) {
    // Process substitution is bash syntax, so a plain sh would not do. The test needs no input
    // PDFs and therefore stands outside the fixture and its skips.
    const vtest::ToolResult r =
        vtest::RunTool({"/bin/bash", "-c", std::string("'") + OVPDF_TOOLBOX_EXE + "' shred <(printf '{}')"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The error complains about the operation "shred", not about the arguments, which is the
    // expected answer once "{}" has come through the pipe.
    EXPECT_EQ(ReadReply(r).error, "未知工具箱操作");
}

}  // namespace
