// Redaction: the text rules on a table of cases, and the operation end to end through the
// ovpdf-toolbox driver on reportlab fixtures, read back with pdftotext, qpdf --qdf, pdfinfo, pypdf
// and pdftoppm: the matches are gone from the text and the content streams, what is out of scope
// stays, and every changed run lies under an opaque black box, over a picture too.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "ToolboxDriver.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

// ---- RedactText ----

struct TextCase {
    const char* text;
    const char* keywords;  // '|'-separated, may be empty
    const char* rules;     // letters of the rules on: i idcard, p phone, e email, b bankcard, a amount
    const char* expected;  // the text afterwards
    int matches;
};

const TextCase kTextCases[] = {
    // Keywords: ASCII letter case ignored, left to right without overlap, one after another.
    {"Top SECRET and Secret and secret", "secret", "", "Top   and   and  ", 3},
    {"aaaaa", "aa", "", "  a", 2},
    {"abb", "ab|b", "", "  ", 2},
    {"机密文件 机密", "机密", "", " 文件  ", 2},
    {"nothing here", "absent||", "", "nothing here", 0},
    // Phone: 11 digits, '1' then 3 to 9, as a whole run.
    {"电话13812345678", "", "p", "电话 ", 1},
    {"tel 19912345678.", "", "p", "tel  .", 1},
    {"12812345678", "", "p", "12812345678", 0},
    {"138123456789", "", "p", "138123456789", 0},
    {"a13812345678", "", "p", "a ", 1},
    {"x9138123456789", "", "p", "x9138123456789", 0},
    // ID numbers: 18 digits from 1 to 8, or 17 digits and X; 9 only as a bank card.
    {"身份证110105194912310021。", "", "i", "身份证 。", 1},
    {"810105194912310021", "", "i", " ", 1},
    {"910105194912310021", "", "i", "910105194912310021", 0},
    {"910105194912310021", "", "ib", " ", 1},
    {"010105194912310021", "", "ib", " ", 1},
    {"11010519491231002X号", "", "i", " 号", 1},
    {"11010519491231002x", "", "i", " ", 1},
    {"11010519491231002X", "", "b", " X", 1},
    // Bank cards: 16 to 19 digits; longer runs match nothing.
    {"card 6222021234567890 end", "", "b", "card   end", 1},
    {"6222021234567890123", "", "b", " ", 1},
    {"62220212345678901234", "", "ipeba", "62220212345678901234", 0},
    {"6222021234567890123456", "", "ipeba", "6222021234567890123456", 0},
    {"622202123456789", "", "b", "622202123456789", 0},
    // E-mail: user, at sign, domain, last dot, final part.
    {"write to ada.l+x@ex-ample.co.uk today", "", "e", "write to   today", 1},
    {"ada@example.", "", "e", "ada@example.", 0},
    {"mail ada@example.com.", "", "e", "mail ada@example.com.", 0},  // the final dot is taken in
    {"ada@example", "", "e", "ada@example", 0},
    {"@example.com", "", "e", "@example.com", 0},
    {"ada@.com", "", "e", "ada@.com", 0},
    {"a@b@c.com", "", "e", "a@ ", 1},
    {"13812345678@qq.com", "", "ep", " ", 1},
    // Amounts after '$', U+00A5 and U+FFE5.
    {"¥ 1,234.50元", "", "a", " 元", 1},
    {"￥88 and $12.5", "", "a", "  and  ", 2},
    {"$abc", "", "a", "$abc", 0},
    {"$ ", "", "a", "$ ", 0},
    // Keywords first, patterns over the result.
    {"Secret 13812345678 a@b.cn", "secret", "pe", "     ", 3},
    {"", "x", "ipeba", "", 0},
};

TEST(RedactText, TableOfCases) {
    for (const TextCase& c : kTextCases) {
        std::vector<VString> keywords;
        std::string list = c.keywords;
        if (!list.empty()) {
            std::istringstream in(list);
            std::string piece;
            while (std::getline(in, piece, '|')) keywords.emplace_back(piece.c_str());
        }
        const std::string rules = c.rules;
        auto on = [&](char r) { return rules.find(r) != std::string::npos; };
        VString out("unchanged marker");
        int32_t matches = -1;
        const bool changed =
            PDFToolbox::RedactText(VString(c.text), keywords.data(), int32_t(keywords.size()), on('i'),
                                   on('p'), on('e'), on('b'), on('a'), &out, &matches);
        EXPECT_EQ(changed, c.matches > 0) << c.text;
        EXPECT_EQ(matches, c.matches) << c.text;
        EXPECT_STREQ(out.Data(), c.expected) << c.text << " / " << c.keywords << " / " << c.rules;
    }
}

