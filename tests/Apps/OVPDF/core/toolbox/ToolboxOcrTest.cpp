// The OCR text layer: page geometry and language choice as tables, the recognised lines against the
// tesseract tool's TSV output on the same rendered page, the engine's failure texts, and the "ocr"
// operation end to end through the ovpdf-toolbox driver, read back with pdftotext and pdftoppm.
// Inputs are scans made at test time by ocr_scans.py (reportlab, pdftoppm -r 300, img2pdf).
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/File/VFile.h"
#include "Base/Platform/VSysOcr.h"
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What a page reads must not depend on how loaded the machine is: every OCR case of this executable,
// and the ovpdf-toolbox runs it starts, run with a deadline no machine reaches
// (DeadlineAndStoppedWalk checks the deadline itself).
const bool kOcrTestDeadlineRaised =
    (PDFToolbox::SetOcrDeadlineForTesting(600000), setenv("OVPDF_TOOLBOX_OCR_DEADLINE_MS", "600000", 1) == 0);

namespace fs = std::filesystem;
using toolboxtest::Out;

const std::string kOcrScript = std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/ocr_scans.py";

// Sets (or, with null, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

std::string Collapse(const std::string& text) {
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

// Collapsed, and without the spaces the tool's TSV puts between the words of a Chinese line (its
// line text has none there).
std::string LineText(const std::string& text) {
    const std::string collapsed = Collapse(text);
    std::string out;
    for (size_t i = 0; i < collapsed.size(); ++i) {
        const bool wide =
            (i > 0 && (collapsed[i - 1] & 0x80)) || (i + 1 < collapsed.size() && (collapsed[i + 1] & 0x80));
        if (collapsed[i] == ' ' && wide) continue;
        out += collapsed[i];
    }
    return out;
}

// The scans, made once for the whole file.
const std::string& Scans() {
    static vtest::TempDir* folder = nullptr;
    static bool made = false;
    if (!folder) {
        folder = new vtest::TempDir();
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kOcrScript, "make", folder->Path()});
        made = r.exitCode == 0;
        EXPECT_TRUE(made) << r.err;
    }
    static const std::string empty;
    return made ? folder->Path() : empty;
}

#define REQUIRE_OCR_TOOLS()                                                                                  \
    VTEST_REQUIRE_TOOL("tesseract");                                                                         \
    VTEST_REQUIRE_TOOL("pdftoppm");                                                                          \
    VTEST_REQUIRE_TOOL("img2pdf");                                                                           \
    if (Scans().empty()) GTEST_SKIP() << "the scans could not be made (python3-reportlab, fonts-wqy-zenhei)"

// ---- Geometry ----

TEST(OcrGeometry, RenderSizeAndResolution) {
    struct Case {
        float width, height;
        int32_t renderHeight, ppi;
    } const cases[] = {
        {595, 842, 1981, 169},   // A4 portrait
        {842, 595, 989, 120},    // A4 landscape
        {595, 5000, 2600, 169},  // very tall: held to 2600
        {2000, 100, 320, 50},    // very wide: held to 320
        {1, 500, 1980, 100800},  // 1 point wide
        {0.25f, 500, 1980, 100800}, {0, 0, 1980, 100800},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PDFToolbox::OcrRenderHeight(c.width, c.height), c.renderHeight)
            << c.width << "x" << c.height;
        EXPECT_EQ(PDFToolbox::OcrResolution(c.width), c.ppi) << c.width;
    }
}

