// Content editing end to end through the ovpdf-toolbox driver: text replaced inside runs (read
// back with pdftotext), an image replaced in its box or added in the middle of the page (read
// back with mutool trace, the stored JPEG compared with what pdfimages -j extracts).
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"

#include "SealEditSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;
using namespace sealtest;

// An image's box and pixel size.
struct Box {
    double x, y, w, h;
    int pixelWidth, pixelHeight;
};

class ToolboxEditRun : public DriverTest {
protected:
    Reply Edit(const std::string& input, const std::string& extra, const std::string& output) {
        return Run("edit_content", "{\"input_path\":\"" + JsonText(input) + "\"" + extra + "}", output);
    }
};

TEST_F(ToolboxEditRun, ReplacesTextInRuns) {
    SEAL_REQUIRE_TOOLS();
    // runs.pdf: page 1 has the runs "aaaa", "Invoice total 100 EUR" and "aaa"; page 2 has
    // "Second page aaaa".
    const struct {
        int pageNo;
        std::string find, replace;
        int count;
        std::vector<std::string> page1, page2;  // lines expected, in order, on each page
    } cases[] = {
        {1, "aa", "b", 3, {"bb", "Invoice total 100 EUR", "ba"}, {"Second page aaaa"}},
        {0, "aa", "b", 5, {"bb", "Invoice total 100 EUR", "ba"}, {"Second page bb"}},
        {2, "aa", "b", 2, {"aaaa", "Invoice total 100 EUR", "aaa"}, {"Second page bb"}},
        {0, " 100 EUR", "", 1, {"aaaa", "Invoice total", "aaa"}, {"Second page aaaa"}},  // deletes
        {-3, "total", "总计", 1, {"aaaa", "Invoice 总计 100 EUR", "aaa"}, {"Second page aaaa"}},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string label = "page " + std::to_string(c.pageNo) + " '" + c.find + "'";
        const std::string out = dir.File("edited-" + std::to_string(++k) + ".pdf");
        const Reply reply = Edit(Input("runs.pdf"),
                                 ",\"page_no\":" + std::to_string(c.pageNo) + ",\"find_text\":\"" +
                                     JsonText(c.find) + "\",\"replace_text\":\"" + JsonText(c.replace) + "\"",
                                 out);
        ASSERT_TRUE(reply.ok) << label << reply.raw;
        const Keys keys(reply.raw);
        EXPECT_EQ(keys.Number("text_replacements"), c.count) << label;
        EXPECT_EQ(keys.Bool("image_replaced"), 0) << label;
        EXPECT_EQ(keys.Text("output_path"), out) << label;
        const std::vector<std::string> pages = PageTexts(out);
        ASSERT_EQ(pages.size(), 2u) << label;
        for (int p = 0; p < 2; ++p) {
            const std::vector<std::string>& lines = p == 0 ? c.page1 : c.page2;
            std::string expected;
            for (const std::string& line : lines) expected += line + "\n";
            std::string text = pages[size_t(p)];
            while (text.size() > 1 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n')
                text.pop_back();
            EXPECT_EQ(text, expected) << label << " page " << p + 1;
        }
    }
}

TEST_F(ToolboxEditRun, ReplacesImageInItsBoxOrAddsOneCentred) {
    SEAL_REQUIRE_TOOLS();
    // images.pdf (595 x 842): pictures of 60 x 40 pixels at 100, 182 (240 x 160 points) and of
    // 30 x 30 pixels at 380, 552 (90 x 90).
    const struct {
        std::string input, extra;
        std::vector<Box> images;  // expected on page 1
    } cases[] = {
        {Input("images.pdf"),
         ",\"new_image_path\":\"" + JsonText(Input("photo.jpg")) + "\"",
         {{100, 182, 240, 160, 1000, 500}, {380, 552, 90, 90, 30, 30}}},
        {Input("images.pdf"),
         ",\"replace_image_index\":1,\"page_no\":1,\"new_image_path\":\"" + JsonText(Input("wide.png")) +
             "\"",
         {{100, 182, 240, 160, 60, 40}, {380, 552, 90, 90, 1000, 500}}},
        // Outside the page's images: centred, scale min(595 x 0.65 / 1000, 842 x 0.45 / 500).
        {Input("images.pdf"),
         ",\"replace_image_index\":5,\"new_image_path\":\"" + JsonText(Input("wide.png")) + "\"",
         {{100, 182, 240, 160, 60, 40},
          {380, 552, 90, 90, 30, 30},
          {104.125, 324.3125, 386.75, 193.375, 1000, 500}}},
        {Input("a4.pdf"),
         ",\"replace_image_index\":-1,\"new_image_path\":\"" + JsonText(Input("photo.jpg")) + "\"",
         {{104.125, 324.3125, 386.75, 193.375, 1000, 500}}},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string out = dir.File("image-" + std::to_string(++k) + ".pdf");
        const Reply reply = Edit(c.input, c.extra, out);
        ASSERT_TRUE(reply.ok) << c.extra << reply.raw;
        const Keys keys(reply.raw);
        EXPECT_EQ(keys.Bool("image_replaced"), 1) << c.extra;
        EXPECT_EQ(keys.Number("text_replacements"), 0) << c.extra;
        const std::vector<Drawn> images = Only(Trace(out, 1), "image");
        ASSERT_EQ(images.size(), c.images.size()) << c.extra;
        for (size_t i = 0; i < images.size(); ++i) {
            const Drawn& got = images[i];
            const Box& want = c.images[i];
            // The writer prints two decimals.
            EXPECT_NEAR(got.x, want.x, 0.006) << c.extra << " image " << i;
            EXPECT_NEAR(got.y, want.y, 0.011) << c.extra << " image " << i;
            EXPECT_NEAR(got.w, want.w, 0.006) << c.extra << " image " << i;
            EXPECT_NEAR(got.h, want.h, 0.006) << c.extra << " image " << i;
            EXPECT_EQ(got.pixelWidth, want.pixelWidth) << c.extra << " image " << i;
            EXPECT_EQ(got.pixelHeight, want.pixelHeight) << c.extra << " image " << i;
        }
        // A JPEG is stored as its own bytes.
        if (c.extra.find("photo.jpg") == std::string::npos) continue;
        vtest::TempDir scratch;
        ASSERT_EQ(vtest::RunTool({"pdfimages", "-j", out, scratch.File("x")}).exitCode, 0);
        vtest::Bytes photo, stored;
        ASSERT_TRUE(vtest::ReadFile(Input("photo.jpg"), photo));
        bool found = false;
        for (const auto& e : std::filesystem::directory_iterator(scratch.Path())) {
            if (e.path().extension() != ".jpg") continue;
            ASSERT_TRUE(vtest::ReadFile(e.path().string(), stored));
            found = found || stored == photo;
        }
        EXPECT_TRUE(found) << c.extra;
    }
}

// Embedded (or, with embedded false, unembedded) fonts pdffonts lists for one page (or every page
// with page 0), by name.
std::vector<std::string> EmbeddedFonts(const std::string& pdf, int page, bool embedded = true) {
    std::vector<std::string> argv = {"pdffonts"};
    if (page > 0) argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    argv.push_back(pdf);
    std::istringstream in(Out(vtest::RunTool(argv)));
    std::vector<std::string> names;
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string word; fields >> word;) f.push_back(word);
        // name type encoding emb sub uni object generation: "emb" is the fifth from the right.
        if (n >= 2 && f.size() >= 8 && (f[f.size() - 5] == "yes") == embedded) names.push_back(f[0]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

constexpr const char* kEditLatinFace = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
constexpr const char* kEditCjkFace = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// Names in now that before lacks (both sorted).
std::vector<std::string> Added(const std::vector<std::string>& before, const std::vector<std::string>& now) {
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

// The name of an embedded subset of face ("ABCDEF+face").
bool IsSubsetOf(const std::string& name, const std::string& face) {
    return name.size() == 7 + face.size() && name[6] == '+' && name.compare(7, face.size(), face) == 0;
}

size_t Occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// A text edit of a LaTeX manual's page changes only the runs it edits: the other pages read as
// before, the page keeps every embedded font (the new words are drawn in one added embedded subset
// besides them), and the old words are gone from its text, not just drawn over.
TEST_F(ToolboxEditRun, TextEditKeepsTheRestOfTheManual) {
    SEAL_REQUIRE_TOOLS();
    VTEST_REQUIRE_TOOL("pdffonts");
    const std::string manual = "/usr/share/texlive/texmf-dist/doc/latex/base/usrguide.pdf";
    if (!std::filesystem::exists(manual)) GTEST_SKIP() << manual << " is missing (texlive-latex-base-doc)";
    const std::string out = dir.File("manual-edit.pdf");
    const Reply reply =
        Edit(manual, ",\"page_no\":3,\"find_text\":\"argument\",\"replace_text\":\"parameter\"", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    const Keys keys(reply.raw);
    EXPECT_GE(keys.Number("text_replacements"), 10);
    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", out});
    EXPECT_EQ(check.exitCode, 0) << Out(check);
    const std::vector<std::string> latin = Added(EmbeddedFonts(manual, 3), EmbeddedFonts(out, 3));
    ASSERT_EQ(latin.size(), 1u);
    if (std::filesystem::exists(kEditLatinFace)) {
        EXPECT_TRUE(IsSubsetOf(latin[0], "LiberationSans")) << latin[0];
    }
    EXPECT_EQ(EmbeddedFonts(out, 3).size(), EmbeddedFonts(manual, 3).size() + 1);
    EXPECT_EQ(Added(EmbeddedFonts(manual, 0), EmbeddedFonts(out, 0)), latin);
    EXPECT_EQ(EmbeddedFonts(out, 0, false), EmbeddedFonts(manual, 0, false));
    const std::vector<std::string> before = PageTexts(manual), after = PageTexts(out);
    ASSERT_EQ(before.size(), after.size());
    for (size_t p = 0; p < before.size(); ++p) {
        if (p == 2) continue;
        EXPECT_EQ(after[p], before[p]) << "page " << p + 1;
    }
    // Every "argument" of the page's runs, all but the one hyphenated over two lines.
    EXPECT_LE(Occurrences(after[2], "argument"), 1u) << after[2];
    EXPECT_GE(Occurrences(after[2], "parameter"), size_t(keys.Number("text_replacements")) - 1) << after[2];
    // Words the edit did not touch are still there.
    for (const char* kept : {"token", "delimiters", "optional", "embellishment"})
        EXPECT_NE(after[2].find(kept), std::string::npos) << kept;
    // The page turned a quarter: the new words stand where the old ones stood, read along the
    // page's own lines; turned back, the page reads as the upright one edited.
    const std::string turned = dir.File("manual-turned.pdf"), turnedOut = dir.File("manual-turned-edit.pdf"),
                      back = dir.File("manual-back.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", manual, "--rotate=+90:3", turned}).exitCode, 0);
    const Reply rotated =
        Edit(turned, ",\"page_no\":3,\"find_text\":\"argument\",\"replace_text\":\"parameter\"", turnedOut);
    ASSERT_TRUE(rotated.ok) << rotated.raw;
    ASSERT_EQ(vtest::RunTool({"qpdf", turnedOut, "--rotate=-90:3", back}).exitCode, 0);
    EXPECT_EQ(PageTexts(back)[2], after[2]);

    // New text outside WinAnsi is drawn in one embedded subset of a system font, and reads back.
    const std::string chinese = dir.File("manual-chinese.pdf");
    const Reply cjk =
        Edit(manual, ",\"page_no\":3,\"find_text\":\"argument\",\"replace_text\":\"参数\"", chinese);
    ASSERT_TRUE(cjk.ok) << cjk.raw;
    EXPECT_EQ(vtest::RunTool({"qpdf", "--check", chinese}).exitCode, 0);
    const std::vector<std::string> own = EmbeddedFonts(manual, 3), now = EmbeddedFonts(chinese, 3);
    const std::vector<std::string> added = Added(own, now);
    EXPECT_EQ(now.size(), own.size() + 1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].find('+'), 6u) << added[0];
    EXPECT_EQ(Out(vtest::RunTool({"pdffonts", "-f", "3", "-l", "3", chinese})).find("STSong"),
              std::string::npos);
    EXPECT_GE(Occurrences(PageTexts(chinese)[2], "参数"), size_t(keys.Number("text_replacements")) - 1);

    // An RC4-128 copy opened with its owner password: the same edit, and the output keeps the
    // input's encryption (as qpdf reports it for either password) instead of being written in the
    // clear.
    const std::string locked = dir.File("manual-locked.pdf"), lockedOut = dir.File("manual-locked-edit.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", "--allow-weak-crypto", "--encrypt", "u-pw", "o-pw", "128",
                              "--use-aes=n", "--modify=none", "--", manual, locked})
                  .exitCode,
              0);
    const Reply opened =
        Edit(locked,
             ",\"page_no\":3,\"find_text\":\"argument\",\"replace_text\":\"parameter\",\"password\":\"o-pw\"",
             lockedOut);
    ASSERT_TRUE(opened.ok) << opened.raw;
    for (const char* password : {"u-pw", "o-pw"}) {
        const auto shown = [&](const std::string& path) {
            return Out(
                vtest::RunTool({"qpdf", "--show-encryption", std::string("--password=") + password, path}));
        };
        EXPECT_EQ(shown(lockedOut), shown(locked)) << password;
    }
    const vtest::ToolResult lockedCheck = vtest::RunTool({"qpdf", "--check", "--password=u-pw", lockedOut});
    EXPECT_EQ(lockedCheck.exitCode, 0) << Out(lockedCheck);
    EXPECT_EQ(Out(vtest::RunTool({"pdftotext", "-upw", "u-pw", "-f", "3", "-l", "3", lockedOut, "-"})),
              Out(vtest::RunTool({"pdftotext", "-f", "3", "-l", "3", out, "-"})));
}

