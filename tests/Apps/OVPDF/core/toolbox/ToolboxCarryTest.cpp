// Operations that keep the document carry its pages over whole: every output is checked by
// carry_check.py against the source pages it came from (qpdf --check, the same embedded fonts and
// pictures, the same text, and renderings that agree), on LaTeX manuals (texlive-latex-base-doc)
// and a picture document made with img2pdf. Refused selections and numbers write nothing.
#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

const std::string kCheck = std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/carry_check.py";
const std::string kLatex = "/usr/share/texlive/texmf-dist/doc/latex/base/";

class ToolboxCarry : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        for (const char* tool :
             {"qpdf", "pdffonts", "pdfimages", "pdftotext", "pdftoppm", "img2pdf", "mutool"})
            VTEST_REQUIRE_TOOL(tool);
        for (const char* name : {"usrguide.pdf", "clsguide.pdf"})
            if (!std::filesystem::exists(kLatex + name))
                GTEST_SKIP() << kLatex << name << " is missing (texlive-latex-base-doc)";
        // A page with a JPEG picture and one with a Flate picture.
        const std::string jpeg = dir.File("p.jpg"), png = dir.File("p.png");
        ASSERT_EQ(
            vtest::RunTool({"/usr/bin/convert", "-size", "240x160", "gradient:red-blue", jpeg}).exitCode, 0);
        ASSERT_EQ(vtest::RunTool({"/usr/bin/convert", "-size", "120x90", "plasma:fractal", png}).exitCode, 0);
        ASSERT_EQ(vtest::RunTool({"img2pdf", jpeg, png, "-o", dir.File("pictures.pdf")}).exitCode, 0);
    }

    static int Pages(const std::string& pdf) { return ReadInfo(pdf).pages; }

    // Runs carry_check.py on out for these source pages; its report when a check fails.
    static std::string Check(const std::string& out, const std::vector<std::string>& extra,
                             const std::vector<std::pair<std::string, int>>& pages) {
        std::vector<std::string> argv = {"/usr/bin/python3", kCheck, out};
        argv.insert(argv.end(), extra.begin(), extra.end());
        for (const auto& [source, page] : pages) argv.push_back(source + ":" + std::to_string(page));
        const vtest::ToolResult r = vtest::RunTool(argv);
        return r.exitCode == 0 ? std::string() : "exit " + std::to_string(r.exitCode) + "\n" + Out(r) + r.err;
    }
    static std::vector<std::pair<std::string, int>> All(const std::string& source) {
        std::vector<std::pair<std::string, int>> pages;
        for (int p = 1; p <= Pages(source); ++p) pages.push_back({source, p});
        return pages;
    }
};

