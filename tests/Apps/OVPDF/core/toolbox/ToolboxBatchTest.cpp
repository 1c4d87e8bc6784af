// Batch processing end to end through the ovpdf-toolbox driver: every action over generated
// inputs (toolbox_batch.py), the outputs read back with pdftotext, pdfinfo, qpdf and pngcheck;
// then the refusals, and BatchProcessJson called directly with empty paths.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"

#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

const std::string kBatchScript =
    std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/toolbox_batch.py";

// The counts start at -1, which no real count can be, so a key the reply lacks can be told apart
// from a reported 0.
struct BatchReply {
    Reply reply;
    std::string action, outputDir;
    int64_t processed = -1, failed = -1, generated = -1;
    std::vector<std::string> outputs;
};

// Parses the raw reply a second time for the keys that only a batch has. The plain reply is copied
// first, so when the text is not JSON the caller still gets it for its failure message, with the
// counts left at -1.
BatchReply ReadBatch(const Reply& reply) {
    BatchReply batch;
    batch.reply = reply;
    VJsonDocument document;
    if (document.Parse(reply.raw.c_str()) != 0) return batch;
    const VJsonValue* root = document.Root();
    batch.action = VJsonValue::GetString(root, "action", "").Data();
    batch.outputDir = VJsonValue::GetString(root, "output_dir", "").Data();
    batch.processed = int64_t(VJsonValue::GetNumber(root, "processed_files", -1));
    batch.failed = int64_t(VJsonValue::GetNumber(root, "failed_files", -1));
    batch.generated = int64_t(VJsonValue::GetNumber(root, "generated_outputs", -1));
    // A reply without the list and one with an empty list both give an empty vector. The order of
    // the reply is kept, because the tests compare it.
    if (const VJsonValue* list = VJsonValue::Find(root, "outputs"))
        for (uint64_t i = 0; i < VJsonValue::ItemCount(list); ++i)
            batch.outputs.emplace_back(VJsonValue::String(VJsonValue::Item(list, i)));
    return batch;
}

// The argument is the path of a PDF. The pages are joined with nothing between them, so a search
// in the result says that a text occurs somewhere, not on which page.
std::string Joined(const std::string& text) {
    std::string all;
    for (const std::string& page : PageTexts(text)) all += page;
    return all;
}

// The inputs are made once and shared by all tests of the suite, so a test must not change them;
// one that needs files in a certain place copies them first. Each test writes below its own dir.
class ToolboxBatchRun : public DriverTest {
protected:
    // Only the script's success is recorded here; SetUp checks it for each test, so a failed
    // script shows up as a failure of every test with the reason.
    static void SetUpTestSuite() {
        inputs_ = new vtest::TempDir;
        made_ = vtest::RunTool({"/usr/bin/python3", kBatchScript, "make", inputs_->Path()}).exitCode == 0;
    }
    static void TearDownTestSuite() {
        delete inputs_;
        inputs_ = nullptr;
    }
    // A fatal failure here keeps GoogleTest from running the test body, so no test works on inputs
    // that were not made.
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_TRUE(made_) << "toolbox_batch.py could not make the inputs (python3-reportlab, pikepdf, "
                              "img2pdf, PIL)";
    }
    // The name comes without its extension: "three" stands for three.pdf in the shared folder.
    static std::string Input(const std::string& name) { return inputs_->File(name + ".pdf"); }

    // Sends one batch request through the driver and reads the batch keys of its reply. The values
    // go through JsonText because they are pasted into JSON text by hand; the output folder and
    // the working folder are not part of that JSON but are handed to Run.
    BatchReply Batch(const std::vector<std::string>& paths, const std::string& action,
                     const std::string& param1, const std::string& param2, const std::string& folder,
                     const std::string& password = "", const std::string& workingFolder = "") {
        // The paths travel as one string split at "|", so an entry that itself contains "|"
        // arrives as several. Refusals uses this to send blank entries.
        std::string list;
        for (const std::string& p : paths) list += (list.empty() ? "" : "|") + p;
        return ReadBatch(Run("batch",
                             "{\"input_paths\":\"" + JsonText(list) + "\",\"batch_action\":\"" +
                                 JsonText(action) + "\",\"param1\":\"" + JsonText(param1) +
                                 "\",\"param2\":\"" + JsonText(param2) + "\",\"password\":\"" +
                                 JsonText(password) + "\"}",
                             folder, workingFolder));
    }

    static vtest::TempDir* inputs_;
    static bool made_;
};