// The new text of an edit, whatever its script, is drawn in one embedded subset the edit adds (no
// unembedded font beside the page's own), where the old word stood, and reads back.
TEST_F(ToolboxEditRun, NewTextOfEveryScriptIsEmbedded) {
    SEAL_REQUIRE_TOOLS();
    VTEST_REQUIRE_TOOL("pdffonts");
    if (!std::filesystem::exists(kEditLatinFace) || !std::filesystem::exists(kEditCjkFace))
        GTEST_SKIP()
            << "Liberation Sans or WenQuanYi Zen Hei is missing (fonts-liberation2, fonts-wqy-zenhei)";
    const struct {
        const char* label;
        std::string text, face;
    } cases[] = {
        {"ascii", "Grand (net) total", "LiberationSans"},
        {"accented", "Café à payer — 12 €", "LiberationSans"},
        {"greek", "Σύνολο", "LiberationSans"},
        {"chinese", "合计", "WenQuanYiZenHei"},
    };
    const std::string input = Input("runs.pdf");
    for (const auto& c : cases) {
        const std::string out = dir.File(std::string("script-") + c.label + ".pdf");
        const Reply reply =
            Edit(input,
                 ",\"page_no\":1,\"find_text\":\"total\",\"replace_text\":\"" + JsonText(c.text) + "\"", out);
        ASSERT_TRUE(reply.ok) << c.label << reply.raw;
        EXPECT_EQ(Keys(reply.raw).Number("text_replacements"), 1) << c.label;
        const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", out});
        EXPECT_EQ(check.exitCode, 0) << c.label << Out(check);
        EXPECT_EQ(EmbeddedFonts(out, 1, false), EmbeddedFonts(input, 1, false)) << c.label;
        const std::vector<std::string> added = Added(EmbeddedFonts(input, 1), EmbeddedFonts(out, 1));
        ASSERT_EQ(added.size(), 1u) << c.label;
        EXPECT_TRUE(IsSubsetOf(added[0], c.face)) << c.label << " " << added[0];
        EXPECT_EQ(PageTexts(out)[0].rfind("aaaa\nInvoice " + c.text + " 100 EUR\naaa\n", 0), 0u)
            << c.label << PageTexts(out)[0];
    }
}