// Reals are written back to six decimals without an exponent or a "-0": small, negative,
// rounded up into the whole part, and past the range where millionths fit a double exactly.
using CarriedNumbers = DriverTest;
TEST_F(CarriedNumbers, RealsKeepTheirValues) {
    VTEST_REQUIRE_TOOL("qpdf");
    const std::string raw = dir.File("raw.pdf"), source = dir.File("numbers.pdf"), out = dir.File("out.pdf");
    ASSERT_TRUE(vtest::WriteFile(raw, std::string(R"(%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595.2756 841.8898] /Resources << >> /Numbers
[0.5 -0.05 0.000001 -0.0000004 123456.789 2500000000.25 -3.125 0.0000001 -17 .25 0.1234567 1.9999999
-41.0000026] >> endobj
trailer << /Root 1 0 R >>
%%EOF
)")));
    // qpdf writes the cross-reference table the hand-made file lacks (and says so: exit 3).
    ASSERT_NE(vtest::RunTool({"qpdf", raw, source}).exitCode, 2);
    const Reply reply =
        Run("split", "{\"input_path\":\"" + JsonText(source) + "\",\"page_range\":\"1\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    std::string json = Out(vtest::RunTool({"qpdf", "--json=2", out}));
    json.erase(std::remove_if(json.begin(), json.end(), [](char c) { return c == ' ' || c == '\n'; }),
               json.end());
    for (const char* expected :
         {"\"/"
          "Numbers\":[0.5,-0.05,0.000001,0,123456.789,2500000000.25,-3.125,0,-17,0.25,0.123457,2,-41.000003]",
          "\"/MediaBox\":[0,0,595.2756,841.8898]"})
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
}

// Strings keep their bytes whichever form they are written in: escapes that a literal needs (also
// in a long one, written in pieces), control and high bytes, empty.
using CarriedStrings = DriverTest;
TEST_F(CarriedStrings, StringsKeepTheirBytes) {
    VTEST_REQUIRE_TOOL("qpdf");
    const std::string raw = dir.File("raw.pdf"), source = dir.File("strings.pdf"), out = dir.File("out.pdf");
    // 300 times "a(": 900 bytes once escaped.
    std::string longSource, longText;
    for (int i = 0; i < 300; ++i) {
        longSource += "a\\(";
        longText += "a(";
    }
    ASSERT_TRUE(vtest::WriteFile(raw, std::string(R"pdf(%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << >> /Strings
[(plain) (a\(b\)c\\d\)) (\(unbalanced) (tab\there) <00FF41> () (~) ()pdf") +
                                          longSource + R"pdf()] >> endobj
trailer << /Root 1 0 R >>
%%EOF
)pdf"));
    ASSERT_NE(vtest::RunTool({"qpdf", raw, source}).exitCode, 2);
    const Reply reply =
        Run("split", "{\"input_path\":\"" + JsonText(source) + "\",\"page_range\":\"1\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(vtest::RunTool({"qpdf", "--check", out}).exitCode, 0);
    std::string json = Out(vtest::RunTool({"qpdf", "--json=2", out}));
    json.erase(std::remove_if(json.begin(), json.end(), [](char c) { return c == ' ' || c == '\n'; }),
               json.end());
    const std::string expected =
        "\"/Strings\":[\"u:plain\",\"u:a(b)c\\\\d)\",\"u:(unbalanced\",\"u:tab\\there\","
        "\"b:00ff41\",\"u:\",\"u:~\",\"u:" +
        longText + "\"]";
    EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
}

TEST_F(ToolboxCarry, MergeKeepsEveryPageFontPictureAndOutline) {
    const std::string a = kLatex + "usrguide.pdf", b = kLatex + "clsguide.pdf", c = dir.File("pictures.pdf");
    const std::string out = dir.File("merged.pdf");
    const Reply reply = Run("merge", "{\"input_paths\":\"" + JsonText(a + "|" + b + "|" + c) + "\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    std::vector<std::pair<std::string, int>> pages = All(a);
    for (const auto& p : All(b)) pages.push_back(p);
    for (const auto& p : All(c)) pages.push_back(p);
    EXPECT_EQ(reply.totalPages, int64_t(pages.size()));
    EXPECT_EQ(Check(out, {}, pages), "");
    // One outline entry per input, each with the input's own entries beneath it.
    const std::string outline = Out(vtest::RunTool({"mutool", "show", out, "outline"}));
    for (const char* name : {"usrguide.pdf", "clsguide.pdf", "pictures.pdf"})
        EXPECT_NE(outline.find(name), std::string::npos) << outline;
    const std::string own = Out(vtest::RunTool({"mutool", "show", a, "outline"}));
    ASSERT_FALSE(own.empty());
    EXPECT_GT(outline.size(), own.size());
}

TEST_F(ToolboxCarry, MergeRenamesClashingDestinations) {
    // The same manual twice: every named destination of the second copy clashes and is renamed,
    // and its links lead to its own pages.
    const std::string a = kLatex + "usrguide.pdf", out = dir.File("twice.pdf");
    const Reply reply = Run("merge", "{\"input_paths\":\"" + JsonText(a + "|" + a) + "\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    std::vector<std::pair<std::string, int>> pages = All(a);
    for (const auto& p : All(a)) pages.push_back(p);
    EXPECT_EQ(Check(out, {}, pages), "");
    const std::string tree = Out(vtest::RunTool({"mutool", "show", out, "trailer/Root/Names/Dests"}));
    EXPECT_NE(tree.find("(Doc-Start)"), std::string::npos) << tree.substr(0, 400);
    EXPECT_NE(tree.find("(Doc-Start_2)"), std::string::npos) << tree.substr(0, 400);
}

TEST_F(ToolboxCarry, SplitOrganizeWatermarkAndEncryptKeepThePages) {
    const std::string a = kLatex + "usrguide.pdf", pictures = dir.File("pictures.pdf");
    const int count = Pages(a);
    ASSERT_GE(count, 6);
    const std::string in = JsonText(a);

    const std::string split = dir.File("split.pdf");
    Reply reply = Run("split", "{\"input_path\":\"" + in + "\",\"page_range\":\"4-6, 2\"}", split);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(split, {}, {{a, 4}, {a, 5}, {a, 6}, {a, 2}}), "");
    // The outline keeps the items that lead to the pages taken, at their new places, and the
    // items above them; the rest goes.
    const std::string outline = Out(vtest::RunTool({"mutool", "show", split, "outline"}));
    auto line = [&outline](const std::string& title) {
        const size_t at = outline.find("\"" + title + "\"");
        return at == std::string::npos ? std::string("<missing>")
                                       : outline.substr(at, outline.find('\n', at) - at);
    };
    EXPECT_NE(line("1 Introduction").find("#page=4&"), std::string::npos) << outline;
    EXPECT_NE(line("2.2 Describing argument types").find("#page=4&"), std::string::npos) << outline;
    EXPECT_NE(line("2.3 Modifying argument descriptions").find("#page=1&"), std::string::npos) << outline;
    EXPECT_NE(line("2.7 `Embellishments'").find("#page=3&"), std::string::npos) << outline;
    EXPECT_NE(line("2 Creating document commands and environments"), "<missing>") << outline;
    for (const char* gone :
         {"Contents", "2.8 Testing special values", "3 Copying and showing (robust) commands"})
        EXPECT_EQ(line(gone), "<missing>") << outline;

    const std::string pictureSplit = dir.File("picture-split.pdf");
    reply =
        Run("split", "{\"input_path\":\"" + JsonText(pictures) + "\",\"page_range\":\"2\"}", pictureSplit);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(pictureSplit, {}, {{pictures, 2}}), "");

    const std::string organized = dir.File("organized.pdf");
    reply = Run("organize", "{\"input_path\":\"" + in + "\",\"page_order\":\"3-1\"}", organized);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(organized, {}, {{a, 3}, {a, 2}, {a, 1}}), "");
    // Blank pages removed: the pages that stay are carried as they are.
    const std::string blank = dir.File("blank.pdf"), withBlank = dir.File("with-blank.pdf"),
                      unblanked = dir.File("unblanked.pdf");
    ASSERT_EQ(vtest::RunTool(
                  {"/usr/bin/python3", "-c",
                   "import pikepdf, sys; p = pikepdf.new(); p.add_blank_page(); p.save(sys.argv[1])", blank})
                  .exitCode,
              0);
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", a, "1", blank, a, "2", "--", withBlank}).exitCode,
              0);
    reply =
        Run("organize", "{\"input_path\":\"" + JsonText(withBlank) + "\",\"remove_blank\":true}", unblanked);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_NE(reply.raw.find("\"blank_removed\":1,"), std::string::npos) << reply.raw;
    EXPECT_EQ(Check(unblanked, {}, {{a, 1}, {a, 2}}), "");

    // The watermark is drawn over the middle of each page: the rest of the page is unchanged,
    // and its text is the source's and the mark's.
    const std::string marked = dir.File("marked.pdf");
    reply = Run("watermark",
                "{\"input_path\":\"" + in + "\",\"watermark_text\":\"ZQX MARK\",\"font_size\":40}", marked);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(marked,
                    {"--band", "0.42:0.58", "--fonts-extra", "Helvetica-Bold", "--words-extra", "ZQX MARK"},
                    All(a)),
              "");

    // Turned pages: the mark still reads across the middle of each page as shown (a mark placed
    // in the page's own space would run off it or down it, and its words would not read back).
    const std::string turned = dir.File("turned.pdf"), turnedMarked = dir.File("turned-marked.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", a, "--pages", a, "1-4", "--", "--rotate=+90:1", "--rotate=+180:2",
                              "--rotate=+270:3", turned})
                  .exitCode,
              0);
    reply =
        Run("watermark",
            "{\"input_path\":\"" + JsonText(turned) + "\",\"watermark_text\":\"ZQX MARK\",\"font_size\":40}",
            turnedMarked);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(turnedMarked,
                    {"--band", "0.42:0.58", "--fonts-extra", "Helvetica-Bold", "--words-extra", "ZQX MARK"},
                    All(turned)),
              "");

    // Bates numbers in the lower right corner of each page.
    const std::string numbered = dir.File("numbered");
    reply = Run("batch",
                "{\"input_paths\":\"" + in +
                    "\",\"batch_action\":\"bates\",\"param1\":\"DOC-\",\"param2\":\"7\"}",
                numbered);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(numbered + "/usrguide_bates.pdf",
                    {"--band", "0.93:1", "--fonts-extra", "Helvetica-Bold", "--numbered", "DOC-", "7"},
                    All(a)),
              "");

    const std::string locked = dir.File("locked.pdf"), unlocked = dir.File("unlocked.pdf");
    reply = Run("encrypt", "{\"input_path\":\"" + JsonText(pictures) + "\",\"user_password\":\"u\"}", locked);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(locked, {"--password", "u"}, All(pictures)), "");
    reply =
        Run("encrypt", "{\"input_path\":\"" + JsonText(locked) + "\",\"current_password\":\"u\"}", unlocked);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(unlocked, {}, All(pictures)), "");
}