TEST(RedactText, CoverBoxSizes) {
    struct Case {
        float width, lineHeight, fontSize;
        float boxWidth, boxHeight;
    };
    const Case cases[] = {
        {8, 14, 12, 80, 14},      {12, 14, 12, 80, 14}, {12.5f, 14, 12, 12.5f, 14}, {100, 0, 10, 100, 11.5f},
        {100, 6, 10, 100, 11.5f}, {100, 0, 6, 100, 14}, {100, 6.5f, 2, 100, 6.5f},
    };
    for (const Case& c : cases) {
        VPdfTextRun run;
        run.x = 30;
        run.y = 40;
        run.width = c.width;
        run.lineHeight = c.lineHeight;
        run.fontSize = c.fontSize;
        const VPdfRect box = PDFToolbox::RedactCoverBox(run);
        EXPECT_FLOAT_EQ(box.x, 30);
        EXPECT_FLOAT_EQ(box.y, 40);
        EXPECT_FLOAT_EQ(box.width, c.boxWidth) << c.width;
        EXPECT_FLOAT_EQ(box.height, c.boxHeight) << c.lineHeight << " " << c.fontSize;
    }
}

// ---- End to end ----

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

struct RedactReply {
    bool ok = false;
    std::string error, outputPath, raw;
    int64_t redacted = -1, pages = -1;
};

RedactReply ReadRedactReply(const Reply& reply) {
    RedactReply r;
    r.raw = reply.raw;
    r.ok = reply.ok;
    r.error = reply.error;
    r.outputPath = reply.outputPath;
    VJsonDocument document;
    if (document.Parse(reply.raw.c_str()) == 0) {
        r.redacted = int64_t(VJsonValue::GetNumber(document.Root(), "redacted_count", -1));
        r.pages = int64_t(VJsonValue::GetNumber(document.Root(), "pages_affected", -1));
    }
    return r;
}

// A cover as placed in the written file: PDF user space, origin bottom left.
struct Cover {
    int page;
    double width, height, left, bottom;
};

std::vector<Cover> ReadCovers(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kRedactScript, "covers", pdf});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<Cover> covers;
    std::istringstream in(Out(r));
    Cover c{};
    while (in >> c.page >> c.width >> c.height >> c.left >> c.bottom) covers.push_back(c);
    return covers;
}