TEST_F(ToolboxEditRun, NothingToChangeAndRefusals) {
    SEAL_REQUIRE_TOOLS();
    ASSERT_TRUE(vtest::WriteFile(dir.File("note.bmp.png"), "not an image"));
    const std::string photo = JsonText(Input("photo.jpg"));
    const std::string nothing = "未找到可替换的目标文本，且未提供有效替换图片";
    const struct {
        std::string input, extra, output, error;
    } cases[] = {
        // Page 2 of a one-page file: no text is searched and no image placed.
        {Input("a4.pdf"), ",\"page_no\":2,\"find_text\":\"Contract\",\"new_image_path\":\"" + photo + "\"",
         "o.pdf", nothing},
        {Input("a4.pdf"), ",\"find_text\":\"absent words\"", "o.pdf", nothing},
        {Input("a4.pdf"), ",\"new_image_path\":\"" + JsonText(Input("seal.bmp")) + "\"", "o.pdf", nothing},
        {Input("a4.pdf"), ",\"new_image_path\":\"" + JsonText(dir.File("note.bmp.png")) + "\"", "o.pdf",
         nothing},
        {Input("a4.pdf"), ",\"new_image_path\":\"/" + photo + "\"", "o.pdf", nothing},  // a share path
        {Input("a4.pdf"), ",\"find_text\":\"Contract\"", "", "输入与输出路径不能为空"},
        {"", ",\"find_text\":\"Contract\"", "o.pdf", "输入与输出路径不能为空"},
        {dir.File("missing.pdf"), ",\"find_text\":\"Contract\"", "o.pdf", "无法加载源 PDF"},
    };
    for (const auto& c : cases) {
        const Reply reply = Edit(c.input, c.extra, c.output.empty() ? "" : dir.File(c.output));
        EXPECT_FALSE(reply.ok) << c.extra << reply.raw;
        EXPECT_EQ(reply.error, c.error) << c.extra;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("o.pdf")));
}