// A mark outside WinAnsiEncoding (Chinese, Greek, Cyrillic) is drawn in an embedded subset of an
// installed face: the pages are carried as before, one subset font is added (embedded, with a
// ToUnicode map), the mark reads back exactly and draws ink across the middle of each page.
// Cropping and A4 sheets change only where the pages are shown (the crop box, or the page drawn
// as a form on a sheet), so fonts, pictures and text stay the source's; their geometry is checked
// by the organize tests. New bookmarks go over the carried pages.
TEST_F(ToolboxCarry, OrganizeCropA4AndBookmarksKeepThePages) {
    const std::string a = kLatex + "usrguide.pdf", pictures = dir.File("pictures.pdf");
    const std::string in = JsonText(a);
    auto outlineLine = [](const std::string& pdf, const std::string& title) {
        const std::string outline = Out(vtest::RunTool({"mutool", "show", pdf, "outline"}));
        const size_t at = outline.find("\"" + title + "\"");
        return at == std::string::npos ? std::string("<missing>")
                                       : outline.substr(at, outline.find('\n', at) - at);
    };

    const std::string cropped = dir.File("cropped.pdf");
    Reply reply = Run(
        "organize", "{\"input_path\":\"" + in + "\",\"page_order\":\"2,1\",\"crop_margin_pt\":-1}", cropped);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(cropped, {"--resized"}, {{a, 2}, {a, 1}}), "");
    const PdfInfo source = ReadInfo(a), shown = ReadInfo(cropped);
    ASSERT_EQ(shown.sizes.size(), 2u);
    EXPECT_LT(shown.sizes[0].first, source.sizes[1].first);
    EXPECT_LT(shown.sizes[0].second, source.sizes[1].second);

    // Turned pages crop to the same part of the page (the box's size is that of the page before
    // its turn), and the text, which a box placed as if unturned would cut, stays whole.
    const std::string turned = dir.File("turned.pdf"), turnedCropped = dir.File("turned-cropped.pdf");
    ASSERT_EQ(
        vtest::RunTool({"qpdf", a, "--pages", a, "2,1", "--", "--rotate=+90:1", "--rotate=+180:2", turned})
            .exitCode,
        0);
    reply =
        Run("organize", "{\"input_path\":\"" + JsonText(turned) + "\",\"crop_margin_pt\":-1}", turnedCropped);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(turnedCropped, {"--resized"}, {{turned, 1}, {turned, 2}}), "");
    const PdfInfo turnedShown = ReadInfo(turnedCropped);
    ASSERT_EQ(turnedShown.sizes.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(turnedShown.sizes[k].first, shown.sizes[k].first, 0.5) << k;
        EXPECT_NEAR(turnedShown.sizes[k].second, shown.sizes[k].second, 0.5) << k;
    }

    // A4 sheets; the outline leads to the sheets its pages went to (a page left out: the last).
    const std::string sheets = dir.File("sheets.pdf");
    reply = Run("organize", "{\"input_path\":\"" + in + "\",\"page_order\":\"4-6, 2\",\"unify_a4\":true}",
                sheets);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(sheets, {"--resized"}, {{a, 4}, {a, 5}, {a, 6}, {a, 2}}), "");
    for (const auto& size : ReadInfo(sheets).sizes) EXPECT_EQ(size, std::make_pair(595.0, 842.0));
    for (const auto& [title, page] :
         std::vector<std::pair<std::string, std::string>>{{"1 Introduction", "4"},
                                                          {"2.3 Modifying argument descriptions", "1"},
                                                          {"2.7 `Embellishments'", "3"},
                                                          {"3 Copying and showing (robust) commands", "4"}})
        EXPECT_NE(outlineLine(sheets, title).find("#page=" + page + "&"), std::string::npos) << title;
    // Pictures drawn on sheets keep their encodings.
    const std::string pictureSheets = dir.File("picture-sheets.pdf");
    reply = Run("organize",
                "{\"input_path\":\"" + JsonText(pictures) +
                    "\",\"unify_a4\":true,"
                    "\"crop_margin_pt\":10}",
                pictureSheets);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(pictureSheets, {"--resized"}, All(pictures)), "");

    // New bookmarks over pages carried as they are, nested by level.
    const std::string marked = dir.File("bookmarked.pdf");
    reply = Run("organize",
                "{\"input_path\":\"" + in +
                    "\",\"page_order\":\"1-3\",\"bookmarks_spec\":\"First|2\\nInner|3|1\\nLast|9\"}",
                marked);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_NE(reply.raw.find("\"outline_count\":3,"), std::string::npos) << reply.raw;
    EXPECT_EQ(Check(marked, {}, {{a, 1}, {a, 2}, {a, 3}}), "");
    const std::string outline = Out(vtest::RunTool({"mutool", "show", marked, "outline"}));
    EXPECT_NE(outlineLine(marked, "First").find("#page=2"), std::string::npos) << outline;
    EXPECT_NE(outlineLine(marked, "Inner").find("#page=3"), std::string::npos) << outline;
    EXPECT_NE(outlineLine(marked, "Last").find("#page=3"), std::string::npos) << outline;
    EXPECT_NE(outline.find("\t\t\"Inner\""), std::string::npos) << outline;  // beneath "First"
    EXPECT_EQ(outlineLine(marked, "1 Introduction"), "<missing>") << outline;
}

// A4 sheets carry their page's annotations: every kind's geometry mapped as the page is drawn
// (upright, turned a quarter, landscape, cropped by its box or by a margin, which leaves out a
// note in the corner), appearances turned with a turned page, links leading to the sheet their
// page went to, and a page on two sheets with one widget (its field's) and copies of the rest.
// sheet_annots.py checks each against the matrix it works out itself.
TEST_F(ToolboxCarry, A4SheetsKeepTheAnnotations) {
    const std::string script =
        std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/sheet_annots.py";
    const std::string source = dir.File("annotated.pdf");
    const vtest::ToolResult made = vtest::RunTool({"/usr/bin/python3", script, "make", source});
    if (made.exitCode != 0) GTEST_SKIP() << "pikepdf is missing: " << made.err;
    for (const auto& [order, margin] : std::vector<std::pair<std::string, std::string>>{
             {"1,2,3,4", "0"}, {"4,2,1,2", "0"}, {"3,1,2", "20"}}) {
        const std::string out = dir.File("sheets-" + order + "-" + margin + ".pdf");
        const Reply reply = Run("organize",
                                "{\"input_path\":\"" + JsonText(source) + "\",\"page_order\":\"" + order +
                                    "\",\"unify_a4\":true,\"crop_margin_pt\":" + margin + "}",
                                out);
        ASSERT_TRUE(reply.ok) << reply.raw;
        EXPECT_EQ(vtest::RunTool({"qpdf", "--check", out}).exitCode, 0) << order;
        const vtest::ToolResult checked =
            vtest::RunTool({"/usr/bin/python3", script, "check", out, source, order, margin});
        EXPECT_EQ(checked.exitCode, 0) << order << " margin " << margin << "\n"
                                       << Out(checked) << checked.err;
    }
}