// A page rendered by pdftoppm at 72 dots per inch (one pixel per point), in grey levels.
struct GreyPage {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    int At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

GreyPage RenderGrey(const std::string& pdf, int page, const std::string& prefix) {
    GreyPage g;
    const std::string p = std::to_string(page);
    const vtest::ToolResult r =
        vtest::RunTool({"pdftoppm", "-r", "72", "-gray", "-f", p, "-l", p, "-singlefile", pdf, prefix});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    vtest::Bytes bytes;
    if (!vtest::ReadFile(prefix + ".pgm", bytes)) return g;
    // Binary PGM: "P5", width, height, maximum value, one white-space byte, the samples.
    std::string header(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
    std::istringstream in(header);
    std::string magic;
    int maximum = 0;
    in >> magic >> g.width >> g.height >> maximum;
    const size_t start = size_t(in.tellg()) + 1;
    if (magic != "P5" || maximum != 255 || bytes.size() < start + size_t(g.width) * size_t(g.height))
        return {};
    g.pixels.assign(bytes.begin() + long(start), bytes.begin() + long(start) + long(g.width) * g.height);
    return g;
}

// Share of the cover's inner pixels (one pixel in from each edge) that are black.
double BlackShare(const GreyPage& g, const Cover& c) {
    const int x0 = int(c.left) + 1, x1 = int(c.left + c.width) - 1;
    const int y0 = g.height - int(c.bottom + c.height) + 1, y1 = g.height - int(c.bottom) - 1;
    int black = 0, all = 0;
    for (int y = std::max(0, y0); y < std::min(g.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(g.width, x1); ++x, ++all)
            if (g.At(x, y) < 40) ++black;
    return all ? double(black) / all : 0;
}

// redact_check.py on a redacted page: the covered content gone, everything else as it was.
const std::string kRedactCheck =
    std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/redact_check.py";

std::string RedactCheck(const std::string& source, const std::string& out, int page, bool uncovered,
                        const std::string& password = "") {
    std::vector<std::string> argv = {"/usr/bin/python3",  kRedactCheck, "check", source, out,
                                     std::to_string(page)};
    if (uncovered) argv.push_back("--uncovered");
    if (!password.empty()) argv.insert(argv.end(), {"--password", password});
    const vtest::ToolResult r = vtest::RunTool(argv);
    return r.exitCode == 0 ? std::string() : "exit " + std::to_string(r.exitCode) + "\n" + Out(r) + r.err;
}

// Size, colour, components and depth of every picture of a file, in drawing order (pdfimages
// -list), as "40x30 gray 1 1".
std::vector<std::string> PictureKinds(const std::string& pdf) {
    std::istringstream lines(Out(vtest::RunTool({"pdfimages", "-list", pdf})));
    std::vector<std::string> found;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string page, num, type, width, height, color, comp, bpc;
        if (f >> page >> num >> type >> width >> height >> color >> comp >> bpc && type == "image")
            found.push_back(width + "x" + height + " " + color + " " + comp + " " + bpc);
    }
    return found;
}

class ToolboxRedact : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        VTEST_REQUIRE_TOOL("pdftotext");
        VTEST_REQUIRE_TOOL("pdftoppm");
        VTEST_REQUIRE_TOOL("pdfinfo");
        VTEST_REQUIRE_TOOL("qpdf");
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kRedactScript, "make", dir.Path()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    RedactReply Redact(const std::string& input, const std::string& keywords, const std::string& masks,
                       const std::string& range, const std::string& output,
                       const std::string& password = "") {
        return ReadRedactReply(Run("redact",
                                   "{\"input_path\":\"" + JsonText(input) + "\",\"keywords\":\"" +
                                       JsonText(keywords) + "\",\"preset_masks\":\"" + JsonText(masks) +
                                       "\",\"page_range\":\"" + JsonText(range) + "\",\"password\":\"" +
                                       JsonText(password) + "\"}",
                                   output));
    }
    // Every content stream of the file, uncompressed, as qpdf writes it in QDF form.
    std::string ContentStreams(const std::string& pdf) {
        const vtest::ToolResult r = vtest::RunTool({"qpdf", "--qdf", "--object-streams=disable", pdf, "-"});
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.err;
        return Out(r);
    }
    // Every cover of the page is black inside as pdftoppm draws the file.
    void ExpectBlackCovers(const std::string& pdf, const std::vector<Cover>& covers, int page) {
        const GreyPage g = RenderGrey(pdf, page, dir.File("grey"));
        ASSERT_GT(g.width, 0);
        for (const Cover& c : covers) {
            if (c.page != page) continue;
            EXPECT_GT(BlackShare(g, c), 0.97) << "cover at " << c.left << "," << c.bottom;
        }
    }
};

// What the fixture's text page holds on page 1, and the matches of every rule on it.
const char* const kPageOneMatches[] = {
    "secret",   "13812345678", "ada.lovelace@example.com", "11010519491231002x", "6222021234567890123",
    "1,234.50", "$5"};

TEST_F(ToolboxRedact, TextPageEveryRuleOnTheSelectedPage) {
    const std::string out = dir.File("out.pdf");
    const RedactReply r =
        Redact(dir.File("text.pdf"), " secret ;", "idcard,phone,email,bankcard,amount", "1", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.outputPath, out);
    // Secret and SECRET, phone, e-mail, ID, card, two amounts.
    EXPECT_EQ(r.redacted, 8);
    EXPECT_EQ(r.pages, 1);
    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", out});
    EXPECT_EQ(check.exitCode, 0) << Out(check);

    const std::vector<std::string> pages = PageTexts(out);
    ASSERT_EQ(pages.size(), 2u);
    for (const char* match : kPageOneMatches)
        EXPECT_EQ(Lower(pages[0]).find(match), std::string::npos) << match << "\n" << pages[0];
    // A cover spans the glyphs of its match alone: the rest of each line stays on the page.
    for (const char* kept : {"Project", "plan for", "launch", "Call", "today", "Mail", "now", "ID", "end",
                             "Card", "ok", "Total", "due", "Nothing to hide here"})
        EXPECT_NE(pages[0].find(kept), std::string::npos) << kept << "\n" << pages[0];
    // Page 2 was not selected.
    EXPECT_NE(pages[1].find("Secret second page"), std::string::npos) << pages[1];
    EXPECT_NE(pages[1].find("13987654321"), std::string::npos) << pages[1];

    const std::string streams = ContentStreams(out);
    for (const char* match :
         {"13812345678", "lovelace", "11010519491231002", "6222021234567890123", "1,234.50"})
        EXPECT_EQ(streams.find(match), std::string::npos) << match;

    // One cover per match, on page 1 only, each over its line's glyphs: baselines at 780 - 24 i,
    // and 500 for '$5'. No word is left under one, and every word clear of them is kept.
    const std::vector<Cover> covers = ReadCovers(out);
    ASSERT_EQ(covers.size(), 8u);
    for (const Cover& c : covers) {
        EXPECT_EQ(c.page, 1);
        const double baseline = c.left == 300 ? 500 : 780 - 24 * std::round((780 - c.bottom - 4) / 24);
        EXPECT_LE(c.bottom, baseline - 2) << c.left << "," << c.bottom;
        EXPECT_GE(c.bottom + c.height, baseline + 5) << c.left << "," << c.bottom;
    }
    EXPECT_EQ(RedactCheck(dir.File("text.pdf"), out, 1, true), "");
}

TEST_F(ToolboxRedact, AllPagesWithRuleNamesInAnyCase) {
    const std::string out = dir.File("all.pdf");
    // 'PHONE' is read in lower case; an empty range or "all" takes every page.
    for (const char* range : {"", "all"}) {
        const RedactReply r = Redact(dir.File("text.pdf"), "secret", "PHONE", range, out);
        ASSERT_TRUE(r.ok) << r.raw;
        EXPECT_EQ(r.redacted, 5) << range;  // Secret, SECRET and a phone; Secret and a phone
        EXPECT_EQ(r.pages, 2) << range;
        const std::string streams = Lower(ContentStreams(out));
        for (const char* match : {"secret", "13812345678", "13987654321"})
            EXPECT_EQ(streams.find(match), std::string::npos) << match;
        // The e-mail rule was off.
        EXPECT_NE(PageTexts(out)[0].find("ada.lovelace@example.com"), std::string::npos);
    }
    // A range outside the document is refused, and nothing is written.
    const std::string refused = dir.File("refused.pdf");
    const RedactReply outside = Redact(dir.File("text.pdf"), "secret", "phone", "7-9", refused);
    EXPECT_FALSE(outside.ok);
    EXPECT_EQ(outside.error, "页码范围 \"7-9\" 超出文档页数（文档共 2 页）");
    EXPECT_FALSE(std::filesystem::exists(refused));
    // A page listed twice is redacted once.
    const RedactReply twice = Redact(dir.File("text.pdf"), "secret", "phone", "2,2", out);
    ASSERT_TRUE(twice.ok) << twice.raw;
    EXPECT_EQ(twice.redacted, 2);
    EXPECT_EQ(twice.pages, 1);
    EXPECT_EQ(ReadCovers(out).size(), 2u);
}

TEST_F(ToolboxRedact, CoverStaysVisibleOverAPicture) {
    const std::string out = dir.File("picture-out.pdf");
    const RedactReply r = Redact(dir.File("picture.pdf"), "secret", "phone", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.redacted, 2);
    EXPECT_EQ(r.pages, 1);
    const std::string text = PageTexts(out)[0];
    EXPECT_EQ(Lower(text).find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("13812345678"), std::string::npos) << text;
    EXPECT_EQ(ContentStreams(out).find("13812345678"), std::string::npos);

    const std::vector<Cover> covers = ReadCovers(out);
    EXPECT_EQ(covers.size(), 2u);
    ExpectBlackCovers(out, covers, 1);
    for (const char* kept : {"over picture", "Call", "now"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    // Where the removed words stood (baselines 700 and 480; "Secret" from x 72, the number from
    // x 96), whatever the covers are.
    const GreyPage g = RenderGrey(out, 1, dir.File("picture-grey"));
    ASSERT_GT(g.width, 500);
    EXPECT_GT(BlackShare(g, Cover{1, 30, 9, 73, 699}), 0.97);
    EXPECT_GT(BlackShare(g, Cover{1, 70, 9, 97, 479}), 0.97);
    // The picture itself is still drawn beside the boxes.
    EXPECT_NEAR(g.At(500, 100), 225, 6);
    EXPECT_NEAR(g.At(500, 350), 170, 6);
}

TEST_F(ToolboxRedact, TitleAndFormValueAreOutOfScope) {
    const std::string out = dir.File("form-out.pdf");
    const RedactReply r = Redact(dir.File("form.pdf"), "secret", "", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.redacted, 1);
    EXPECT_EQ(ReadInfo(out).title, "Secret report");
    const vtest::ToolResult fields = vtest::RunTool({"/usr/bin/python3", kExportScript, "fields", out});
    EXPECT_EQ(fields.exitCode, 0) << fields.err;
    EXPECT_NE(Out(fields).find("note=Secret value"), std::string::npos) << Out(fields);
    // Of the run "Secret body text" only the keyword is covered.
    EXPECT_NE(PageTexts(out)[0].find("body text"), std::string::npos);
    EXPECT_EQ(PageTexts(out)[0].find("Secret body"), std::string::npos);
}

// A word the page draws as other glyphs over two lines ("de-" / "fined") with /ActualText
// "defined" is found as a reader reads it, and both runs go: neither the word nor its pieces are
// left in the output's text or its content (the /ActualText goes too), and each run gets its cover.
TEST_F(ToolboxRedact, ActualTextIsRedactedWithEveryRunItCovers) {
    const std::string in = dir.File("actual.pdf"), out = dir.File("actual-out.pdf");
    const vtest::ToolResult made = vtest::RunTool(
        {"/usr/bin/python3", "-c",
         "import pikepdf, sys\n"
         "pdf = pikepdf.new()\n"
         "pdf.add_blank_page(page_size=(595, 842))\n"
         "p = pdf.pages[0]\n"
         "p.obj.Resources = "
         "pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=pikepdf.Dictionary(Type=pikepdf.Name.Font, "
         "Subtype=pikepdf.Name.Type1, BaseFont=pikepdf.Name.Helvetica)))\n"
         "p.obj.Contents = pdf.make_stream(b'BT /F1 18 Tf 72 700 Td (Kept words) Tj 0 -24 Td /Span << "
         "/MCID 0 /ActualText "
         "(defined) >> BDC (de-) Tj 0 -24 Td (fined) Tj EMC 0 -24 Td (Also kept) Tj ET')\n"
         "pdf.save(sys.argv[1])\n",
         in});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const RedactReply r = Redact(in, "defined", "", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.redacted, 1);
    const std::string text = PageTexts(out)[0];
    for (const char* gone : {"defined", "de-", "fined"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    EXPECT_NE(text.find("Kept words"), std::string::npos) << text;
    EXPECT_NE(text.find("Also kept"), std::string::npos) << text;
    EXPECT_EQ(ReadCovers(out).size(), 2u);
    // The replacement text goes with the glyphs it stood for; the sequence keeps its /MCID.
    const std::string streams = ContentStreams(out);
    EXPECT_EQ(streams.find("defined"), std::string::npos);
    EXPECT_NE(streams.find("/Span << /MCID 0 >> BDC"), std::string::npos);
}

size_t Occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// The page's own content loses only what lies under the covers: a TJ array keeps the words it
// shows beside a covered run in their places, a line shown through "'" goes, the picture partly
// under a cover is blanked there and drawn as before elsewhere, a square and an inline image
// under the covers go, a form partly under a cover is drawn from a redacted copy, the link over
// the covered number goes and the other stays.
TEST_F(ToolboxRedact, CarriedPageLosesOnlyWhatIsUnderTheCovers) {
    VTEST_REQUIRE_TOOL("pdffonts");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kRedactCheck, "make", dir.Path()}).exitCode, 0);
    const std::string in = dir.File("fixture.pdf"), out = dir.File("fixture-out.pdf");
    const RedactReply r = Redact(in, "secret", "phone", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.redacted, 4);
    EXPECT_EQ(RedactCheck(in, out, 1, true), "");
    const std::string text = PageTexts(out)[0];
    for (const char* kept : {"Right side", "Nothing to hide here", "First line", "Form keeps this"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    const std::string streams = ContentStreams(out);
    EXPECT_EQ(streams.find("13812345678"), std::string::npos);
    EXPECT_EQ(Lower(streams).find("secret"), std::string::npos);
    // One link left, no thumbnail of the page as it was, the picture still drawn outside the
    // covers, and the blue square.
    const vtest::ToolResult links = vtest::RunTool(
        {"/usr/bin/python3", "-c",
         "import pikepdf, sys\n"
         "pdf = pikepdf.open(sys.argv[1])\n"
         "p = pdf.pages[0]\n"
         "print(len(p.obj.Annots), [float(v) for v in p.obj.Annots[0].Rect], '/Thumb' in p.obj)\n",
         out});
    EXPECT_EQ(Out(links), "1 [72.0, 95.0, 200.0, 115.0] False\n") << links.err;
    const GreyPage g = RenderGrey(out, 1, dir.File("fixture-grey"));
    ASSERT_GT(g.width, 500);
    EXPECT_NEAR(g.At(450, 842 - 560), 200, 8);  // the picture where no cover lies
    EXPECT_LT(g.At(76, 842 - 304), 100);        // the blue square
}

// Shadings, a shading pattern fill, a thick line and a fill drawn in a clip, each partly under a
// cover, are painted under a clip that leaves the covers out: nothing of them shows under a
// cover (redact_check --uncovered; two covers overlap over the shading), all of them are drawn as
// before outside, and a shading clear of the covers is written as it was.
TEST_F(ToolboxRedact, ShadingsAndClippedPaintingsAreCutUnderTheCovers) {
    VTEST_REQUIRE_TOOL("pdffonts");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kRedactCheck, "make", dir.Path()}).exitCode, 0);
    const std::string in = dir.File("shading.pdf"), out = dir.File("shading-out.pdf");
    const RedactReply r = Redact(in, "secret", "", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.redacted, 6);
    EXPECT_EQ(RedactCheck(in, out, 1, true), "");
    const std::string streams = ContentStreams(out);
    EXPECT_NE(streams.find("/Sh1 sh"), std::string::npos);
    EXPECT_NE(streams.find("q 400 600 150 150 re W n /Sh2 sh Q"), std::string::npos) << streams;
}

// Pictures partly under a cover lose only their covered pixels, in the file and not just on the
// screen: a JPEG picture, a hex-coded inline image, an inline stencil mask, a stencil mask
// XObject and a picture with a colour-key mask are each written again with their covered part
// blank (white, or unpainted for the stencils; pdfimages finds no picture of the page as it was),
// drawn as before outside the covers (the colour key still keys out half of its picture), and
// the second page, which draws the same JPEG picture clear of any cover, keeps it.
TEST_F(ToolboxRedact, PicturesUnderACoverLoseOnlyTheCoveredPixels) {
    VTEST_REQUIRE_TOOL("pdffonts");
    VTEST_REQUIRE_TOOL("pdfimages");
    VTEST_REQUIRE_TOOL("cjpeg");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kRedactCheck, "make", dir.Path()}).exitCode, 0);
    const std::string in = dir.File("pictures.pdf"), out = dir.File("pictures-out.pdf");
    const RedactReply r = Redact(in, "secret", "", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.redacted, 5);
    EXPECT_EQ(RedactCheck(in, out, 1, true), "");
    const vtest::ToolResult first = vtest::RunTool({"/usr/bin/python3", kRedactCheck, "pictures", out, "1"});
    std::istringstream lines(Out(first));
    std::string type, coding;
    double blank = 0;
    int pictures = 0;
    while (lines >> type >> coding >> blank) {
        ++pictures;
        EXPECT_NE(coding, "jpeg") << Out(first);
        EXPECT_GT(blank, 0.01) << type << "\n" << Out(first);
        EXPECT_LT(blank, 0.5) << type << "\n" << Out(first);
    }
    EXPECT_EQ(pictures, 5) << Out(first) << first.err;
    const vtest::ToolResult second = vtest::RunTool({"/usr/bin/python3", kRedactCheck, "pictures", out, "2"});
    EXPECT_EQ(Out(second), "image jpeg 0.000\n") << second.err;
}