TEST(ToolboxEdit, ReplaceAllOccurrences) {
    const struct {
        const char* text;
        const char* find;
        const char* replacement;
        int64_t count;
        const char* result;
    } cases[] = {
        {"aaaa", "aa", "b", 2, "bb"},                                 // left to right, no overlap
        {"aaa", "aa", "b", 1, "ba"},    {"xaax", "aa", "", 1, "xx"},  // deletes
        {"abc", "zz", "y", 0, "abc"},   {"abc", "", "y", 0, "abc"},   // an empty find finds nothing
        {"", "a", "b", 0, ""},          {"合同合同", "合同", "契约书", 2, "契约书契约书"},
        {"aba", "a", "aa", 2, "aabaa"},  // the replacement is not searched again
    };
    for (const auto& c : cases) {
        VString text(c.text);
        EXPECT_EQ(PDFToolbox::ReplaceAllOccurrences(text, VString(c.find), VString(c.replacement)), c.count)
            << c.text << " / " << c.find;
        EXPECT_STREQ(text.Data(), c.result) << c.text << " / " << c.find;
    }

    // Whichever allocation fails, the text is either wholly replaced or left as it was (-1): a
    // failed append must not leave half of it.
    const VString find("aa"), replacement("0123456789abcdef0123456789abcdef");
    for (int64_t which = 0;; ++which) {
        VString text("aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa");
        const VString original = text;
        int64_t count = 0;
        bool failed = false;
        {
            vtest::ScopedSingleAllocFailure fail(which);
            count = PDFToolbox::ReplaceAllOccurrences(text, find, replacement);
            failed = fail.Failed();
        }
        if (count < 0) {
            EXPECT_TRUE(failed) << which;
            EXPECT_STREQ(text.Data(), original.Data()) << which;
        } else {
            EXPECT_EQ(count, 25) << which;
            EXPECT_EQ(text.Find("aa"), -1) << which;
            EXPECT_EQ(text.Length(), 25 * 32 + 24) << which;
        }
        if (!failed || HasFailure()) break;
    }
}

}  // namespace