// A trailer that lost its /Root, and a catalog whose page tree leads nowhere: the catalog and the
// pages are found in the table (as the loader finds them) and carried, fonts and all. What still
// goes through the page model says so in its reply (a PDF merged with a text file); a carried PDF
// (sealed twice on one page, exported to PDF) and another format's input (a text file, typeset by
// design) do not.
TEST_F(ToolboxCarry, DamagedStructureIsCarriedOrSaidSo) {
    const std::string two = dir.File("two.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", kLatex + "usrguide.pdf", "1-2", "--",
                              "--object-streams=disable", two})
                  .exitCode,
              0);
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(two, bytes));
    const std::string whole(bytes.begin(), bytes.end());
    std::string noRoot = whole, noTree = whole;
    const size_t root = noRoot.rfind("/Root");
    ASSERT_NE(root, std::string::npos);
    noRoot.replace(root, 5, "/Rxxx");
    std::smatch tree;
    ASSERT_TRUE(std::regex_search(whole, tree, std::regex("/Pages [0-9]+ 0 R")));
    noTree.replace(size_t(tree.position(0)), size_t(tree.length(0)), "/Pages 9999 0 R");
    for (const auto& [name, text] : {std::pair{"no-root", noRoot}, std::pair{"no-tree", noTree}}) {
        const std::string damaged = dir.File(std::string(name) + ".pdf"),
                          out = dir.File(std::string(name) + "-out.pdf");
        ASSERT_TRUE(vtest::WriteFile(damaged, text));
        const Reply reply =
            Run("split", "{\"input_path\":\"" + JsonText(damaged) + "\",\"page_range\":\"1-2\"}", out);
        ASSERT_TRUE(reply.ok) << name << " " << reply.raw;
        EXPECT_EQ(reply.raw.find("retypeset"), std::string::npos) << name << " " << reply.raw;
        EXPECT_EQ(Check(out, {}, {{two, 1}, {two, 2}}), "") << name;
    }

    // A seal naming a page twice is carried too: two marks on that page (two pictures, each with
    // its mask), the page's fonts kept.
    const std::string twice = dir.File("twice.pdf");
    Reply reply = Run("esign",
                      "{\"input_path\":\"" + JsonText(two) +
                          "\",\"page_range\":\"1,1\",\"sign_mode\":\"seal\",\"seal_text\":\"ZQX\",\"signer_"
                          "name\":\"Tester\"}",
                      twice);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_NE(reply.raw.find("\"stamped_pages\":2,"), std::string::npos) << reply.raw;
    EXPECT_EQ(reply.raw.find("retypeset"), std::string::npos) << reply.raw;
    EXPECT_EQ(vtest::RunTool({"qpdf", "--check", twice}).exitCode, 0);
    const std::string listed = Out(vtest::RunTool({"pdfimages", "-list", "-f", "1", "-l", "1", twice}));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2 + 4) << listed;
    auto embedded = [](const std::string& pdf) {
        std::istringstream lines(Out(vtest::RunTool({"pdffonts", "-f", "1", "-l", "1", pdf})));
        std::vector<std::string> names;
        for (std::string line; std::getline(lines, line);)
            if (line.find(" yes ") != std::string::npos) names.push_back(line.substr(0, line.find(' ')));
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(embedded(twice), embedded(two));
    // A PDF merged with a text file goes through the page model with it: the reply says the PDF
    // was typeset again.
    const std::string notes = dir.File("notes.txt"), typeset = dir.File("notes.pdf"),
                      mixed = dir.File("mixed.pdf");
    ASSERT_TRUE(vtest::WriteFile(notes, std::string("A plain text file.\n")));
    reply = Run("merge", "{\"input_paths\":\"" + JsonText(two + "|" + notes) + "\"}", mixed);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_NE(reply.raw.find("\"retypeset\":true,\"warning\":\"此 PDF 未能按原样保留"), std::string::npos)
        << reply.raw;
    // Export to PDF carries a PDF whole as 1.7.
    const std::string exported = dir.File("exported.pdf");
    reply = Run("export", "{\"input_path\":\"" + JsonText(two) + "\",\"export_format\":\"pdf\"}", exported);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.raw.find("retypeset"), std::string::npos) << reply.raw;
    ASSERT_TRUE(vtest::ReadFile(exported, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::min<size_t>(8, bytes.size())), "%PDF-1.7");
    EXPECT_EQ(Check(exported, {}, All(two)), "");
    reply = Run("split", "{\"input_path\":\"" + JsonText(notes) + "\",\"page_range\":\"1\"}", typeset);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.raw.find("retypeset"), std::string::npos) << reply.raw;
}

TEST_F(ToolboxCarry, WatermarkOutsideWinAnsiEmbedsItsFont) {
    if (!std::filesystem::exists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"))
        GTEST_SKIP() << "fonts-wqy-zenhei is needed";
    const std::string a = kLatex + "usrguide.pdf";
    const std::string turned = dir.File("turned.pdf"), marked = dir.File("marked.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", a, "--pages", a, "1-2", "--", "--rotate=+90:2", turned}).exitCode, 0);
    const std::string mark = "机密文件 Ωμέγα Привет";
    const Reply reply = Run("watermark",
                            "{\"input_path\":\"" + JsonText(turned) + "\",\"watermark_text\":\"" + mark +
                                "\",\"font_size\":40,\"color\":\"#000000\"}",
                            marked);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(marked,
                    {"--band", "0.42:0.58", "--embedded-extra", "WenQuanYiZenHei", "--words-extra", mark},
                    All(turned)),
              "");
    for (int page = 1; page <= 2; ++page) {
        const std::string p = std::to_string(page);
        // pdftotext lists the mark as a line of its own, exactly.
        const std::string text =
            Out(vtest::RunTool({"pdftotext", "-raw", "-enc", "UTF-8", "-f", p, "-l", p, marked, "-"}));
        EXPECT_NE(text.find(mark + "\n"), std::string::npos) << text;
        // Ink: the middle band of the page differs from the source's where the mark stands.
        auto band = [&](const std::string& pdf) {
            const std::string pgm =
                Out(vtest::RunTool({"pdftoppm", "-r", "36", "-gray", "-f", p, "-l", p, pdf}));
            std::istringstream in(pgm);
            std::string magic;
            int width = 0, height = 0, depth = 0;
            in >> magic >> width >> height >> depth;
            const size_t start = size_t(in.tellg()) + 1;
            return std::make_tuple(pgm.substr(start), width, height);
        };
        const auto [ours, width, height] = band(marked);
        const auto [theirs, w2, h2] = band(turned);
        ASSERT_EQ(width, w2);
        ASSERT_EQ(height, h2);
        int changed = 0;
        for (int y = height * 42 / 100; y < height * 58 / 100; ++y)
            for (int x = 0; x < width; ++x)
                changed += std::abs(int(uint8_t(ours[size_t(y * width + x)])) -
                                    int(uint8_t(theirs[size_t(y * width + x)]))) > 24;
        EXPECT_GT(changed, 300) << "page " << page;
    }
}