// Pictures the engine cannot decode (a filter nobody knows, JBIG2 data that is broken) partly
// under a cover cannot be cut, and their stored bytes would give the covered part back: each is
// replaced whole by a blank picture of its size, and the reply says on which page. A picture and
// a form drawn only wholly under a cover leave no object behind either: no stream of the output
// holds any byte of theirs ("MARKER-" stands in each). A picture that a form without resources of
// its own still draws in the clear (page 2) stays.
TEST_F(ToolboxRedact, PicturesThatCannotBeCutLeaveNoByteBehind) {
    VTEST_REQUIRE_TOOL("pdffonts");
    VTEST_REQUIRE_TOOL("pdfimages");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kRedactCheck, "make", dir.Path()}).exitCode, 0);
    const std::string in = dir.File("undecodable.pdf"), out = dir.File("undecodable-out.pdf");
    const RedactReply r = Redact(in, "secret", "", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.redacted, 5);
    EXPECT_NE(r.raw.find("\"warning\":\"第 1 页遮盖下"), std::string::npos) << r.raw;
    EXPECT_EQ(RedactCheck(in, out, 1, true), "");
    EXPECT_EQ(RedactCheck(in, out, 2, true), "");
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(out, bytes));
    const std::string stored(bytes.begin(), bytes.end());
    EXPECT_EQ(stored.find("MARKER-"), std::string::npos);
    EXPECT_NE(stored.find("KEPT-SHOWN-"), std::string::npos);
    EXPECT_EQ(ContentStreams(out).find("MARKER-"), std::string::npos);
    // What stands in their place: blank (white 1-bit gray) pictures of their own sizes; then the
    // picture page 2's form draws.
    EXPECT_EQ(PictureKinds(out),
              (std::vector<std::string>{"40x30 gray 1 1", "64x32 gray 1 1", "32x4 gray 1 8"}));
}