vtest::TempDir* ToolboxBatchRun::inputs_ = nullptr;
bool ToolboxBatchRun::made_ = false;

// Every action over the same three files (3, 2 and 6 pages): the names of what is written and
// their order.
TEST_F(ToolboxBatchRun, EveryActionNamesItsOutputsInOrder) {
    // Formats take the stem and then the number: "%s_p%03d.png" with "six" and 6 gives
    // six_p001.png to six_p006.png. A format with only "%s" ignores the number, which C allows for
    // surplus arguments, so it is used with a count of 1.
    const auto names = [](const std::string& stem, const char* format, int count) {
        std::vector<std::string> out;
        for (int i = 1; i <= count; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, format, stem.c_str(), i);
            out.push_back(name);
        }
        return out;
    };
    // Keeps the order of the lists, which is the order of the input files. The comparison below
    // depends on it.
    const auto concat = [](std::vector<std::vector<std::string>> lists) {
        std::vector<std::string> all;
        for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
        return all;
    };
    const auto each = [&](const char* suffix) {
        return concat({names("three", suffix, 1), names("two", suffix, 1), names("six", suffix, 1)});
    };
    // With parts of 4 pages, the files of 3 and 2 pages give one part each and the one of 6 gives
    // two (4 + 2), so 4 outputs in all. As images the same files give 3 + 2 + 6 = 11.
    const struct {
        const char* action;
        const char* param1;
        std::vector<std::string> outputs;
    } cases[] = {
        {"watermark", "", each("%s_wm.pdf")},
        {"bates", "", each("%s_bates.pdf")},
        {"encrypt", "pw", each("%s_encrypted.pdf")},
        {"unlock", "", each("%s_unlocked.pdf")},
        {"compress", "", each("%s_compressed.pdf")},
        {"split_fixed", "4",
         concat({names("three", "%s_part%02d.pdf", 1), names("two", "%s_part%02d.pdf", 1),
                 names("six", "%s_part%02d.pdf", 2)})},
        {"split_bookmarks",
         "",
         {"three_01_Chapter1.pdf", "two_01_Chapter1.pdf", "six_01_Part_One.pdf", "six_02_Part_Two.pdf"}},
        {"to_png", "320",
         concat({names("three", "%s_p%03d.png", 3), names("two", "%s_p%03d.png", 2),
                 names("six", "%s_p%03d.png", 6)})},
    };
    for (const auto& c : cases) {
        // Each action gets a folder of its own; otherwise the count of files at the end of the
        // loop would include those of the actions before it.
        const std::string out = dir.File(c.action);
        const BatchReply b = Batch({Input("three"), Input("two"), Input("six")}, c.action, c.param1, "", out);
        ASSERT_TRUE(b.reply.ok) << c.action << ": " << b.reply.raw;
        EXPECT_EQ(b.processed, 3) << c.action;
        EXPECT_EQ(b.failed, 0) << c.action;
        EXPECT_EQ(b.generated, int64_t(c.outputs.size())) << c.action;
        std::vector<std::string> expected;
        for (const std::string& name : c.outputs) expected.push_back(out + "/" + name);
        EXPECT_EQ(b.outputs, expected) << c.action;
        for (const std::string& file : expected) EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
        // Counting what is really in the folder finds files that the reply does not mention, such
        // as a temporary one left behind. Only the folder itself is looked at, not folders inside
        // it.
        size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(out)) files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, expected.size()) << c.action << ": files beyond the listed ones";
    }
}