// A seal is drawn over the carried page in its lower right corner as shown, turned pages
// included: the rest of each page, its fonts, pictures and text are the source's, and the seal
// adds one picture (with its soft mask) and its caption; a perforation seal adds a slice.
TEST_F(ToolboxCarry, SealDrawsOverTheCarriedPage) {
    const std::string a = kLatex + "usrguide.pdf", turned = dir.File("turned.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", a, "--pages", a, "1-4", "--", "--rotate=+90:1", "--rotate=+180:2",
                              "--rotate=+270:3", turned})
                  .exitCode,
              0);
    const std::string sealed = dir.File("sealed.pdf");
    const Reply reply =
        Run("esign",
            "{\"input_path\":\"" + JsonText(turned) +
                "\",\"sign_mode\":\"seal\",\"seal_text\":\"ZQXSEAL\",\"signer_name\":\"Tester\"}",
            sealed);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_NE(reply.raw.find("\"stamped_pages\":4"), std::string::npos) << reply.raw;
    // The caption ends with the time of signing, two words that are not known here.
    EXPECT_EQ(Check(sealed,
                    {"--band", "0.77:1", "--fonts-extra", "Helvetica-Bold", "--fonts-extra", "STSong-Light",
                     "--images-extra", "2", "--words-extra", "ZQXSEAL · Tester", "--words-loose", "2"},
                    All(turned)),
              "");

    // A certified signature: the same seal with the hash line under its caption, and the record
    // (a signature field, the keywords) added to the carried copy.
    const std::string certified = dir.File("certified.pdf");
    const Reply cert =
        Run("esign",
            "{\"input_path\":\"" + JsonText(turned) +
                "\",\"sign_mode\":\"cert_sign\",\"seal_text\":\"ZQXSEAL\",\"signer_name\":\"Tester\"}",
            certified);
    ASSERT_TRUE(cert.ok) << cert.raw;
    // The caption's time and the hash are not known here.
    EXPECT_EQ(
        Check(certified,
              {"--band", "0.77:1", "--fonts-extra", "Helvetica-Bold", "--fonts-extra", "STSong-Light",
               "--images-extra", "2", "--words-extra", "ZQXSEAL · Tester SHA-256:", "--words-loose", "3"},
              All(turned)),
        "");
    const std::string hash = cert.raw.substr(cert.raw.find("\"signature_sha256\":\"") + 20, 64);
    EXPECT_NE(
        Out(vtest::RunTool({"pdfinfo", certified})).find("OVPDF_SIG_SHA256=" + hash + ";SIGNER=Tester;"),
        std::string::npos);
    const std::string fields = Out(vtest::RunTool({"qpdf", "--json=2", "--json-key=acroform", certified}));
    EXPECT_NE(fields.find("\"fieldtype\": \"/Sig\""), std::string::npos) << fields;

    // Signing again on another page moves the record there (one field, on page 2 alone) and
    // still carries the pages: every embedded font of the signed file is there as it was.
    const std::string again = dir.File("again.pdf");
    const Reply resign = Run("esign",
                             "{\"input_path\":\"" + JsonText(certified) +
                                 "\",\"sign_mode\":\"cert_sign\",\"page_range\":\"2\",\"seal_text\":"
                                 "\"ZQXSEAL\",\"signer_name\":\"Again\"}",
                             again);
    ASSERT_TRUE(resign.ok) << resign.raw;
    EXPECT_NE(resign.raw.find("\"stamped_pages\":1"), std::string::npos) << resign.raw;
    const auto embedded = [](const std::string& pdf) {
        std::vector<std::string> names;
        std::istringstream lines(Out(vtest::RunTool({"pdffonts", pdf})));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            // name, type (one or two words), encoding, emb, sub, uni, object, ID: "emb" is fifth from the
            // end.
            if (w.size() >= 7 && w[w.size() - 5] == "yes") names.push_back(w[0]);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = embedded(certified);
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(embedded(again), before);
    const std::string moved = Out(vtest::RunTool({"qpdf", "--json=2", "--json-key=acroform", again}));
    EXPECT_NE(moved.find("\"pageposfrom1\": 2"), std::string::npos) << moved;
    EXPECT_EQ(moved.find("\"pageposfrom1\": 4"), std::string::npos) << moved;
    EXPECT_EQ(moved.find("\"fieldtype\": \"/Sig\""), moved.rfind("\"fieldtype\": \"/Sig\"")) << moved;
    EXPECT_NE(Out(vtest::RunTool({"pdfinfo", again})).find(";SIGNER=Again;"), std::string::npos);
    EXPECT_EQ(vtest::RunTool({"qpdf", "--check", again}).exitCode, 0);

    // A perforation seal: one slice of it at the right edge of each page, nothing else drawn.
    const std::string perforated = dir.File("perforated.pdf");
    const Reply cut = Run(
        "esign", "{\"input_path\":\"" + JsonText(turned) + "\",\"sign_mode\":\"perforation\"}", perforated);
    ASSERT_TRUE(cut.ok) << cut.raw;
    EXPECT_EQ(Check(perforated, {"--band", "0.44:0.61", "--images-extra", "2"}, All(turned)), "");
}