// Masks the writer cannot write back in their own coding (a JPEG soft mask, a CCITT fax stencil
// /Mask) are decoded and written again: their pixels under the cover hide the picture (the soft
// mask's 0, the stencil's unpainted), the others are as before, and no coded mask stays in the
// file to show the covered part of the picture's shape.
TEST_F(ToolboxRedact, CodedMasksLoseTheCoveredPartOfTheShape) {
    VTEST_REQUIRE_TOOL("pdfimages");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kRedactCheck, "make", dir.Path()}).exitCode, 0);
    const std::string in = dir.File("masks.pdf"), out = dir.File("masks-out.pdf");
    const RedactReply r = Redact(in, "secret", "", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.redacted, 2);
    EXPECT_EQ(r.raw.find("warning"), std::string::npos) << r.raw;
    EXPECT_EQ(RedactCheck(in, out, 1, true), "");
    std::istringstream lines(Out(vtest::RunTool({"/usr/bin/python3", kRedactCheck, "masks", in, out})));
    for (const char* kind : {"smask", "mask"}) {
        std::string found;
        int kept = 0, hidden = 0, other = 0;
        ASSERT_TRUE(lines >> found >> kept >> hidden >> other) << kind;
        EXPECT_EQ(found, kind);
        // "Secret" covers a few of the 40 x 20 pixels; the rest keep their values.
        EXPECT_GT(hidden, 10) << kind;
        EXPECT_GT(kept, 600) << kind;
        EXPECT_EQ(other, 0) << kind;
    }
    std::string smaskFilter, maskFilter;
    ASSERT_TRUE(lines >> smaskFilter >> maskFilter);
    EXPECT_EQ(smaskFilter, "/FlateDecode");
    EXPECT_EQ(maskFilter, "/FlateDecode");
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(out, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("MARKER-SMASK-"), std::string::npos);
}