TEST_F(ToolboxBatchRun, BatesNumbersRunOnAcrossFilesPastAMissingOne) {
    VTEST_REQUIRE_TOOL("pdftotext");
    const std::string out = dir.File("bates");
    const BatchReply b =
        Batch({Input("three"), dir.File("missing.pdf"), Input("two")}, "bates", "CASE-", "100", out);
    // One file that fails does not make the whole reply a failure as long as others succeed. When
    // all of them fail, ok is false, as the encrypt and unlock tests check.
    ASSERT_TRUE(b.reply.ok) << b.reply.raw;
    EXPECT_EQ(b.action, "bates");
    EXPECT_EQ(b.outputDir, out);
    EXPECT_EQ(b.processed, 2);
    EXPECT_EQ(b.failed, 1);  // the missing file, once; it uses no number
    EXPECT_EQ(b.generated, 2);
    EXPECT_EQ(b.outputs, (std::vector<std::string>{out + "/three_bates.pdf", out + "/two_bates.pdf"}));

    const struct {
        std::string file, original;
        std::vector<std::string> numbers;
    } files[] = {
        {out + "/three_bates.pdf", "three", {"CASE-000100", "CASE-000101", "CASE-000102"}},
        {out + "/two_bates.pdf", "two", {"CASE-000103", "CASE-000104"}},
    };
    // The numbering starts at 100: the three pages of the first file take 100 to 102, and the
    // second file goes on with 103.
    for (const auto& f : files) {
        const std::vector<std::string> pages = PageTexts(f.file);
        ASSERT_EQ(pages.size(), f.numbers.size()) << f.file;
        for (size_t p = 0; p < pages.size(); ++p) {
            EXPECT_NE(pages[p].find(f.numbers[p]), std::string::npos)
                << f.file << " page " << p + 1 << pages[p];
            // The page's own text must still be there, so the number was added to the page and did
            // not replace its content.
            EXPECT_NE(pages[p].find(f.original + " page " + std::to_string(p + 1)), std::string::npos)
                << pages[p];
        }
    }
    // The number sits in the lower right corner of the A4 page.
    const std::string box =
        Out(vtest::RunTool({"pdftotext", "-bbox", "-f", "1", "-l", "1", out + "/three_bates.pdf", "-"}));
    // In the -bbox output the coordinates stand in the opening tag, before the word. So the label
    // is found first, and the search then goes backwards to the tag that opens it.
    const size_t word = box.rfind("<word ", box.find(">CASE-000100</word>"));
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_EQ(std::sscanf(box.c_str() + word, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"",
                          &x0, &y0, &x1, &y1),
              4)
        << box;
    // Coordinates are in points from the top left of a 595 x 842 page. The label must start within
    // 6 points of x = 465 and lie wholly in the lowest 40 points, between y = 802 and 842.
    EXPECT_NEAR(x0, 595 - 130, 6);
    EXPECT_GT(y0, 842 - 40);
    EXPECT_LT(y1, 842);
}

TEST_F(ToolboxBatchRun, BatesFirstNumberIsReadLikeAtoi) {
    VTEST_REQUIRE_TOOL("pdftotext");
    // Leading blanks and a plus sign are skipped, and reading stops at the first character that is
    // not a digit. A result below 1 counts as 1, which covers "", "-5" and the 0 of "0x10".
    // Numbers are padded to six digits but not cut to them, and an empty prefix becomes "BATES-".
    const struct {
        const char* prefix;
        const char* first;
        const char* page1;
        const char* page2;
    } cases[] = {
        {"", "", "BATES-000001", "BATES-000002"},
        {"N", "-5", "N000001", "N000002"},
        {"N", " \t+42abc", "N000042", "N000043"},
        {"N", "0x10", "N000001", "N000002"},  // "0", then a non-digit
        // Saturates at the 32-bit limit, then counts on past it.
        {"N", "99999999999999", "N2147483647", "N2147483648"},
    };
    int k = 0;
    for (const auto& c : cases) {
        // All cases write a two_bates.pdf, so each needs its own folder to be sure that the pages
        // read back are its own.
        const std::string out = dir.File("first-" + std::to_string(++k));
        const BatchReply b = Batch({Input("two")}, "bates", c.prefix, c.first, out);
        ASSERT_TRUE(b.reply.ok) << c.first << b.reply.raw;
        const std::vector<std::string> pages = PageTexts(out + "/two_bates.pdf");
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_NE(pages[0].find(c.page1), std::string::npos) << "'" << c.first << "': " << pages[0];
        EXPECT_NE(pages[1].find(c.page2), std::string::npos) << "'" << c.first << "': " << pages[1];
    }
}