// A caption outside WinAnsiEncoding (a Chinese seal text and signer) is drawn in an embedded
// subset of an installed face: the page is carried as before, the subset is the one font added,
// and the caption reads back.
TEST_F(ToolboxCarry, SealCaptionOutsideWinAnsiEmbedsItsFont) {
    if (!std::filesystem::exists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"))
        GTEST_SKIP() << "fonts-wqy-zenhei is needed";
    const std::string a = kLatex + "usrguide.pdf", part = dir.File("part.pdf"),
                      sealed = dir.File("sealed.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", a, "--pages", a, "1-2", "--", "--rotate=+90:2", part}).exitCode, 0);
    const Reply reply =
        Run("esign",
            "{\"input_path\":\"" + JsonText(part) +
                "\",\"sign_mode\":\"seal\",\"seal_text\":\"合同专用章\",\"signer_name\":\"张三\"}",
            sealed);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(sealed,
                    {"--band", "0.77:1", "--embedded-extra", "WenQuanYiZenHei", "--images-extra", "2",
                     "--words-extra", "合同专用章 · 张三", "--words-loose", "2"},
                    All(part)),
              "");
}

// Twenty varied documents: manuals of TeX packages (shadings, pictures, fonts of every kind), the
// R introduction when installed and the img2pdf pictures. Lossless compression is never larger
// than its input, keeps the text and stays within 1.1 times the size qpdf reaches with object
// streams and Flate at level 9.
// Compress with a preset re-encodes the pictures it can make smaller and keeps everything else:
// the manual's embedded fonts, its text and outline, and the pages without pictures unchanged.
TEST_F(ToolboxCarry, CompressPresetKeepsTheRestOfTheDocument) {
    const std::string a = kLatex + "usrguide.pdf", photo = dir.File("photo.jpg"), big = dir.File("big.pdf");
    ASSERT_EQ(
        vtest::RunTool({"/usr/bin/convert", "-size", "2400x1600", "plasma:fractal", "-quality", "97", photo})
            .exitCode,
        0);
    ASSERT_EQ(vtest::RunTool({"img2pdf", photo, "-o", big}).exitCode, 0);
    const std::string input = dir.File("input.pdf"), out = dir.File("compressed.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", a, "1-3", big, "--", input}).exitCode, 0);
    const Reply reply =
        Run("compress", "{\"input_path\":\"" + JsonText(input) + "\",\"quality_preset\":\"balanced\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", out});
    EXPECT_EQ(check.exitCode, 0) << Out(check);
    EXPECT_LT(std::filesystem::file_size(out), std::filesystem::file_size(input));
    // Every font line without its object number.
    auto fonts = [](const std::string& pdf) {
        std::istringstream lines(Out(vtest::RunTool({"pdffonts", pdf})));
        std::vector<std::string> rows;
        // The columns up to "uni" (pdffonts writes fixed widths; the object number follows).
        for (std::string line; std::getline(lines, line);) rows.push_back(line.substr(0, 83));
        return rows;
    };
    EXPECT_EQ(fonts(out), fonts(input));
    EXPECT_EQ(Out(vtest::RunTool({"pdftotext", out, "-"})), Out(vtest::RunTool({"pdftotext", input, "-"})));
    // The photograph: JPEG, scaled to the preset's longest side.
    const std::string pictures = Out(vtest::RunTool({"pdfimages", "-list", "-f", "4", "-l", "4", out}));
    EXPECT_NE(pictures.find(" 1200 "), std::string::npos) << pictures;
    EXPECT_NE(pictures.find(" 800 "), std::string::npos) << pictures;
    EXPECT_NE(pictures.find("jpeg"), std::string::npos) << pictures;
    // The text pages render as before.
    const std::string textPages = dir.File("text-pages.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", out, "1-3", "--", textPages}).exitCode, 0);
    EXPECT_EQ(Check(textPages, {}, {{a, 1}, {a, 2}, {a, 3}}), "");

    // A target size out of reach walks every step of the ladder; the fonts and text stay.
    const std::string small = dir.File("small.pdf");
    const Reply ladder =
        Run("compress", "{\"input_path\":\"" + JsonText(input) + "\",\"target_max_kb\":1}", small);
    ASSERT_TRUE(ladder.ok) << ladder.raw;
    EXPECT_NE(ladder.raw.find("\"final_quality\":22"), std::string::npos) << ladder.raw;
    EXPECT_LT(std::filesystem::file_size(small), std::filesystem::file_size(out));
    EXPECT_EQ(fonts(small), fonts(input));
    EXPECT_EQ(Out(vtest::RunTool({"pdftotext", small, "-"})), Out(vtest::RunTool({"pdftotext", input, "-"})));
    const vtest::ToolResult smallCheck = vtest::RunTool({"qpdf", "--check", small});
    EXPECT_EQ(smallCheck.exitCode, 0) << Out(smallCheck);
}

// OCR keeps each page as it is and lays the recognised text over it unpainted: the manual's
// embedded fonts and renderings stay, the page recognised gains its words again as text.
TEST_F(ToolboxCarry, OcrLayerKeepsThePage) {
    const std::string a = kLatex + "usrguide.pdf", two = dir.File("two.pdf"), out = dir.File("ocr.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", a, "1-2", "--", two}).exitCode, 0);
    const Reply reply = Run(
        "ocr", "{\"input_path\":\"" + JsonText(two) + "\",\"lang_hint\":\"en\",\"page_range\":\"2\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    if (reply.raw.find("\"lines_recognized\":0") != std::string::npos)
        GTEST_SKIP() << "no OCR engine or language data: " << reply.raw;
    // Page 1 untouched; page 2 looks the same, keeps its fonts and pictures plus the layer's one
    // embedded subset, and its text holds the page's own words (a reader interleaves some with
    // the layer's) and the layer's besides.
    const std::string first = dir.File("first.pdf"), second = dir.File("second.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", out, "1", "--", first}).exitCode, 0);
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", out, "2", "--", second}).exitCode, 0);
    EXPECT_EQ(Check(first, {}, {{a, 1}}), "");
    EXPECT_EQ(Check(second, {"--embedded-extra", "DejaVuSans", "--text-share", "0.9"}, {{a, 2}}), "");
    const std::string own = Out(vtest::RunTool({"pdftotext", "-f", "2", "-l", "2", two, "-"}));
    const std::string now = Out(vtest::RunTool({"pdftotext", "-f", "2", "-l", "2", out, "-"}));
    EXPECT_GT(now.size(), own.size() + own.size() / 2);
}