// Masks that cannot be decoded at all are not kept as stored either: in their place a soft mask
// that hides the whole picture and a stencil that paints nothing, and the page is named in the
// warning like one whose picture had to be replaced.
TEST_F(ToolboxRedact, UndecodableMasksHideTheirWholePicture) {
    VTEST_REQUIRE_TOOL("pdfimages");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kRedactCheck, "make", dir.Path()}).exitCode, 0);
    const std::string in = dir.File("masks-broken.pdf"), out = dir.File("masks-broken-out.pdf");
    const RedactReply r = Redact(in, "secret", "", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_NE(r.raw.find("\"warning\":\"第 1 页遮盖下"), std::string::npos) << r.raw;
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(out, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("MARKER-"), std::string::npos);
    // Nothing of either picture (gray about 80) is drawn any more: only paper, and the black
    // covers (their edges, which may be gray, are left out).
    const GreyPage page = RenderGrey(out, 1, dir.File("masks-broken-page"));
    ASSERT_EQ(page.height, 842);
    const auto cover = [](int x, int y) {
        return y >= 842 - 615 && y < 842 - 592 && ((x >= 97 && x < 144) || (x >= 347 && x < 394));
    };
    int drawn = 0;
    for (int y = 842 - 650; y < 842 - 550; ++y)
        for (int x = 50; x < 500; ++x) drawn += !cover(x, y) && page.At(x, y) < 230;
    EXPECT_EQ(drawn, 0);
}