// A prefix outside ASCII reads back as typed: Latin-1 letters through Helvetica's WinAnsi bytes
// (not their UTF-8 bytes), Chinese through an embedded subset of an installed face.
TEST_F(ToolboxBatchRun, BatesPrefixOutsideAsciiReadsBack) {
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("pdffonts");
    // The second prefix needs an installed font with Chinese glyphs. Without this one the test is
    // skipped rather than failed, since the result would depend on the machine.
    if (!std::filesystem::exists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"))
        GTEST_SKIP() << "fonts-wqy-zenhei is needed";
    const struct {
        const char* prefix;
        bool embedded;
    } cases[] = {{"Caf\xC3\xA9-", false}, {"\xE5\x90\x88\xE5\x90\x8C-", true}};  // Café-, 合同-
    int k = 0;
    for (const auto& c : cases) {
        const std::string out = dir.File("prefix-" + std::to_string(++k));
        const BatchReply b = Batch({Input("two")}, "bates", c.prefix, "7", out);
        ASSERT_TRUE(b.reply.ok) << b.reply.raw;
        const std::vector<std::string> pages = PageTexts(out + "/two_bates.pdf");
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_NE(pages[0].find(std::string(c.prefix) + "000007"), std::string::npos) << pages[0];
        EXPECT_NE(pages[1].find(std::string(c.prefix) + "000008"), std::string::npos) << pages[1];
        const std::string fonts = Out(vtest::RunTool({"pdffonts", out + "/two_bates.pdf"}));
        // This is part of a pdffonts table row: the font type, its encoding, then "yes" for
        // embedded, subset and Unicode map. The spaces between the columns must match too.
        // Comparing with the flag also checks that the Latin-1 prefix does not bring in such a
        // font.
        EXPECT_EQ(fonts.find("CID TrueType      Identity-H       yes yes yes") != std::string::npos,
                  c.embedded)
            << fonts;
    }
}

TEST_F(ToolboxBatchRun, SplitFixedPartsAndPageCounts) {
    VTEST_REQUIRE_TOOL("pdfinfo");
    VTEST_REQUIRE_TOOL("pdftotext");
    // A size of "0" or an empty one counts as 1, so five pages give five parts. A size above the
    // page count gives one part with all pages, and the last part takes what is left: 2 + 2 + 1.
    const struct {
        const char* size;
        std::vector<int> parts;  // page counts of the five-page file's parts
    } cases[] = {{"2", {2, 2, 1}}, {"0", {1, 1, 1, 1, 1}}, {"99", {5}}, {"", {1, 1, 1, 1, 1}}};
    int k = 0;
    for (const auto& c : cases) {
        const std::string out = dir.File("fixed-" + std::to_string(++k));
        const BatchReply b = Batch({Input("five")}, "split_fixed", c.size, "", out);
        ASSERT_TRUE(b.reply.ok) << b.reply.raw;
        EXPECT_EQ(b.processed, 1);
        ASSERT_EQ(b.outputs.size(), c.parts.size()) << "'" << c.size << "'";
        EXPECT_EQ(b.generated, int64_t(c.parts.size()));
        // Follows the page of the source file at which each part must begin. For size "2" that is
        // 1, 3 and 5.
        int firstPage = 1;
        for (size_t i = 0; i < c.parts.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/five_part%02d.pdf", int(i + 1));
            EXPECT_EQ(b.outputs[i], out + name);
            EXPECT_EQ(ReadInfo(b.outputs[i]).pages, c.parts[i]) << b.outputs[i];
            // The page count alone would also fit a part made of the wrong pages, so the text of
            // the expected first page is looked for as well.
            EXPECT_NE(Joined(b.outputs[i]).find("five page " + std::to_string(firstPage)), std::string::npos)
                << b.outputs[i];
            firstPage += c.parts[i];
        }
    }
}

TEST_F(ToolboxBatchRun, SplitBookmarksSectionsChapterOneAndCutTitle) {
    VTEST_REQUIRE_TOOL("pdfinfo");
    VTEST_REQUIRE_TOOL("pdftotext");
    const std::string out = dir.File("marks");
    const BatchReply b = Batch({Input("six"), Input("three"), Input("long")}, "split_bookmarks", "", "", out);
    ASSERT_TRUE(b.reply.ok) << b.reply.raw;
    EXPECT_EQ(b.processed, 3);
    // 100 characters of three bytes each, cut at a character boundary so that the name fits in
    // 255 bytes: "long_01_" and ".pdf" leave 243 bytes, so 81 whole characters.
    std::string title;
    // Each added character takes three bytes in UTF-8, so the title has 81 * 3 = 243 bytes, and
    // the whole name 8 + 243 + 4 = 255.
    for (int i = 0; i < 81; ++i) title += "\u6587";
    const std::string cutName = "long_01_" + title + ".pdf";
    const struct {
        std::string name;
        int pages, first;
        std::string firstText;
    } parts[] = {
        {"six_01_Part_One.pdf", 3, 1, "six page 1"},  // the second entry, also page 1, adds nothing
        {"six_02_Part_Two.pdf", 3, 4, "six page 4"},  // the child entry at page 6 is not a section
        {"three_01_Chapter1.pdf", 3, 1, "three page 1"},
        {cutName, 2, 1, "long page 1"},
    };
    // Must be fatal: the loop below indexes the outputs by the position of the expected parts.
    ASSERT_EQ(b.outputs.size(), std::size(parts)) << b.reply.raw;
    for (size_t i = 0; i < std::size(parts); ++i) {
        EXPECT_EQ(b.outputs[i], out + "/" + parts[i].name);
        const PdfInfo info = ReadInfo(out + "/" + parts[i].name);
        EXPECT_EQ(info.pages, parts[i].pages) << parts[i].name;
        const std::vector<std::string> pages = PageTexts(out + "/" + parts[i].name);
        ASSERT_FALSE(pages.empty()) << parts[i].name;
        // Both sections of the six-page file have three pages, so only the text of the first page
        // tells pages 1 to 3 from pages 4 to 6.
        EXPECT_NE(pages[0].find(parts[i].firstText), std::string::npos) << parts[i].name << pages[0];
    }
}

// (width, height) from pngcheck's "OK: FILE (WxH, ...)" line, after it accepted the file.
std::pair<int, int> PngSize(const std::string& png) {
    const vtest::ToolResult r = vtest::RunTool({"pngcheck", png});
    EXPECT_EQ(r.exitCode, 0) << Out(r) << r.err;
    const std::string text = Out(r);
    int w = 0, h = 0;
    // Searching from the end finds the bracket with the size even when the file's path contains "
    // (" itself.
    const size_t at = text.rfind(" (");
    // rfind with position 0 tests whether the text starts with "OK: ". If the line has another
    // form the result is (0, 0), which equals no expected size, so the caller's comparison fails.
    if (text.rfind("OK: ", 0) != 0 || at == std::string::npos ||
        std::sscanf(text.c_str() + at, " (%dx%d,", &w, &h) != 2)
        return {0, 0};
    return {w, h};
}

TEST_F(ToolboxBatchRun, ToPngWidthsAndPageNames) {
    VTEST_REQUIRE_TOOL("pngcheck");
    const struct {
        const char* input;
        const char* width;
        int pages, w, h;
    } cases[] = {
        {"three", "5000", 3, 1200, 1698},  // out of range: 1200; A4 1200 x 842 / 595, truncated
        {"two", "320", 2, 320, 414},       // letter: 320 x 792 / 612
    };
    // The height follows the page's shape with the fraction dropped: 1200 * 842 / 595 = 1698.2
    // gives 1698, and 320 * 792 / 612 = 414.1 gives 414.
    int k = 0;
    for (const auto& c : cases) {
        const std::string out = dir.File("png-" + std::to_string(++k));
        const BatchReply b = Batch({Input(c.input)}, "to_png", c.width, "", out);
        ASSERT_TRUE(b.reply.ok) << b.reply.raw;
        ASSERT_EQ(b.outputs.size(), size_t(c.pages));
        for (int p = 0; p < c.pages; ++p) {
            char name[64];
            // Page numbers in the names start at 1 and have at least three digits, so the first
            // image of "two" is two_p001.png.
            std::snprintf(name, sizeof name, "/%s_p%03d.png", c.input, p + 1);
            EXPECT_EQ(b.outputs[size_t(p)], out + name);
            EXPECT_EQ(PngSize(out + name), std::make_pair(c.w, c.h)) << name;
        }
    }
}

TEST_F(ToolboxBatchRun, EncryptThenUnlock) {
    VTEST_REQUIRE_TOOL("qpdf");
    const std::string locked = dir.File("locked");
    // The files written here are the inputs of the unlock steps further down, so this folder must
    // stay as it is until the end of the test. The empty second value means that no separate owner
    // password is given.
    BatchReply b = Batch({Input("three"), Input("two")}, "encrypt", "user-pw", "", locked);
    ASSERT_TRUE(b.reply.ok) << b.reply.raw;
    ASSERT_EQ(b.outputs,
              (std::vector<std::string>{locked + "/three_encrypted.pdf", locked + "/two_encrypted.pdf"}));
    for (const std::string& file : b.outputs) {
        const std::string shown =
            Out(vtest::RunTool({"qpdf", "--show-encryption", "--password=user-pw", file}));
        // R is the revision of the PDF standard security handler. It does not name the cipher for
        // certain, so that is read from the JSON output.
        EXPECT_NE(shown.find("R = 3"), std::string::npos) << shown;
        const std::string json =
            Out(vtest::RunTool({"qpdf", "--password=user-pw", "--json", "--json-key=encrypt", file}));
        EXPECT_NE(json.find("\"method\": \"RC4\""), std::string::npos) << json;
        // Checking with no password must fail. Without this, a file that anyone can open would
        // pass the checks above.
        EXPECT_NE(vtest::RunTool({"qpdf", "--check", file}).exitCode, 0) << "opens without a password";
    }

    // A second value is the owner password: both open the file, and they differ.
    const std::string owned = dir.File("owned");
    b = Batch({Input("two")}, "encrypt", "user-pw", "owner-pw", owned);
    ASSERT_TRUE(b.reply.ok) << b.reply.raw;
    for (const char* password : {"--password=user-pw", "--password=owner-pw"})
        EXPECT_EQ(vtest::RunTool({"qpdf", password, "--check", owned + "/two_encrypted.pdf"}).exitCode, 0)
            << password;
    const std::string asOwner = Out(
        vtest::RunTool({"qpdf", "--show-encryption", "--password=owner-pw", owned + "/two_encrypted.pdf"}));
    // qpdf is given only the owner password here. In this revision the file stores the user
    // password encrypted under the owner password, so qpdf can work it out. If "owner-pw" had been
    // set as the user password, that would be printed instead.
    EXPECT_NE(asOwner.find("User password = user-pw"), std::string::npos) << asOwner;

    // Unlock: param1 opens the files, or else the request's password does.
    const std::vector<std::string> lockedFiles = {locked + "/three_encrypted.pdf",
                                                  locked + "/two_encrypted.pdf"};
    const struct {
        const char* param1;
        const char* password;
        const char* folder;
    } unlocks[] = {{"user-pw", "", "open-1"}, {"", "user-pw", "open-2"}};
    // The first round sends the password as param1 and the second sends it as the request's
    // password with param1 empty. Both must open the same two files.
    for (const auto& u : unlocks) {
        const std::string out = dir.File(u.folder);
        b = Batch(lockedFiles, "unlock", u.param1, "", out, u.password);
        ASSERT_TRUE(b.reply.ok) << b.reply.raw;
        // The suffix goes after the full stem of the input, so three_encrypted.pdf becomes
        // three_encrypted_unlocked.pdf; the earlier suffix is not removed.
        ASSERT_EQ(b.outputs, (std::vector<std::string>{out + "/three_encrypted_unlocked.pdf",
                                                       out + "/two_encrypted_unlocked.pdf"}));
        for (const std::string& file : b.outputs) {
            const std::string shown = Out(vtest::RunTool({"qpdf", "--show-encryption", file}));
            EXPECT_NE(shown.find("File is not encrypted"), std::string::npos) << file << shown;
        }
    }
    // Without a password nothing opens them.
    b = Batch(lockedFiles, "unlock", "", "", dir.File("open-3"));
    EXPECT_FALSE(b.reply.ok);
    EXPECT_EQ(b.failed, 2);
}

TEST_F(ToolboxBatchRun, EncryptWithoutPasswordFailsEveryFileAndWritesNothing) {
    const std::string out = dir.File("no-password");
    // Only the second value, the owner password, is given. It does not stand in for the missing
    // user password.
    const BatchReply b = Batch({Input("three"), Input("two")}, "encrypt", "", "owner-only", out);
    // The reply must be valid JSON even though the batch failed; otherwise the counts below would
    // be the -1 defaults.
    ASSERT_TRUE(b.reply.parsed) << b.reply.raw;
    EXPECT_FALSE(b.reply.ok);
    EXPECT_EQ(b.processed, 0);
    EXPECT_EQ(b.failed, 2);
    EXPECT_TRUE(b.outputs.empty());
    // is_empty throws when the folder does not exist, so the line also relies on the run having
    // created the folder although every file failed.
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "an unencrypted copy was written";
}

TEST_F(ToolboxBatchRun, WatermarkAnyCaseAndCompress) {
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("qpdf");
    const std::string marked = dir.File("marked");
    // The action is matched in any case, and the reply names it in lower case.
    BatchReply b = Batch({Input("three")}, "Watermark", "BATCHMARK", "", marked);
    ASSERT_TRUE(b.reply.ok) << b.reply.raw;
    EXPECT_EQ(b.action, "watermark");
    ASSERT_EQ(b.outputs, (std::vector<std::string>{marked + "/three_wm.pdf"}));
    const std::vector<std::string> pages = PageTexts(b.outputs[0]);
    ASSERT_EQ(pages.size(), 3u);
    for (const std::string& page : pages) EXPECT_NE(page.find("BATCHMARK"), std::string::npos) << page;

    const std::string smaller = dir.File("smaller");
    b = Batch({Input("photo")}, "COMPRESS", "", "", smaller);
    ASSERT_TRUE(b.reply.ok) << b.reply.raw;
    ASSERT_EQ(b.outputs, (std::vector<std::string>{smaller + "/photo_compressed.pdf"}));
    // Less than half the input's size is asked for, so a plain rewrite of the file that saves a
    // few bytes does not pass.
    EXPECT_LT(std::filesystem::file_size(b.outputs[0]), std::filesystem::file_size(Input("photo")) / 2);
    EXPECT_EQ(vtest::RunTool({"qpdf", "--check", b.outputs[0]}).exitCode, 0);
}

// An output never replaces one of the batch's inputs: here a.pdf's watermarked copy would
// replace the second input, a_wm.pdf, before it is read, so it takes the next free numbered
// name. The folder is given relative to the driver's working folder and the input through "./".
TEST_F(ToolboxBatchRun, OutputNamedLikeAnInputIsNotWritten) {
    const std::string folder = dir.File("clash");
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(Input("three"), folder + "/a.pdf");
    std::filesystem::copy_file(Input("two"), folder + "/a_wm.pdf");
    vtest::Bytes before, after;
    ASSERT_TRUE(vtest::ReadFile(folder + "/a_wm.pdf", before));
    // The driver runs in dir, so "clash" is the folder that holds the inputs. Neither the relative
    // folder nor the "./" spelling equals the other path as text, so the clash shows only once
    // both are resolved.
    const BatchReply b =
        Batch({folder + "/a.pdf", folder + "/./a_wm.pdf"}, "watermark", "", "", "clash", "", dir.Path());
    ASSERT_TRUE(b.reply.ok) << b.reply.raw;
    EXPECT_EQ(b.processed, 2);
    EXPECT_EQ(b.failed, 0);
    // The first copy would be a_wm.pdf, which is the second input, so it becomes a_wm_2.pdf. The
    // second input then gives a_wm_wm.pdf, which is free. The reply keeps the folder as the
    // request spelled it, relative.
    EXPECT_EQ(b.outputs, (std::vector<std::string>{"clash/a_wm_2.pdf", "clash/a_wm_wm.pdf"}));
    ASSERT_TRUE(vtest::ReadFile(folder + "/a_wm.pdf", after));
    EXPECT_EQ(before, after) << "an input was overwritten";
}

TEST_F(ToolboxBatchRun, Refusals) {
    const std::string out = dir.File("refused");
    // The messages are compared in full, so a change to their wording in the toolbox must be made
    // here too.
    const struct {
        std::string list, action, output, error;
    } cases[] = {
        {Input("three"), "shred", out, "不支持的批处理动作"},
        {" | \n |", "bates", out, "请选择至少 1 个源文件和输出目录"},  // the dispatcher drops empty entries
        {Input("three"), "bates", "", "请选择至少 1 个源文件和输出目录"},
        {Input("three"), "bates", "//server/share/out", "不支持远程共享路径或系统保留设备名"},
    };
    for (const auto& c : cases) {
        const BatchReply b = Batch({c.list}, c.action, "", "", c.output);
        ASSERT_TRUE(b.reply.parsed) << b.reply.raw;
        EXPECT_FALSE(b.reply.ok) << c.action;
        EXPECT_EQ(b.reply.error, c.error) << c.list << " " << c.action;
    }
    // Holds when the folder was not created and when it was created but left empty. The first test
    // must come first, because is_empty throws for a missing folder.
    EXPECT_FALSE(std::filesystem::exists(out) && !std::filesystem::is_empty(out));

    // An unsafe entry fails like a missing one; the batch goes on.
    const BatchReply b = Batch({"//server/share/a.pdf", Input("two")}, "bates", "", "", out);
    ASSERT_TRUE(b.reply.ok) << b.reply.raw;
    EXPECT_EQ(b.failed, 1);
    EXPECT_EQ(b.processed, 1);
}

TEST(ToolboxBatch, EveryPathEmptyFailsEachEntry) {
    vtest::TempDir dir;
    // Default-constructed strings, so all three entries are empty paths. The driver cannot send
    // these, as its dispatcher drops them, hence the direct call.
    const VString paths[3];
    for (const char* action : {"bates", "to_png", "shred"}) {  // the action is never reached
        const VString reply = PDFToolbox::BatchProcessJson(paths, 3, VString(action), VString(), VString(),
                                                           VString(dir.File("out").c_str()), VString());
        // Puts the returned text into a tool result, as if the driver had printed it, so that the
        // readers used for driver runs work for a direct call too.
        vtest::ToolResult r;
        r.out.assign(reply.Data(), reply.Data() + reply.Length());
        const BatchReply got = ReadBatch(ReadReply(r));
        ASSERT_TRUE(got.reply.parsed) << reply.Data();
        EXPECT_FALSE(got.reply.ok) << action;
        EXPECT_EQ(got.processed, 0) << action;
        // Each empty entry counts as one failed file; the request as a whole is not refused for
        // them, not even for the unknown action "shred".
        EXPECT_EQ(got.failed, 3) << action;
        EXPECT_EQ(got.generated, 0) << action;
        EXPECT_TRUE(got.outputs.empty()) << action;
    }
    const VString one[1] = {VString("a.pdf")};
    // The array holds a usable entry, so the refusal can only come from the count; zero and a
    // negative one are treated alike.
    for (int32_t count : {0, -1}) {
        const VString reply = PDFToolbox::BatchProcessJson(one, count, VString("bates"), VString(), VString(),
                                                           VString("x"), VString());
        EXPECT_NE(std::string(reply.Data()).find("请选择至少 1 个源文件和输出目录"), std::string::npos)
            << reply.Data();
    }
    const VString reply = PDFToolbox::BatchProcessJson(nullptr, 1, VString("bates"), VString(), VString(),
                                                       VString("x"), VString());
    // A null array is refused with the same message even though the count claims one entry.
    EXPECT_NE(std::string(reply.Data()).find("请选择至少 1 个源文件和输出目录"), std::string::npos)
        << reply.Data();
    // A share as the folder is refused by the operation itself, not only by the dispatcher.
    const VString share = PDFToolbox::BatchProcessJson(one, 1, VString("bates"), VString(), VString(),
                                                       VString("//server/share/out"), VString());
    EXPECT_NE(std::string(share.Data()).find("不支持远程共享路径或系统保留设备名"), std::string::npos)
        << share.Data();
}

}  // namespace