// A picture replaced on a carried page: the page equals what pikepdf makes by swapping that one
// picture (fonts, the other picture, text and rendering); a picture added is drawn over the page,
// which otherwise stays as it was, and the next page is untouched.
TEST_F(ToolboxCarry, PictureEditsKeepTheRestOfThePage) {
    const std::string script =
        std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/picture_page.py";
    const std::string two = dir.File("two.pdf"), fixture = dir.File("fixture.pdf"),
                      swapped = dir.File("swapped.pdf"), jpeg = dir.File("new.jpg");
    ASSERT_EQ(
        vtest::RunTool({"qpdf", "--empty", "--pages", kLatex + "usrguide.pdf", "1-2", "--", two}).exitCode,
        0);
    ASSERT_EQ(
        vtest::RunTool({"/usr/bin/convert", "-size", "300x100", "gradient:yellow-green", jpeg}).exitCode, 0);
    const vtest::ToolResult made = vtest::RunTool(
        {"/usr/bin/python3", script, "make", two, fixture, dir.File("p.jpg"), dir.File("p.png")});
    if (made.exitCode != 0) GTEST_SKIP() << "pikepdf or PIL is missing: " << made.err;
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", script, "replace", fixture, swapped, jpeg}).exitCode, 0);

    const std::string replaced = dir.File("replaced.pdf"), added = dir.File("added.pdf");
    Reply reply =
        Run("edit_content",
            "{\"input_path\":\"" + JsonText(fixture) +
                "\",\"page_no\":1,\"replace_image_index\":0,\"new_image_path\":\"" + JsonText(jpeg) + "\"}",
            replaced);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(replaced, {}, All(swapped)), "");

    reply = Run("edit_content",
                "{\"input_path\":\"" + JsonText(fixture) +
                    "\",\"page_no\":1,\"replace_image_index\":5,"
                    "\"new_image_path\":\"" +
                    JsonText(dir.File("p.png")) + "\"}",
                added);
    ASSERT_TRUE(reply.ok) << reply.raw;
    const std::string first = dir.File("first.pdf"), second = dir.File("second.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", added, "1", "--", first}).exitCode, 0);
    ASSERT_EQ(vtest::RunTool({"qpdf", "--empty", "--pages", added, "2", "--", second}).exitCode, 0);
    // The new picture in the middle of the page; it is opaque, so it has no soft mask.
    EXPECT_EQ(Check(first, {"--images-extra", "1", "--band", "0.2:0.8"}, {{fixture, 1}}), "");
    EXPECT_EQ(Check(second, {}, {{fixture, 2}}), "");

    // A picture drawn inside a form (one form on pages 1 and 2, placed by its /Matrix): page 1 is
    // carried drawing a copy of the form with the picture swapped, page 2 the form as it was.
    const std::string framed = dir.File("framed.pdf"), reframed = dir.File("reframed.pdf"),
                      reference = dir.File("reference.pdf");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", script, "form", two, framed, dir.File("p.jpg")}).exitCode,
              0);
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", script, "replace-form", framed, reference, jpeg}).exitCode,
              0);
    reply =
        Run("edit_content",
            "{\"input_path\":\"" + JsonText(framed) +
                "\",\"page_no\":1,\"replace_image_index\":0,\"new_image_path\":\"" + JsonText(jpeg) + "\"}",
            reframed);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_NE(reply.raw.find("\"image_replaced\":true"), std::string::npos) << reply.raw;
    const std::string listed = Out(vtest::RunTool({"pdfimages", "-list", "-f", "1", "-l", "1", reframed}));
    EXPECT_NE(listed.find(" 300   100 "), std::string::npos) << listed;
    EXPECT_EQ(listed.find(" 240   160 "), std::string::npos) << listed;
    EXPECT_EQ(Check(reframed, {}, All(reference)), "");

    // One form drawn twice on page 1 and inside another form on page 2: the second use on page 1
    // and the nested one on page 2 draw copies with the picture swapped (pikepdf's reference
    // makes the same copies); the first use keeps the original.
    const std::string forms = dir.File("forms.pdf"), formsReference = dir.File("forms-reference.pdf"),
                      firstEdit = dir.File("forms-1.pdf"), bothEdits = dir.File("forms-2.pdf");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", script, "forms", two, forms, dir.File("p.jpg")}).exitCode,
              0);
    ASSERT_EQ(
        vtest::RunTool({"/usr/bin/python3", script, "replace-forms", forms, formsReference, jpeg}).exitCode,
        0);
    for (const auto& [from, page, index, to] :
         {std::tuple{forms, 1, 1, firstEdit}, std::tuple{firstEdit, 2, 0, bothEdits}}) {
        reply = Run("edit_content",
                    "{\"input_path\":\"" + JsonText(from) + "\",\"page_no\":" + std::to_string(page) +
                        ",\"replace_image_index\":" + std::to_string(index) + ",\"new_image_path\":\"" +
                        JsonText(jpeg) + "\"}",
                    to);
        ASSERT_TRUE(reply.ok) << reply.raw;
        EXPECT_NE(reply.raw.find("\"image_replaced\":true"), std::string::npos) << reply.raw;
    }
    EXPECT_EQ(Check(bothEdits, {}, All(formsReference)), "");
}