TEST(OcrGeometry, LineBecomesInvisibleRunOverItsPlace) {
    PDFToolbox::OcrLine line;
    line.x = 700, line.y = 990.5f, line.width = 140, line.height = 30, line.text = "Total 42";
    VPdfTextRun run;
    PDFToolbox::OcrLineToRun(line, 595, 842, 1981, run);
    EXPECT_FLOAT_EQ(run.x, 297.5f);
    EXPECT_NEAR(run.y, 421.0, 0.01);
    EXPECT_FLOAT_EQ(run.width, 59.5f);
    EXPECT_NEAR(run.lineHeight, 12.75, 0.01);
    EXPECT_NEAR(run.fontSize, 10.84, 0.01);
    EXPECT_EQ(run.color, 0x00000000u);
    EXPECT_FALSE(run.bold || run.italic);
    EXPECT_STREQ(run.fontName.Data(), "Helvetica");
    EXPECT_STREQ(run.text.Data(), "Total 42");

    line.height = 10;  // 4.25 points: too small to size by, the font takes 11
    PDFToolbox::OcrLineToRun(line, 595, 842, 1981, run);
    EXPECT_FLOAT_EQ(run.fontSize, 11.0f);
}

TEST(OcrGeometry, TurnedPageRunStartsItsBaselineWhereTheLineIsShown) {
    // A 400 x 600 page; on the shown page the run's box starts at (100, 50), font size 10, so its
    // baseline starts at (100, 58.5) there.
    struct Case {
        int rotation;
        float x, y;
        int turn;
    } const cases[] = {
        {0, 100, 50, 0},         {90, 58.5f, 500, 90}, {180, 300, 541.5f, 180},
        {270, 341.5f, 100, 270}, {45, 100, 50, 0},
    };
    for (const Case& c : cases) {
        VPdfTextRun run;
        run.x = 100, run.y = 50, run.fontSize = 10;
        PDFToolbox::TurnOcrRun(run, 400, 600, c.rotation);
        EXPECT_FLOAT_EQ(run.x, c.x) << c.rotation;
        EXPECT_FLOAT_EQ(run.y, c.y) << c.rotation;
        EXPECT_EQ(run.turn, c.turn) << c.rotation;
    }
}

// ---- Language choice ----

TEST(OcrLanguages, HintThenUserLocaleFirstWithData) {
    vtest::TempDir both, englishOnly, none;
    for (const char* name : {"eng", "chi_sim"})
        ASSERT_TRUE(vtest::WriteFile(both.File(std::string(name) + ".traineddata"), "x"));
    ASSERT_TRUE(vtest::WriteFile(englishOnly.File("eng.traineddata"), "x"));
    const std::string tooLong = "zh-CN-" + std::string(57, 'x');    // 63 UTF-16 units
    const std::string longest = "zh-Hans-" + std::string(54, 'x');  // 62
    struct Case {
        const char* hint;
        const char *language, *lcAll, *lcMessages, *lang;  // null: unset
        const std::string* folder;
        const char* expected;
    } const cases[] = {
        {"zh-CN", nullptr, nullptr, nullptr, "en_US.UTF-8", &both.Path(), "chi_sim+eng"},
        {"ZH-hans-HK", nullptr, nullptr, nullptr, nullptr, &both.Path(), "chi_sim+eng"},
        {"zh_SG", nullptr, nullptr, nullptr, nullptr, &both.Path(), "chi_sim+eng"},
        {"zh", nullptr, nullptr, nullptr, nullptr, &both.Path(), "chi_sim+eng"},
        {"en-GB", nullptr, nullptr, nullptr, "zh_CN.UTF-8", &both.Path(), "eng"},
        {longest.c_str(), nullptr, nullptr, nullptr, "C", &both.Path(), "chi_sim+eng"},
        // Hints that do not count, or name no language we have: the user's languages.
        {"auto", nullptr, nullptr, nullptr, "zh_CN.UTF-8", &both.Path(), "chi_sim+eng"},
        {"", nullptr, nullptr, nullptr, "zh_CN.UTF-8", &both.Path(), "chi_sim+eng"},
        {tooLong.c_str(), nullptr, nullptr, nullptr, "C", &both.Path(), "eng"},
        {"zh-TW", nullptr, nullptr, nullptr, "POSIX", &both.Path(), "eng"},
        {"zh-CN", nullptr, nullptr, nullptr, nullptr, &englishOnly.Path(), "eng"},
        // The variables in order, the first with data winning.
        {"", "fr:zh_CN", "en_US.UTF-8", nullptr, nullptr, &both.Path(), "chi_sim+eng"},
        {"", nullptr, "en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", &both.Path(), "eng"},
        {"", nullptr, nullptr, "zh_SG.GB2312", "en_US.UTF-8", &both.Path(), "chi_sim+eng"},
        {"", nullptr, nullptr, nullptr, "zh_CN.UTF-8", &englishOnly.Path(), ""},
        {"", "zh_CN", nullptr, nullptr, "C.UTF-8", &englishOnly.Path(), "eng"},
        {"", nullptr, nullptr, nullptr, nullptr, &both.Path(), "eng"},  // nothing set: English
        {"", nullptr, nullptr, nullptr, "fr_FR.UTF-8", &both.Path(), ""},
        {"", nullptr, nullptr, nullptr, nullptr, &none.Path(), ""},
    };
    for (const Case& c : cases) {
        ScopedEnv e1("LANGUAGE", c.language), e2("LC_ALL", c.lcAll), e3("LC_MESSAGES", c.lcMessages),
            e4("LANG", c.lang);
        EXPECT_STREQ(PDFToolbox::ChooseOcrLanguages(VString(c.hint), c.folder->c_str()).Data(), c.expected)
            << "hint '" << c.hint << "' LANG " << (c.lang ? c.lang : "(unset)");
    }
}