// The blanked copy of a picture keeps the picture's colour space and depth (Indexed with and
// without a white entry, CMYK, gray of 1, 2, 4 and 16 bits, RGB of 16 bits, an inverting
// /Decode, ICC, Lab, CCITT fax coded 1-bit gray), so that its colour-key /Mask still keys out its
// left half: pdfimages lists
// every picture as the input has it, each has its covered pixels blank (a soft mask its covered
// pixels transparent, an explicit mask its masked out), and pdftoppm draws each picture as before
// outside the covers.
TEST_F(ToolboxRedact, BlankedPicturesKeepTheirColourSpaceDepthAndKey) {
    VTEST_REQUIRE_TOOL("pdffonts");
    VTEST_REQUIRE_TOOL("pdfimages");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kRedactCheck, "make", dir.Path()}).exitCode, 0);
    const std::string in = dir.File("kinds.pdf"), out = dir.File("kinds-out.pdf");
    const RedactReply r = Redact(in, "secret", "", "", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.redacted, 15);
    EXPECT_EQ(r.raw.find("warning"), std::string::npos) << r.raw;
    EXPECT_EQ(RedactCheck(in, out, 1, true), "");
    const vtest::ToolResult areas =
        vtest::RunTool({"/usr/bin/python3", kRedactCheck, "check", in, out, "1", "--areas"});
    EXPECT_EQ(areas.exitCode, 0) << Out(areas) << areas.err;
    const std::vector<std::string> before = PictureKinds(in);
    ASSERT_EQ(before.size(), 15u);
    EXPECT_EQ(PictureKinds(out), before);
    // Each picture's samples changed under its cover: its share of blank pixels moved (the
    // masks' shares of opaque or painting ones too).
    const auto shares = [](const std::string& pdf) {
        std::istringstream lines(
            Out(vtest::RunTool({"/usr/bin/python3", kRedactCheck, "pictures", pdf, "1"})));
        std::vector<std::pair<std::string, double>> found;
        std::string type, coding;
        double share = 0;
        while (lines >> type >> coding >> share) found.emplace_back(type, share);
        return found;
    };
    const auto a = shares(in), b = shares(out);
    ASSERT_EQ(a.size(), 17u);
    ASSERT_EQ(b.size(), 17u);
    EXPECT_EQ(b[13].first, "smask");
    EXPECT_EQ(b[16].first, "mask");
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_GT(std::fabs(b[i].second - a[i].second), 0.01)
            << i << " " << a[i].first << ": " << a[i].second << " -> " << b[i].second;
}