// Repair of a file whose cross-reference is lost but whose pages are sound carries the pages
// with all they hold; one damaged content stream (qpdf's bad24: a wrong /Length) sends the whole
// file through the page model's rewrite, which qpdf --check passes too.
TEST_F(ToolboxCarry, RepairCarriesSoundPages) {
    const std::string a = kLatex + "usrguide.pdf";
    std::string bytes;
    {
        vtest::Bytes raw;
        ASSERT_TRUE(vtest::ReadFile(a, raw));
        bytes.assign(raw.begin(), raw.end());
    }
    const size_t at = bytes.rfind("startxref");
    ASSERT_NE(at, std::string::npos);
    for (size_t i = at + 10; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) bytes[i] = '7';
    const std::string damaged = dir.File("damaged.pdf"), out = dir.File("repaired.pdf");
    ASSERT_TRUE(vtest::WriteFile(damaged, bytes));
    Reply reply = Run("repair", "{\"input_path\":\"" + JsonText(damaged) + "\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(Check(out, {}, All(a)), "");
    const std::string outline = Out(vtest::RunTool({"mutool", "show", out, "outline"}));
    EXPECT_EQ(outline, Out(vtest::RunTool({"mutool", "show", a, "outline"})));

    VTEST_REQUIRE_SHARED(corpus, "corpus/pdf/qpdf");
    const std::string bad24 = corpus + "/bad24.pdf";
    const std::string rewritten = dir.File("bad24-repaired.pdf");
    reply = Run("repair", "{\"input_path\":\"" + JsonText(bad24) + "\"}", rewritten);
    ASSERT_TRUE(reply.ok) << reply.raw;
    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", rewritten});
    EXPECT_EQ(check.exitCode, 0) << Out(check);
    EXPECT_NE(Out(vtest::RunTool({"pdftotext", rewritten, "-"})).find("Potato"), std::string::npos);
}

TEST_F(ToolboxCarry, CompressNeverGrowsAndMatchesQpdf) {
    std::vector<std::string> inputs = {dir.File("pictures.pdf")};
    if (std::filesystem::exists("/usr/share/R/doc/manual/R-intro.pdf"))
        inputs.push_back("/usr/share/R/doc/manual/R-intro.pdf");
    std::vector<std::string> manuals;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator("/usr/share/texlive/texmf-dist/doc/latex"))
        if (entry.path().extension() == ".pdf" && entry.file_size() < (3u << 20))
            manuals.push_back(entry.path().string());
    std::sort(manuals.begin(), manuals.end());
    for (size_t i = 0; i < manuals.size() && inputs.size() < 20;
         i += std::max<size_t>(1, manuals.size() / 18))
        inputs.push_back(manuals[i]);
    int k = 0;
    for (const std::string& input : inputs) {
        const std::string out = dir.File("small-" + std::to_string(++k) + ".pdf");
        const std::string reference = dir.File("qpdf-" + std::to_string(k) + ".pdf");
        const Reply reply = Run("compress", "{\"input_path\":\"" + JsonText(input) + "\"}", out);
        ASSERT_TRUE(reply.ok) << input << ": " << reply.raw;
        const auto inputSize = std::filesystem::file_size(input),
                   outputSize = std::filesystem::file_size(out);
        EXPECT_LE(outputSize, inputSize) << input;
        EXPECT_EQ(reply.compressedBytes, int64_t(outputSize)) << input;
        // qpdf exits 3 for warnings it could write through.
        ASSERT_NE(vtest::RunTool({"qpdf", "--object-streams=generate", "--recompress-flate",
                                  "--compression-level=9", input, reference})
                      .exitCode,
                  2)
            << input;
        EXPECT_LE(double(outputSize), 1.1 * double(std::filesystem::file_size(reference))) << input;
        const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", out});
        EXPECT_EQ(check.exitCode, 0) << input << Out(check);
        EXPECT_EQ(Out(vtest::RunTool({"pdftotext", out, "-"})),
                  Out(vtest::RunTool({"pdftotext", input, "-"})))
            << input;
    }
    // A file that cannot get smaller is written as it was, and the reply says so.
    const std::string tiny = dir.File("tiny.pdf");
    ASSERT_TRUE(vtest::WriteFile(tiny, "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                                       "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                                       "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>endobj\n"
                                       "trailer<</Root 1 0 R>>\n%%EOF\n"));
    const Reply kept =
        Run("compress", "{\"input_path\":\"" + JsonText(tiny) + "\"}", dir.File("tiny-out.pdf"));
    ASSERT_TRUE(kept.ok) << kept.raw;
    EXPECT_NE(kept.raw.find("\"kept_original\":true"), std::string::npos) << kept.raw;
    vtest::Bytes written, original;
    ASSERT_TRUE(vtest::ReadFile(dir.File("tiny-out.pdf"), written));
    ASSERT_TRUE(vtest::ReadFile(tiny, original));
    EXPECT_EQ(written, original);
}

// Compress writes a picture stored twice once; pictures that differ stay apart, the one that
// differs from another only past its first bytes too.
TEST_F(ToolboxCarry, CompressMergesOnlyEqualStreams) {
    const std::string a = dir.File("a.jpg"), b = dir.File("b.jpg"), input = dir.File("same.pdf");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/convert", "-size", "300x200", "plasma:fractal", "-quality", "90", a})
                  .exitCode,
              0);
    // b: a with one pixel changed near the bottom, so the two differ late in their bytes.
    ASSERT_EQ(vtest::RunTool(
                  {"/usr/bin/convert", a, "-fill", "white", "-draw", "point 299,199", "-quality", "90", b})
                  .exitCode,
              0);
    ASSERT_EQ(vtest::RunTool({"img2pdf", a, a, b, "-o", input}).exitCode, 0);
    const std::string out = dir.File("merged.pdf");
    const Reply reply = Run("compress", "{\"input_path\":\"" + JsonText(input) + "\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(vtest::RunTool({"qpdf", "--check", out}).exitCode, 0);
    // The object number of each page's picture (pdfimages -list, column "object").
    auto objects = [](const std::string& pdf) {
        std::istringstream lines(Out(vtest::RunTool({"pdfimages", "-list", pdf})));
        std::vector<std::string> numbers;
        std::string line;
        for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
        }
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            if (f.size() > 10) numbers.push_back(f[10]);
        }
        return numbers;
    };
    const std::vector<std::string> before = objects(input), after = objects(out);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_NE(before[0], before[1]);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], after[1]);
    EXPECT_NE(after[1], after[2]);
    EXPECT_EQ(Out(vtest::RunTool({"pdftoppm", "-r", "20", "-gray", out})),
              Out(vtest::RunTool({"pdftoppm", "-r", "20", "-gray", input})));
}

TEST_F(ToolboxCarry, RefusedSelectionsAndNumbersWriteNothing) {
    const std::string a = kLatex + "usrguide.pdf";
    const int count = Pages(a);
    const std::string n = std::to_string(count), in = JsonText(a), out = dir.File("out.pdf");
    const struct {
        std::string op, arguments, error;
    } cases[] = {
        {"split", "\"page_range\":\"500-600\"", "页码范围 \"500-600\" 超出文档页数（文档共 " + n + " 页）"},
        {"split", "\"page_range\":\"6-2\"", "页码范围 \"6-2\" 起始页大于结束页（文档共 " + n + " 页）"},
        {"split", "\"page_range\":\"1-3-5\"",
         "页码范围 \"1-3-5\" 格式无效，示例: 1-3, 5（文档共 " + n + " 页）"},
        {"organize", "\"page_order\":\"2, " + std::to_string(count + 1) + "\"",
         "页码范围 \"2, " + std::to_string(count + 1) + "\" 超出文档页数（文档共 " + n + " 页）"},
        {"watermark", "\"watermark_text\":\"X\",\"font_size\":\"abc\"", "字号 \"abc\" 不是有效的数字"},
        {"watermark", "\"watermark_text\":\"X\",\"font_size\":[1]", "字号 不是有效的数字"},
        {"compress", "\"target_max_kb\":\"12kb\"", "目标大小 \"12kb\" 不是有效的数字"},
        {"organize", "\"crop_margin_pt\":\"wide\"", "裁剪边距 \"wide\" 不是有效的数字"},
    };
    for (const auto& c : cases) {
        const Reply reply = Run(c.op, "{\"input_path\":\"" + in + "\"," + c.arguments + "}", out);
        ASSERT_TRUE(reply.parsed) << reply.raw;
        EXPECT_FALSE(reply.ok) << c.op << " " << c.arguments;
        EXPECT_EQ(reply.error, c.error) << c.op << " " << c.arguments;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.op << " " << c.arguments << ": a file was written";
    }
    // A number given as text is that number.
    const Reply sized = Run(
        "watermark", "{\"input_path\":\"" + in + "\",\"watermark_text\":\"X\",\"font_size\":\" 30 \"}", out);
    EXPECT_TRUE(sized.ok) << sized.raw;
}

}  // namespace