// ---- Recognition against the tesseract tool ----

struct Line {
    int left = 0, top = 0, right = 0, bottom = 0;
    std::string text;
};

// The tool's TSV: each level-4 row opens a line; its level-5 words give the text and, unioned, the
// box. Lines without words are dropped.
std::vector<Line> ToolLines(const std::string& png, const std::string& languages, int ppi) {
    const vtest::ToolResult r =
        vtest::RunTool({"env", "OMP_THREAD_LIMIT=1", "tesseract", png, "-", "-l", languages, "--psm", "3",
                        "--dpi", std::to_string(ppi), "-c", "preserve_interword_spaces=1", "tsv"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<Line> lines;
    std::istringstream in(Out(r));
    std::string row;
    bool open = false;
    while (std::getline(in, row)) {
        std::vector<std::string> cells;
        std::istringstream cellsIn(row);
        std::string cell;
        while (std::getline(cellsIn, cell, '\t')) cells.push_back(cell);
        if (cells.size() < 11 || cells[0] == "level") continue;
        const int level = std::atoi(cells[0].c_str());
        if (level == 4) open = false;
        if (level != 5 || cells.size() < 12 || Collapse(cells[11]).empty()) continue;
        const int l = std::atoi(cells[6].c_str()), t = std::atoi(cells[7].c_str());
        const int rr = l + std::atoi(cells[8].c_str()), b = t + std::atoi(cells[9].c_str());
        if (!open) {
            lines.push_back({l, t, rr, b, cells[11]});
            open = true;
            continue;
        }
        Line& line = lines.back();
        line.left = std::min(line.left, l), line.top = std::min(line.top, t);
        line.right = std::max(line.right, rr), line.bottom = std::max(line.bottom, b);
        line.text += " " + cells[11];
    }
    return lines;
}

// Renders the first page of a scan as the operation does and writes it beside the scan.
std::string RenderPage(const std::string& pdfPath, int* ppi) {
    const VByteBuffer bytes = VReadFileBytes(pdfPath.c_str());
    VPdfFile pdf;
    EXPECT_TRUE(pdf.LoadFromBuffer(bytes, nullptr));
    const VPdfPage* page = pdf.GetPage(0);
    if (!page) return "";
    VByteBuffer png;
    EXPECT_TRUE(pdf.RenderPagePng(0, PDFToolbox::kOcrRenderWidth,
                                  PDFToolbox::OcrRenderHeight(page->width, page->height), 0, 0, png));
    *ppi = PDFToolbox::OcrResolution(page->width);
    const std::string path = pdfPath + ".page.png";
    EXPECT_TRUE(vtest::WriteFile(path, png.Data(), png.Size()));
    return path;
}

TEST(OcrRecognition, LinesEqualTheToolsOnTheSameImage) {
    REQUIRE_OCR_TOOLS();
    struct Case {
        const char *scan, *hint, *languages;
    } const cases[] = {{"english.pdf", "en-US", "eng"}, {"chinese.pdf", "zh-CN", "chi_sim+eng"}};
    VSysOcrEngine engine;  // kept across cases as the operation keeps it across pages
    auto lines = std::make_unique<PDFToolbox::OcrLine[]>(PDFToolbox::kOcrMaxLines);
    for (const Case& c : cases) {
        int ppi = 0;
        const std::string png = RenderPage(Scans() + "/" + c.scan, &ppi);
        VString engineText;
        const int32_t count =
            PDFToolbox::RecognizeWithOcrEngine(engine, VString(png.c_str()), VString(c.hint), ppi,
                                               lines.get(), PDFToolbox::kOcrMaxLines, &engineText);
        EXPECT_STREQ(engineText.Data(), "windows_ocr_winrt");
        const std::vector<Line> expected = ToolLines(png, c.languages, ppi);
        ASSERT_GT(expected.size(), 4u) << c.scan;
        ASSERT_EQ(size_t(count), expected.size()) << c.scan;
        for (int32_t i = 0; i < count; ++i) {
            const PDFToolbox::OcrLine& got = lines[i];
            const Line& want = expected[size_t(i)];
            EXPECT_EQ(LineText(got.text.Data()), LineText(want.text)) << c.scan << " line " << i;
            EXPECT_EQ(int(got.x), want.left) << c.scan << " line " << i;
            EXPECT_EQ(int(got.y), want.top) << c.scan << " line " << i;
            EXPECT_EQ(int(got.x + got.width), want.right) << c.scan << " line " << i;
            EXPECT_EQ(int(got.y + got.height), want.bottom) << c.scan << " line " << i;
        }
    }
}

TEST(OcrRecognition, FailureTexts) {
    REQUIRE_OCR_TOOLS();
    int ppi = 0;
    const VString png(RenderPage(Scans() + "/english.pdf", &ppi).c_str());
    vtest::TempDir dir;
    ASSERT_TRUE(vtest::WriteFile(dir.File("not.png"), "plain text, not an image"));
    ASSERT_TRUE(vtest::WriteFile(dir.File("eng.traineddata"), std::string(4096, 'z')));  // no engine data
    PDFToolbox::OcrLine lines[4];
    VString text;

    ScopedEnv noPrefix("TESSDATA_PREFIX", nullptr);
    // Nothing to read: the engine text says the engine would have run.
    EXPECT_EQ(PDFToolbox::RecognizeWithWindowsOcr(VString(), VString(), lines, 4, &text), 0);
    EXPECT_STREQ(text.Data(), "windows_ocr_winrt");
    EXPECT_EQ(PDFToolbox::RecognizeWithWindowsOcr(png, VString(), nullptr, 4, &text), 0);
    EXPECT_EQ(PDFToolbox::RecognizeWithWindowsOcr(png, VString(), lines, 0, &text), 0);
    EXPECT_EQ(
        PDFToolbox::RecognizeWithWindowsOcr(VString(dir.File("not.png").c_str()), VString(), lines, 4, &text),
        0);
    EXPECT_STREQ(text.Data(), "windows_ocr_winrt");

    VSysOcrSetLibraryNameForTesting("libtesseract-missing.so.5");
    EXPECT_EQ(PDFToolbox::RecognizeWithWindowsOcr(png, VString("en"), lines, 4, &text), 0);
    VSysOcrSetLibraryNameForTesting(nullptr);
    EXPECT_STREQ(text.Data(), "windows_ocr_unavailable");
    {
        ScopedEnv prefix("TESSDATA_PREFIX", "");
        EXPECT_EQ(PDFToolbox::RecognizeWithWindowsOcr(png, VString("en"), lines, 4, &text), 0);
        EXPECT_STREQ(text.Data(), "windows_ocr_no_langpack");
    }
    {
        ScopedEnv prefix("TESSDATA_PREFIX", dir.Path().c_str());
        EXPECT_EQ(PDFToolbox::RecognizeWithWindowsOcr(png, VString("en"), lines, 4, &text), 0);
        EXPECT_STREQ(text.Data(), "windows_ocr_init_failed");
    }
    // Capacity: the first lines only.
    EXPECT_EQ(PDFToolbox::RecognizeWithWindowsOcr(png, VString("en"), lines, 2, &text), 2);
    EXPECT_STREQ(text.Data(), "windows_ocr_winrt");
    EXPECT_EQ(Collapse(lines[0].text.Data()),
              "The quick brown fox jumps over the lazy dog near the river bank.");
}

// The engine layer itself: a recognition past its deadline gives nothing, and the line walk stops
// when the sink says so.
TEST(OcrRecognition, DeadlineAndStoppedWalk) {
    REQUIRE_OCR_TOOLS();
    ScopedEnv noPrefix("TESSDATA_PREFIX", nullptr);
    const VByteBuffer bytes = VReadFileBytes((Scans() + "/english.pdf").c_str());
    VPdfFile pdf;
    ASSERT_TRUE(pdf.LoadFromBuffer(bytes, nullptr));
    VByteBuffer pixels;
    ASSERT_TRUE(pdf.RenderPageRgba(0, 1400, 1981, 0, 0, pixels));
    VSysOcrEngine engine;
    ASSERT_EQ(engine.Start(VSysOcrDataFolder(), "eng"), kVSysOcrReady);
    auto first = [](void* context, const char* text, int32_t, int32_t, int32_t, int32_t) {
        *static_cast<std::string*>(context) = text;
        return false;
    };
    std::string text;
    EXPECT_EQ(engine.Recognize(pixels.Data(), 1400, 1981, 169, 1, first, &text), -1);
    EXPECT_EQ(text, "");
    // A deadline no loaded machine reaches: this case is about the stopped walk.
    EXPECT_EQ(engine.Recognize(pixels.Data(), 1400, 1981, 169, 600000, first, &text), 1);
    EXPECT_EQ(Collapse(text), "The quick brown fox jumps over the lazy dog near the river bank.");
    EXPECT_EQ(engine.Recognize(pixels.Data(), 0, 1981, 169, 600000, first, &text), -1);
}

// ---- The operation end to end ----

class OcrOperation : public toolboxtest::DriverTest {
protected:
    // Words of the typeset text that pdftotext finds in the output, as a share.
    static double Found(const std::string& typeset, const std::string& extracted, bool characters) {
        std::vector<std::string> units;
        if (characters) {
            for (size_t i = 0; i < typeset.size();) {
                const int n = VUtf8SequenceLength(typeset.data() + i, int64_t(typeset.size() - i));
                if (n >= 3) units.push_back(typeset.substr(i, size_t(n)));  // the CJK characters
                i += size_t(n > 0 ? n : 1);
            }
        } else {
            std::istringstream in(typeset);
            std::string word;
            while (in >> word) units.push_back(word);
        }
        size_t found = 0, at = 0;
        for (const std::string& unit : units) {
            const size_t next = extracted.find(unit, at);
            if (next != std::string::npos) ++found, at = next + unit.size();
        }
        return units.empty() ? 0 : double(found) / double(units.size());
    }

    // pdftoppm's rendering of every page, as bytes.
    static std::string Raster(const std::string& pdf) {
        const vtest::ToolResult r = vtest::RunTool({"pdftoppm", "-r", "40", pdf});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Out(r);
    }

    std::string ReadText(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(OcrOperation, ScansBecomeSearchableAndLookTheSame) {
    REQUIRE_OCR_TOOLS();
    // A fixed name in the temporary folder that someone else already holds is neither followed
    // nor needed: every page image gets a fresh name of its own, removed after recognition.
    const std::string temp = dir.File("tmp"), victim = dir.File("victim.txt");
    fs::create_directory(temp);
    ASSERT_TRUE(vtest::WriteFile(victim, "untouched"));
    fs::create_symlink(victim, temp + "/ovpdf_ocr_page.png");
    ScopedEnv tmpdir("TMPDIR", temp.c_str());

    struct Case {
        const char *scan, *typeset, *hint, *range;
        bool characters;
        double share;
    } const cases[] = {
        {"english.pdf", "english.txt", "en", "all", false, 0.9},  // every page
        {"chinese.pdf", "chinese.txt", "zh-CN", "1", true, 0.8},
    };
    for (const Case& c : cases) {
        const std::string input = Scans() + "/" + c.scan, output = dir.File(std::string("ocr-") + c.scan);
        const toolboxtest::Reply reply =
            Run("ocr",
                "{\"input_path\":\"" + toolboxtest::JsonText(input) + "\",\"lang_hint\":\"" + c.hint +
                    "\",\"page_range\":\"" + c.range + "\"}",
                output);
        ASSERT_TRUE(reply.ok) << reply.raw;
        VJsonDocument json;
        ASSERT_EQ(json.Parse(reply.raw.c_str()), 0);
        EXPECT_EQ(VJsonValue::GetNumber(json.Root(), "pages_processed", -1), 1);
        EXPECT_GT(VJsonValue::GetNumber(json.Root(), "lines_recognized", -1), 4);
        EXPECT_STREQ(VJsonValue::GetString(json.Root(), "ocr_engine", "").Data(), "windows_ocr_winrt");
        EXPECT_EQ(reply.outputPath, output);
        EXPECT_FALSE(std::string(VJsonValue::GetString(json.Root(), "extracted_preview", "").Data()).empty());

        const std::vector<std::string> pages = toolboxtest::PageTexts(output);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_GE(Found(ReadText(Scans() + "/" + c.typeset), pages[0], c.characters), c.share) << pages[0];
        // The layer names no font a reader must find elsewhere: each is an embedded subset.
        std::istringstream fonts(Out(vtest::RunTool({"pdffonts", output})));
        std::string line;
        int listed = 0;
        for (int row = 0; std::getline(fonts, line); ++row) {
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            if (row < 2 || w.size() < 7) continue;  // the header and its rule
            ++listed;
            EXPECT_EQ(w[w.size() - 5] + " " + w[w.size() - 4], "yes yes") << c.scan << ": " << line;
        }
        EXPECT_GT(listed, 0) << c.scan;

        // The text layer paints nothing: the page looks like our plain export of the input.
        const std::string exported = dir.File(std::string("export-") + c.scan);
        ASSERT_TRUE(Run("export",
                        "{\"input_path\":\"" + toolboxtest::JsonText(input) + "\",\"export_format\":\"pdf\"}",
                        exported)
                        .ok);
        const std::string ours = Raster(output);
        EXPECT_FALSE(ours.empty());
        EXPECT_TRUE(ours == Raster(exported)) << c.scan << ": the OCR output renders differently";
    }
    EXPECT_EQ(ReadText(victim), "untouched");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"ovpdf_ocr_page.png"});  // only the planted link
}

// A scan stored sideways and shown upright by /Rotate 90 gets its text layer where the upright
// scan gets it: each word as pdftotext places it within 5 points.
TEST_F(OcrOperation, TurnedScanLayerLiesOverThePrintedLines) {
    REQUIRE_OCR_TOOLS();
    struct Word {
        double x, y;
        std::string text;
    };
    auto words = [&](const std::string& scan) {
        const std::string output = dir.File("ocr-" + scan);
        const toolboxtest::Reply reply = Run(
            "ocr",
            "{\"input_path\":\"" + toolboxtest::JsonText(Scans() + "/" + scan) + "\",\"lang_hint\":\"en\"}",
            output);
        EXPECT_TRUE(reply.ok) << reply.raw;
        const vtest::ToolResult r =
            vtest::RunTool({"/usr/bin/python3",
                            std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/rewrite_pdfs.py",
                            "words", output});
        std::vector<Word> list;
        std::istringstream in(Out(r));
        std::string page, x, y, text;
        while (std::getline(in, page, '\t') && std::getline(in, x, '\t') && std::getline(in, y, '\t') &&
               std::getline(in, text))
            list.push_back({std::atof(x.c_str()), std::atof(y.c_str()), text});
        return list;
    };
    const std::vector<Word> upright = words("english.pdf"), turned = words("turned.pdf");
    ASSERT_GT(upright.size(), 40u);
    size_t matched = 0;
    std::vector<bool> used(turned.size());
    for (const Word& w : upright) {
        for (size_t i = 0; i < turned.size(); ++i) {
            if (used[i] || turned[i].text != w.text) continue;
            used[i] = true;
            EXPECT_NEAR(turned[i].x, w.x, 5.0) << w.text;
            EXPECT_NEAR(turned[i].y, w.y, 5.0) << w.text;
            ++matched;
            break;
        }
    }
    EXPECT_GE(matched, upright.size() * 9 / 10);
}

TEST_F(OcrOperation, WithoutLanguageDataPagesStayAndPreviewTakesTheirText) {
    REQUIRE_OCR_TOOLS();
    const std::string input = Scans() + "/text.pdf", output = dir.File("out.pdf");
    ScopedEnv prefix("TESSDATA_PREFIX", "");
    for (const char* hint : {"auto", ""}) {
        const toolboxtest::Reply reply = Run(
            "ocr", "{\"input_path\":\"" + toolboxtest::JsonText(input) + "\",\"lang_hint\":\"" + hint + "\"}",
            output);
        ASSERT_TRUE(reply.ok) << reply.raw;
        VJsonDocument json;
        ASSERT_EQ(json.Parse(reply.raw.c_str()), 0);
        EXPECT_STREQ(VJsonValue::GetString(json.Root(), "ocr_engine", "").Data(), "windows_ocr_no_langpack");
        EXPECT_EQ(VJsonValue::GetNumber(json.Root(), "pages_processed", -1), 1);
        EXPECT_EQ(VJsonValue::GetNumber(json.Root(), "lines_recognized", -1), 0);
        // The first 200 bytes of the page's own text, cut before a character that would not fit
        // (the Chinese text's characters take three bytes each).
        const std::string preview = VJsonValue::GetString(json.Root(), "extracted_preview", "").Data();
        EXPECT_TRUE(VIsValidUtf8(preview.data(), preview.size())) << preview;
        EXPECT_GT(preview.size(), 196u);
        EXPECT_LE(preview.size(), 200u);
        auto squeeze = [](std::string s) {
            s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); }),
                    s.end());
            return s;
        };
        const std::vector<std::string> before = toolboxtest::PageTexts(input),
                                       after = toolboxtest::PageTexts(output);
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(before, after);
        EXPECT_EQ(squeeze(before[0]).rfind(squeeze(preview), 0), 0u) << preview;
    }
}

TEST_F(OcrOperation, Refusals) {
    const std::string missing = dir.File("missing.pdf"), output = dir.File("out.pdf");
    struct Case {
        std::string arguments, output, error;
    } const cases[] = {
        {"{\"input_path\":\"\"}", output, "输入与输出路径不能为空"},
        {"{\"input_path\":\"" + toolboxtest::JsonText(missing) + "\"}", "", "输入与输出路径不能为空"},
        {"{\"input_path\":\"" + toolboxtest::JsonText(missing) + "\"}", output, "无法加载源 PDF"},
    };
    for (const Case& c : cases) {
        const toolboxtest::Reply reply = Run("ocr", c.arguments, c.output);
        EXPECT_TRUE(reply.parsed && !reply.ok) << reply.raw;
        EXPECT_EQ(reply.error, c.error);
    }
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace

// The test sources are compiled in batches: their macros end with them.
#undef REQUIRE_OCR_TOOLS