// A page of a LaTeX manual: the runs holding the keyword are covered and only what lies under
// the covers leaves the page; its embedded fonts stay.
TEST_F(ToolboxRedact, ManualPageKeepsEverythingOutsideTheCovers) {
    VTEST_REQUIRE_TOOL("pdffonts");
    const std::string manual = "/usr/share/texlive/texmf-dist/doc/latex/base/usrguide.pdf";
    if (!std::filesystem::exists(manual)) GTEST_SKIP() << manual << " is missing (texlive-latex-base-doc)";
    const std::string out = dir.File("manual-out.pdf");
    const RedactReply r = Redact(manual, "argument", "", "3", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_GT(r.redacted, 0);
    EXPECT_EQ(r.pages, 1);
    EXPECT_EQ(RedactCheck(manual, out, 3, false), "");
    // Every "argument" but the one hyphenated over two lines, which the keyword does not match
    // in the page's runs (pdftotext joins it).
    EXPECT_LE(Occurrences(Lower(PageTexts(out)[2]), "argument"), 1u) << PageTexts(out)[2];
    // Pages not selected are carried as they were.
    EXPECT_EQ(PageTexts(out)[1], PageTexts(manual)[1]);
    // Encrypted copies opened with either password: the same redaction, and the output keeps
    // the input's encryption (handler, revision, key length, permissions, both passwords) as qpdf
    // reports it.
    const auto encryption = [](const std::string& path, const std::string& password) {
        const vtest::ToolResult shown =
            vtest::RunTool({"qpdf", "--show-encryption", "--password=" + password, path});
        EXPECT_EQ(shown.exitCode, 0) << path << ": " << shown.err;
        return Out(shown);
    };
    const std::vector<std::string> schemes[] = {{"256", "--print=low", "--extract=n"},
                                                {"128", "--use-aes=n", "--modify=none"}};
    int n = 0;
    for (const std::vector<std::string>& scheme : schemes) {
        for (const char* opener : {"u-pw", "o-pw"}) {
            SCOPED_TRACE(scheme[0] + " bits, opened with " + opener);
            const std::string locked = dir.File("manual-locked" + std::to_string(++n) + ".pdf"),
                              redacted = dir.File("manual-redacted" + std::to_string(n) + ".pdf");
            std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", "u-pw", "o-pw"};
            argv.insert(argv.end(), scheme.begin(), scheme.end());
            argv.insert(argv.end(), {"--", manual, locked});
            ASSERT_EQ(vtest::RunTool(argv).exitCode, 0);
            const RedactReply opened = Redact(locked, "argument", "", "3", redacted, opener);
            ASSERT_TRUE(opened.ok) << opened.raw;
            EXPECT_EQ(opened.redacted, r.redacted);
            for (const char* password : {"u-pw", "o-pw"})
                EXPECT_EQ(encryption(redacted, password), encryption(locked, password)) << password;
            EXPECT_EQ(RedactCheck(manual, redacted, 3, false, "u-pw"), "");
        }
    }
    // The page turned a quarter: the covers are found on the page as shown and placed in its own
    // space, so turned back it reads as the upright page redacted.
    const std::string turned = dir.File("manual-turned.pdf"), turnedOut = dir.File("manual-turned-out.pdf"),
                      back = dir.File("manual-back.pdf");
    ASSERT_EQ(vtest::RunTool({"qpdf", manual, "--rotate=+90:3", turned}).exitCode, 0);
    const RedactReply rotated = Redact(turned, "argument", "", "3", turnedOut);
    ASSERT_TRUE(rotated.ok) << rotated.raw;
    EXPECT_EQ(rotated.redacted, r.redacted);
    ASSERT_EQ(vtest::RunTool({"qpdf", turnedOut, "--rotate=-90:3", back}).exitCode, 0);
    EXPECT_EQ(RedactCheck(manual, back, 3, false), "");
    EXPECT_LE(Occurrences(Lower(PageTexts(back)[2]), "argument"), 1u);
}

// R's introduction (texinfo): a table of contents with leader dots and a body page, redacted by
// a keyword and the e-mail rule; each passes redact_check.
TEST_F(ToolboxRedact, RManualPagesKeepEverythingOutsideTheCovers) {
    VTEST_REQUIRE_TOOL("pdffonts");
    const std::string manual = "/usr/share/R/doc/manual/R-intro.pdf";
    if (!std::filesystem::exists(manual)) GTEST_SKIP() << manual << " is missing (r-doc-pdf)";
    const std::string out = dir.File("r-out.pdf");
    const RedactReply r = Redact(manual, "function", "email", "3, 20", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.pages, 2);
    for (int page : {3, 20}) EXPECT_EQ(RedactCheck(manual, out, page, false), "") << "page " << page;
}

TEST_F(ToolboxRedact, Refusals) {
    const std::string text = dir.File("text.pdf");
    const std::string out = dir.File("refused.pdf");
    struct Case {
        std::string input, keywords, masks, output, error;
    };
    const Case cases[] = {
        {"", "secret", "", out, "输入与输出路径不能为空"},
        {text, "secret", "", "", "输入与输出路径不能为空"},
        {text, " | ,;\n ", "none", out, "请至少输入脱敏关键词或勾选一种内置敏感信息规则"},
        {text, "secret", "", dir.File("no/such/folder/out.pdf"), "写出脱敏后 PDF 失败"},
    };
    for (const Case& c : cases) {
        const RedactReply r = Redact(c.input, c.keywords, c.masks, "", c.output);
        EXPECT_FALSE(r.ok) << r.raw;
        EXPECT_EQ(r.error, c.error) << r.raw;
    }
    const RedactReply missing = Redact(dir.File("missing.pdf"), "secret", "", "", out);
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.error.empty()) << missing.raw;
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
