// The full writer: the shared token routines as tables, then documents built in memory, saved,
// and checked with qpdf (structure) and poppler (text, page count and sizes).
#include "Base/File/VFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfWriter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using vtest::OutText;
using vtest::Str;

TEST(PdfWriterTokens, HexString) {
    const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(Str(VPdfHexString(bytes, 4)), "<000FA5FF>");
    EXPECT_EQ(Str(VPdfHexString(bytes, 0)), "<>");
    EXPECT_EQ(Str(VPdfHexString(nullptr, 3)), "<>");
}

TEST(PdfWriterTokens, Utf16Be) {
    struct Case {
        const char* text;
        bool mark;
        std::string expected;
    } cases[] = {
        {"A", false, std::string("\x00\x41", 2)},
        {"A", true, std::string("\xFE\xFF\x00\x41", 4)},
        {"\xC3\xA9", false, std::string("\x00\xE9", 2)},
        {"\xE4\xBD\xA0", false, std::string("\x4F\x60", 2)},
        {"\xF0\x9F\x98\x80", false, std::string("\xD8\x3D\xDE\x00", 4)},  // U+1F600 as a surrogate pair
        {"\xFF", false, std::string("\xFF\xFD", 2)},                      // invalid UTF-8
        {"", true, std::string("\xFE\xFF", 2)},
        {"", false, std::string()},
    };
    for (const Case& c : cases) EXPECT_EQ(Str(VPdfUtf8ToUtf16Be(c.text, c.mark)), c.expected) << c.text;
}

TEST(PdfWriterTokens, TextString) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"plain", "(plain)"},       {"a(b)c\\d", "(a\\(b\\)c\\\\d)"}, {"", "()"},
        {"\xC3\xA9", "<FEFF00E9>"}, {"\xE4\xB8\xAD", "<FEFF4E2D>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Str(VPdfWriteTextString(c.text, nullptr, 3)), c.expected) << c.text;
}

TEST(PdfWriterTokens, NamesAreEscaped) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"Helvetica", "/Helvetica"},
        {"ABCDEF+Song", "/ABCDEF+Song"},
        {"A B", "/A#20B"},
        {"Tx/AA<</S/JavaScript>>", "/Tx#2FAA#3C#3C#2FS#2FJavaScript#3E#3E"},
        {"a#b", "/a#23b"},
        {"(x)[y]{z}%", "/#28x#29#5By#5D#7Bz#7D#25"},
        {"\xC3\xA9\x7F\x01", "/#C3#A9#7F#01"},
        {"", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(Str(VPdfWriteName(c.name)), c.expected) << c.name;
    EXPECT_EQ(Str(VPdfWriteName(nullptr)), "/");
}

TEST(PdfWriterTokens, OnlyKnownFieldTypes) {
    struct Case {
        const char* type;
        const char* expected;
    } cases[] = {{"Tx", "Tx"}, {"Btn", "Btn"}, {"Ch", "Ch"},   {"Sig", "Sig"},
                 {"", "Tx"},   {"tx", "Tx"},   {"Btn ", "Tx"}, {"Tx /AA << >>", "Tx"}};
    for (const Case& c : cases) EXPECT_STREQ(VPdfKnownFieldType(c.type), c.expected) << c.type;
}

// Dates in the file format's own form, in UTC, always four digits of year.
TEST(PdfWriterTokens, Dates) {
    struct Case {
        int64_t seconds;
        const char* expected;
    };
    const Case cases[] = {
        {0, "D:19700101000000+00'00'"},          {951825600, "D:20000229120000+00'00'"},  // a leap day
        {1798452000, "D:20261228100000+00'00'"}, {253402300799, "D:99991231235959+00'00'"},
        {-5, "D:19700101000000+00'00'"},         {253402300800, "D:99991231235959+00'00'"},
    };
    for (const Case& c : cases) EXPECT_EQ(Str(VPdfDate(c.seconds)), c.expected) << c.seconds;
}

TEST(PdfWriterTokens, AppendBytes) {
    VByteBuffer buffer;
    EXPECT_TRUE(VPdfAppendBytes(buffer, "abc", 3));
    EXPECT_TRUE(VPdfAppendBytes(buffer, nullptr, 5));
    EXPECT_TRUE(VPdfAppendBytes(buffer, "x", 0));
    EXPECT_TRUE(VPdfAppendBytes(buffer, "x", -1));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(VPdfAppendBytes(buffer, "de", 2));
    EXPECT_EQ(buffer.Size(), 2003u);
    EXPECT_EQ(Str(buffer).substr(0, 5), "abcde");
}

// ---- Whole documents ----

// The first installed face of the writer's embedded subsets (fonts-dejavu-core).
constexpr const char* kInstalledFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Saved {
    vtest::TempDir dir;
    std::string path;
};

void Save(const VByteBuffer& bytes, Saved& saved) {
    saved.path = saved.dir.File("out.pdf");
    ASSERT_TRUE(vtest::WriteFile(saved.path, bytes.Data(), bytes.Size()));
}

// qpdf's structural check: exit 0 and nothing it would warn about.
void ExpectQpdfClean(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"qpdf"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--check");
    argv.push_back(path);
    const vtest::ToolResult r = vtest::RunTool(argv);
    EXPECT_EQ(r.exitCode, 0) << OutText(r) << r.err;
    EXPECT_EQ(OutText(r).find("WARNING"), std::string::npos) << OutText(r);
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
}

// The value of one "Key:   value" line of pdfinfo, spaces trimmed.
std::string InfoField(const std::string& info, const std::string& key) {
    const size_t at = info.find(key + ":");
    if (at == std::string::npos) return "<missing>";
    const size_t from = info.find_first_not_of(' ', at + key.size() + 1);
    return info.substr(from, info.find('\n', from) - from);
}

std::string PdfToText(const std::string& path, int page = 0) {
    std::vector<std::string> argv{"pdftotext", "-enc", "UTF-8"};
    if (page > 0) {
        argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    }
    argv.insert(argv.end(), {path, "-"});
    return OutText(vtest::RunTool(argv));
}

void AddRun(VPdfPage* page, const char* text, float x, float y, uint32_t color = 0x000000FF) {
    VPdfTextRun run;
    run.text = text;
    run.x = x;
    run.y = y;
    run.fontSize = 14;
    run.color = color;
    ASSERT_TRUE(page->AddTextRun(run));
}

// Two pages with every kind of item the writer knows.
void BuildRichDocument(VPdfFile& doc) {
    ASSERT_TRUE(doc.CreateNew("R\xC3\xA9sum\xC3\xA9 (draft)", "Writer Test"));
    ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
    ASSERT_EQ(doc.AddBlankPage(400, 300), 1);
    VPdfPage* p0 = doc.GetPage(0);
    AddRun(p0, "Hello (PDF) world\\", 72, 72);
    AddRun(p0, "Caf\xC3\xA9 na\xC3\xAFve \xC3\xA9l\xC3\xA8ve", 72, 120);
    AddRun(p0, "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", 72, 160);
    AddRun(p0, "Faded words", 72, 200, 0xFF000080);
    AddRun(p0, "Hidden words", 72, 240, 0x00000000);
    AddRun(p0, "", 72, 280);
    VPdfPath path;
    path.fill = true;
    ASSERT_TRUE(path.MoveTo(50, 400));
    ASSERT_TRUE(path.LineTo(200, 400));
    ASSERT_TRUE(path.CurveTo(220, 420, 220, 460, 200, 480));
    ASSERT_TRUE(path.Close());
    ASSERT_TRUE(path.AddRect(300, 400, 100, 50));
    ASSERT_TRUE(p0->AddPath(path));
    VPdfImage image;
    image.x = 300;
    image.y = 500;
    image.width = 64;
    image.height = 32;
    image.pixelWidth = 4;
    image.pixelHeight = 2;
    const uint8_t px[] = {255, 0, 0, 255, 0,   255, 0, 128, 0,   0, 255, 0, 9,  9, 9,
                          255, 1, 2, 3,   255, 4,   5, 6,   255, 7, 8,   9, 255};  // one pixel short: white
    image.pixels = VByteBuffer::FromBytes(px, sizeof(px));
    ASSERT_TRUE(p0->AddImage(image));
    VPdfLink uri;
    uri.x = 72;
    uri.y = 72;
    uri.width = 100;
    uri.height = 14;
    uri.uri = "https://example.org/a(b)";
    ASSERT_TRUE(p0->AddLink(uri));
    VPdfLink internal;
    internal.destPageIndex = 1;
    internal.destY = 10;
    ASSERT_TRUE(p0->AddLink(internal));
    VPdfLink nowhere;
    nowhere.destPageIndex = 7;
    ASSERT_TRUE(p0->AddLink(nowhere));
    VPdfAnnotation note;
    note.type = kVPdfAnnotText;
    note.subtype = "";
    note.contents = "A note \xC3\xA9";
    ASSERT_TRUE(doc.AddAnnotation(0, note));
    VPdfAnnotation odd;
    odd.subtype = "Square /Popup";  // a name from a loaded file, written escaped
    ASSERT_TRUE(doc.AddAnnotation(1, odd));
    AddRun(doc.GetPage(1), "Second page", 20, 20);
    VPdfOutlineEntry first;
    first.title = "Start";
    ASSERT_TRUE(doc.AddOutlineEntry(first));
    VPdfOutlineEntry second;
    second.title = "\xE7\xAC\xAC\xE4\xBA\x8C\xE9\xA1\xB5";
    second.pageIndex = 9;
    ASSERT_TRUE(doc.AddOutlineEntry(second));
    VPdfOutlineEntry web;
    web.title = "Web";
    web.uri = "https://example.org/";
    ASSERT_TRUE(doc.AddOutlineEntry(web));
    VPdfFormField name;
    name.name = "name";
    name.value = "J\xC3\xB6rg";
    ASSERT_TRUE(doc.UpsertFormField(name));
    VPdfFormField evil;
    evil.name = "evil";
    evil.fieldType = "Tx /AA << /K << /S /JavaScript /JS (app.alert(1)) >> >>";
    evil.pageIndex = 5;
    ASSERT_TRUE(doc.UpsertFormField(evil));
    VPdfFormField box;
    box.name = "agree";
    box.fieldType = "Btn";
    box.value = "Yes";
    box.pageIndex = 1;
    box.readOnly = true;
    box.width = 0;
    ASSERT_TRUE(doc.UpsertFormField(box));
}

TEST(PdfWriter, RichDocumentPassesQpdfAndReadsBackInPoppler) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("pdfinfo");
    VPdfFile doc;
    BuildRichDocument(doc);
    const VByteBuffer bytes = doc.Serialize();
    ASSERT_FALSE(bytes.IsEmpty());
    Saved saved;
    Save(bytes, saved);
    ExpectQpdfClean(saved.path);

    const std::string info = OutText(vtest::RunTool({"pdfinfo", "-f", "1", "-l", "2", saved.path}));
    EXPECT_EQ(InfoField(info, "Pages"), "2");
    EXPECT_EQ(InfoField(info, "Page    1 size"), "595 x 842 pts (A4)");
    EXPECT_EQ(InfoField(info, "Page    2 size"), "400 x 300 pts");
    EXPECT_EQ(InfoField(info, "Title"), "R\xC3\xA9sum\xC3\xA9 (draft)");
    EXPECT_EQ(InfoField(info, "Form"), "AcroForm");

    const std::string page1 = PdfToText(saved.path, 1);
    EXPECT_NE(page1.find("Hello (PDF) world\\"), std::string::npos) << page1;
    EXPECT_NE(page1.find("Caf\xC3\xA9 na\xC3\xAFve \xC3\xA9l\xC3\xA8ve"), std::string::npos) << page1;
    EXPECT_NE(page1.find("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"), std::string::npos) << page1;
    EXPECT_NE(page1.find("Faded words"), std::string::npos) << page1;
    EXPECT_NE(page1.find("Hidden words"), std::string::npos) << page1;  // invisible, still text
    EXPECT_NE(PdfToText(saved.path, 2).find("Second page"), std::string::npos);

    const std::string text = Str(bytes);
    EXPECT_NE(text.find("/Subtype /Square#20#2FPopup"), std::string::npos);
    EXPECT_EQ(text.find("JavaScript"), std::string::npos);
    EXPECT_NE(text.find("/FT /Btn /T (agree) /V /Yes /Ff 1"), std::string::npos)
        << "a button's state is a name";
    VPdfFile back;
    ASSERT_TRUE(back.LoadFromBuffer(bytes, ""));
    bool found = false;
    for (int32_t i = 0; i < back.formFields.Count(); ++i) {
        if (back.formFields.At(i)->name == "agree") {
            found = true;
            EXPECT_STREQ(back.formFields.At(i)->value.Data(), "Yes");
        }
    }
    EXPECT_TRUE(found);
    EXPECT_NE(text.find("/ExtGState << /GA128 << /Type /ExtGState /ca 0.502 >> >>"), std::string::npos);
    EXPECT_NE(text.find("/Encoding /UniGB-UTF16-H"), std::string::npos);
    EXPECT_NE(text.find("/Subtype /CIDFontType0"), std::string::npos);
    EXPECT_NE(text.find("/BaseFont /Helvetica /Encoding /WinAnsiEncoding"), std::string::npos);
    EXPECT_NE(text.find("/SMask "), std::string::npos);

    // The content stream, the soft mask and the image as qpdf decodes them.
    const std::string qdf = OutText(vtest::RunTool(
        {"qpdf", "--qdf", "--object-streams=disable", "--decode-level=generalized", saved.path, "-"}));
    EXPECT_NE(qdf.find("3 Tr 0.000 0.000 0.000 rg"), std::string::npos);
    EXPECT_NE(qdf.find("q /GA128 gs\nBT 1.000 0.000 0.000 rg"), std::string::npos);
    EXPECT_NE(qdf.find("/F1 14.00 Tf (Faded words) Tj"), std::string::npos);
    // 你好世界 in the installed CJK face's subset (else /F2's UTF-16 units).
    EXPECT_NE(qdf.find(VPathExists(kInstalledFace) ? "/FE1 14.00 Tf <" : "<4f60597d4e16754c> Tj"),
              std::string::npos);
    EXPECT_NE(text.find("/Dest [ 13 0 R /XYZ 0 290.0 null ]"), std::string::npos);
    EXPECT_NE(qdf.find("/URI (https://example.org/a\\(b\\))"), std::string::npos);

    const std::string images = OutText(vtest::RunTool({"pdfimages", "-list", saved.path}));
    EXPECT_NE(images.find("smask"), std::string::npos) << images;
}

// Each character goes to a font that can show it: WinAnsi letters to /F1, CJK, Greek and Cyrillic
// to an embedded subset of an installed face (/F2 without one), the mathematical signs only
// Symbol has to /F3, ligatures as their letters; a run may switch fonts midway. A character the
// standard fonts lack (the rupee sign, an emoji, the double brackets at U+27EA) reads back as
// itself from the installed face's subset; without the faces, /F2's map keeps what it can and
// the rest (beyond U+FFFF, or in a block whose units pdftotext would read as two codes) is
// U+FFFD. The private-use pieces of tall brackets (as TeX's maths fonts name them) are Symbol's
// own glyphs and read back as themselves. Our own loader reads the signs back as they were.
TEST(PdfWriter, TextGoesToAFontThatHasItsCharacters) {
    VTEST_REQUIRE_TOOL("pdftotext");
    const bool faces = VPathExists(kInstalledFace);
    struct Case {
        const char* text;
        const char* read;  // as pdftotext reads it back
    };
    const Case cases[] = {
        {"Caf\xC3\xA9 in \xC3\x98rsund, na\xC3\xAFve Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC 5 \xE2\x80\x94 \xC5\x93uvre",
         "Caf\xC3\xA9 in \xC3\x98rsund, na\xC3\xAFve Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC 5 \xE2\x80\x94 \xC5\x93uvre"},
        {"con\xEF\xAC\x82icts \xEF\xAC\x81nal \xEF\xAC\x80 \xEF\xAC\x83 \xEF\xAC\x84 \xEF\xAC\x86",
         "conflicts final ff ffi ffl st"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE4\xB8\xAD\xE6\x96\x87 \xCE\xB1\xCE\xB2 \xD0\xB6",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE4\xB8\xAD\xE6\x96\x87 \xCE\xB1\xCE\xB2 \xD0\xB6"},
        {"rupee \xE2\x82\xB9 face \xF0\x9F\x98\x80 end \x7F \xC2\x91",
         faces ? "rupee \xE2\x82\xB9 face \xF0\x9F\x98\x80 end \x7F \xC2\x91"
               : "rupee \xE2\x82\xB9 face \xEF\xBF\xBD end \x7F \xC2\x91"},
        // ⟨name⟩ −x a∗y ∆x ϑ≅ς (f) ⊗ ⟪ ⟫: the double brackets are in none of the fonts
        {"\xE2\x9F\xA8name\xE2\x9F\xA9 \xE2\x88\x92x a\xE2\x88\x97y \xE2\x88\x86x "
         "\xCF\x91\xE2\x89\x85\xCF\x82 (f) "
         "\xE2\x8A\x97 \xE2\x9F\xAA \xE2\x9F\xAB",
         faces ? "\xE2\x9F\xA8name\xE2\x9F\xA9 \xE2\x88\x92x a\xE2\x88\x97y \xE2\x88\x86x "
                 "\xCF\x91\xE2\x89\x85\xCF\x82 (f) "
                 "\xE2\x8A\x97 \xE2\x9F\xAA \xE2\x9F\xAB"
               : "\xE2\x9F\xA8name\xE2\x9F\xA9 \xE2\x88\x92x a\xE2\x88\x97y \xE2\x88\x86x "
                 "\xCF\x91\xE2\x89\x85\xCF\x82 (f) "
                 "\xE2\x8A\x97 \xEF\xBF\xBD \xEF\xBF\xBD"},
        // the top and bottom of a tall left parenthesis, then of a right one
        {"\xEF\xA3\xAB\xEF\xA3\xAD\xEF\xA3\xB6\xEF\xA3\xB8",
         "\xEF\xA3\xAB\xEF\xA3\xAD\xEF\xA3\xB6\xEF\xA3\xB8"},
    };
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("Fonts", "Writer Test"));
    ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        AddRun(doc.GetPage(0), cases[i].text, 72, 72 + 40 * float(i));
    const VByteBuffer bytes = doc.Serialize();
    ASSERT_FALSE(bytes.IsEmpty());
    Saved saved;
    Save(bytes, saved);
    std::istringstream lines(PdfToText(saved.path, 1));
    std::vector<std::string> read;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != "\f") read.push_back(line);
    ASSERT_EQ(read.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], cases[i].read) << i;
    VPdfFile back;
    ASSERT_TRUE(back.LoadFromBuffer(bytes, ""));
    std::string loaded;
    for (int32_t i = 0; i < back.GetPage(0)->textRuns.Count(); ++i)
        loaded += Str(back.GetPage(0)->textRuns.At(i)->text);
    EXPECT_NE(loaded.find(cases[4].read), std::string::npos) << loaded;

    // The first run is Latin only: one piece in /F1, no switch to /F2 before its end.
    const std::string qdf = OutText(vtest::RunTool(
        {"qpdf", "--qdf", "--object-streams=disable", "--decode-level=generalized", saved.path, "-"}));
    const size_t first = qdf.find("/F1 14.00 Tf");  // the first run's piece
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(qdf.substr(first, qdf.find("ET", first) - first).find("/F2"), std::string::npos);
}

// A converter's pages (embedAllText) show every character from embedded subsets, Latin and the
// ligatures' letters included, in the Helvetica-metric face first: pdffonts lists only embedded
// fonts for a page whose characters the installed faces all have, and a page is given a
// standard font only for what no face has (a plane-16 private-use character: /F2, U+FFFD).
// The text reads back line for line.
TEST(PdfWriter, ConvertedPagesEmbedEveryFontTheyShow) {
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("pdffonts");
    VTEST_REQUIRE_TOOL("qpdf");
    constexpr const char* kLatinFace = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
    if (!VPathExists(kLatinFace) || !VPathExists(kInstalledFace))
        GTEST_SKIP() << "fonts-liberation2 and fonts-dejavu-core are needed";
    const char* const covered[] = {
        "Plain ASCII (with parentheses) \\ back",
        "Caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC 5 \xE2\x80\x94 \xC5\x93uvre",
        "\xEF\xAC\x81nal \xCE\x91\xCE\xBB\xCF\x86\xCE\xAC \xD0\x96 \xE2\x88\x91 \xE4\xB8\xAD\xE6\x96\x87",
    };
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("Converted", "Writer Test"));
    doc.embedAllText = true;
    ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
    ASSERT_EQ(doc.AddBlankPage(595, 842), 1);
    for (size_t i = 0; i < std::size(covered); ++i)
        AddRun(doc.GetPage(0), covered[i], 72, 72 + 40 * float(i));
    AddRun(doc.GetPage(1), "x \xF4\x8F\xBF\xBD y", 72, 72);
    const VByteBuffer bytes = doc.Serialize();
    ASSERT_FALSE(bytes.IsEmpty());
    Saved saved;
    Save(bytes, saved);
    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", saved.path});
    EXPECT_EQ(check.exitCode, 0) << OutText(check);

    std::istringstream lines(PdfToText(saved.path, 1));
    std::vector<std::string> read;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != "\f") read.push_back(line);
    ASSERT_EQ(read.size(), std::size(covered));
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i], i == 2 ? "fi" + std::string(covered[i] + 3) : covered[i])
            << i;  // the ligature's letters
    EXPECT_NE(PdfToText(saved.path, 2).find("x\xEF\xBF\xBD"), std::string::npos) << PdfToText(saved.path, 2);

    const auto fontsOf = [&](int page) {
        const std::string n = std::to_string(page);
        return OutText(vtest::RunTool({"pdffonts", "-f", n, "-l", n, saved.path}));
    };
    const std::string first = fontsOf(1);
    EXPECT_EQ(first.find("Helvetica"), std::string::npos) << first;
    EXPECT_NE(first.find("+LiberationSans "), std::string::npos) << first;
    std::istringstream rows(first);
    int fonts = 0;
    for (std::string row; std::getline(rows, row);) {
        if (row.find("CID TrueType") == std::string::npos) continue;
        ++fonts;
        EXPECT_NE(row.find("Identity-H       yes yes yes"), std::string::npos) << row;
    }
    EXPECT_EQ(fonts, 2) << first;  // Liberation Sans for everything but the Chinese, which is WenQuanYi's
    const std::string second = fontsOf(2);
    EXPECT_NE(second.find("STSong-Light"), std::string::npos) << second;
    EXPECT_EQ(second.find("Helvetica"), std::string::npos) << second;
    EXPECT_EQ(second.find("Symbol"), std::string::npos) << second;
}

// A run keeps its width even where the writer's letters are far wider or narrower than the
// source's (a one-em stand-in for a maths bracket, a fixed-pitch "fit"): its neighbours neither
// overlap it nor stand a space away, so a line reads back as the same words.
TEST(PdfWriter, RunsKeepTheirWidthBesideNarrowAndWideLetters) {
    VTEST_REQUIRE_TOOL("pdftotext");
    struct Piece {
        const char* text;
        float x, width;
    };
    const std::vector<std::vector<Piece>> lines = {
        {{"{", 72, 5},
         {"\xE2\x9F\xAA", 77, 3.9f},
         {"name", 80.9f, 20},
         {"\xE2\x9F\xAB", 100.9f, 3.9f},
         {"}", 104.8f, 5}},
        {{"fit", 72, 15.75f}, {",", 87.75f, 2.8f}, {"then", 93.3f, 19}},
    };
    // The double brackets are in the installed face (U+FFFD without it).
    const char* const expected[] = {VPathExists(kInstalledFace) ? "{\xE2\x9F\xAAname\xE2\x9F\xAB}"
                                                                : "{\xEF\xBF\xBDname\xEF\xBF\xBD}",
                                    "fit, then"};
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("Widths", "Writer Test"));
    ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        for (const Piece& piece : lines[i]) {
            VPdfTextRun run;
            run.text = piece.text;
            run.x = piece.x;
            run.y = 72 + 40 * float(i);
            run.width = piece.width;
            run.fontSize = 10;
            ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
        }
    }
    Saved saved;
    Save(doc.Serialize(), saved);
    std::istringstream text(PdfToText(saved.path, 1));
    std::vector<std::string> read;
    for (std::string line; std::getline(text, line);)
        if (!line.empty() && line != "\f") read.push_back(line);
    ASSERT_EQ(read.size(), lines.size());
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], expected[i]) << i;
}

// Runs that touch (a maths letter and its subscript, placed where a TeX formula had them) still
// touch once written: a reader that takes the smallest gap between one-letter words as the
// line's letter spacing would read a gap left by rounding as a space ("b 2"). Every run ends
// within a hundredth of a point past its width, never short of it.
TEST(PdfWriter, TouchingRunsStayTouching) {
    VTEST_REQUIRE_TOOL("pdftotext");
    struct Piece {
        const char* text;
        float x, width;
        bool sub;
    };
    const Piece pieces[] = {
        {"a", 316.734f, 5.26623f, false},
        {"2", 322.0f, 3.971579f, true},
        {"=", 329.237f, 7.74891f, false},
        {"b", 339.753f, 4.275948f, false},
        {"2", 344.029f, 3.971579f, true},
        {"+", 350.712f, 7.74891f, false},
        {"c", 360.674f, 4.311813f, false},
        {"2", 364.986f, 3.971579f, true},
        {"\xE2\x88\x92", 371.669f, 7.74891f, false},
        {"d", 381.632f, 5.185533f, false},
        {"2", 386.817f, 3.971579f, true},
        {"+", 393.5f, 7.74891f, false},
        {"e", 403.463f, 4.638587f, false},
        {"2", 408.102f, 3.971579f, true},
    };
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("Touching", "Writer Test"));
    ASSERT_EQ(doc.AddBlankPage(612, 792), 0);
    for (const Piece& piece : pieces) {
        VPdfTextRun run;
        run.text = piece.text;
        run.x = piece.x;
        run.y = piece.sub ? 421.07f : 417.03f;
        run.width = piece.width;
        run.fontSize = piece.sub ? 6.9738f : 9.9626f;
        ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    }
    Saved saved;
    Save(doc.Serialize(), saved);
    std::string text = PdfToText(saved.path, 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
    EXPECT_EQ(text, "a2 = b2 + c2 \xE2\x88\x92 d2 + e2");

    const std::string boxes = OutText(vtest::RunTool({"pdftotext", "-bbox", saved.path, "-"}));
    size_t at = 0;
    for (const Piece& piece : pieces) {
        at = boxes.find("<word xMin=", at);
        ASSERT_NE(at, std::string::npos) << boxes;
        const size_t xMax = boxes.find("xMax=\"", at);
        ASSERT_NE(xMax, std::string::npos);
        const double end = std::stod(boxes.substr(xMax + 6));
        EXPECT_GE(end, double(piece.x + piece.width) - 0.0005) << piece.text;
        EXPECT_LE(end, double(piece.x + piece.width) + 0.01) << piece.text;
        at = xMax;
    }
}

// A run in a typewriter face keeps the face's pitch: its letters share one pitch each, its spaces
// the rest of the width, so one-letter words stay words ("a b c", not "abc").
TEST(PdfWriter, FixedPitchRunsKeepTheirPitch) {
    VTEST_REQUIRE_TOOL("pdftotext");
    struct Line {
        const char* text;
        float width;
        const char* font;
    };
    const Line lines[] = {
        {"a b c d e f g h", 85.91f, "YPVIBW+CMTT10"},
        {"1 2 3 4 5 6 7 8 9", 97.36f, "YPVIBW+CMTT10"},
        {"x y z", 32.73f, "Courier"},
        {"x + y", 27.275f, "PEWFEW+Inconsolatazi4-Regular"},
    };
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("Pitch", "Writer Test"));
    ASSERT_EQ(doc.AddBlankPage(612, 792), 0);
    for (size_t i = 0; i < sizeof lines / sizeof lines[0]; ++i) {
        VPdfTextRun run;
        run.text = lines[i].text;
        run.x = 140.4f;
        run.y = 100 + 30 * float(i);
        run.width = lines[i].width;
        run.fontSize = 10.91f;
        run.fontName = lines[i].font;
        ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
    }
    Saved saved;
    Save(doc.Serialize(), saved);
    std::istringstream text(PdfToText(saved.path, 1));
    std::vector<std::string> read;
    for (std::string line; std::getline(text, line);)
        if (!line.empty() && line != "\f") read.push_back(line);
    for (const char* line : {"a b c d e f g h", "1 2 3 4 5 6 7 8 9", "x y z", "x + y"})
        EXPECT_NE(std::find(read.begin(), read.end(), line), read.end()) << line;
}

// A run far wider than its letters (two columns of an alignment joined by a space) widens its
// space: the word after it ends where the run ends, instead of running into the word before.
// The same where the text is shown from embedded subsets (a converter's pages), whose two-byte
// spaces word spacing does not move: the words are placed apart instead.
TEST(PdfWriter, RunsWithAWideGapWidenTheirSpaces) {
    VTEST_REQUIRE_TOOL("pdftotext");
    for (const bool embedAll : {false, true}) {
        SCOPED_TRACE(embedAll ? "embedded" : "standard");
        VPdfFile doc;
        ASSERT_TRUE(doc.CreateNew("Gaps", "Writer Test"));
        doc.embedAllText = embedAll;
        ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
        VPdfTextRun run;
        run.text = "y  X \xC3\xA9";
        run.x = 100;
        run.y = 72;
        run.width = 150;
        run.fontSize = 10;
        ASSERT_TRUE(doc.GetPage(0)->AddTextRun(run));
        Saved saved;
        Save(doc.Serialize(), saved);
        const std::string boxes = OutText(vtest::RunTool({"pdftotext", "-bbox", saved.path, "-"}));
        // Each space takes a third of the extra width (150 - 25.57 points of Helvetica's letters):
        // X ends at 100 + 17.23 + 2 * 41.48, the last word at the run's end.
        const std::pair<const char*, double> words[] = {{">X</word>", 200.2}, {">\xC3\xA9</word>", 250}};
        for (const auto& [word, right] : words) {
            const size_t at = boxes.find(word);
            ASSERT_NE(at, std::string::npos) << boxes;
            const size_t xMax = boxes.rfind("xMax=\"", at);
            ASSERT_NE(xMax, std::string::npos);
            EXPECT_NEAR(std::stod(boxes.substr(xMax + 6)), right, 1.0) << word << boxes;
        }
    }
}

TEST(PdfWriter, EmptyDocumentIsOneBlankA4Page) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdfinfo");
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew(nullptr, nullptr));
    const VByteBuffer bytes = doc.Serialize();
    ASSERT_FALSE(bytes.IsEmpty());
    const std::string text = Str(bytes);
    EXPECT_EQ(text.rfind("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", 0), 0u);
    EXPECT_NE(text.find("/Kids [ 7 0 R ] /Count 1"), std::string::npos);
    EXPECT_EQ(text.find("/Outlines"), std::string::npos);
    Saved saved;
    Save(bytes, saved);
    ExpectQpdfClean(saved.path);
    const std::string info = OutText(vtest::RunTool({"pdfinfo", saved.path}));
    EXPECT_EQ(InfoField(info, "Pages"), "1");
    EXPECT_EQ(InfoField(info, "Page size"), "595 x 842 pts (A4)");
    EXPECT_EQ(doc.PageCount(), 0);  // the blank page is the writer's own
}

TEST(PdfWriter, UnencryptedOutputIsDeterministic) {
    VPdfFile doc;
    BuildRichDocument(doc);
    const VByteBuffer a = doc.Serialize();
    const VByteBuffer b = doc.Serialize();
    ASSERT_FALSE(a.IsEmpty());
    EXPECT_TRUE(a == b);
}

TEST(PdfWriter, CrossReferenceLinesAndStartxref) {
    VPdfFile doc;
    BuildRichDocument(doc);
    const std::string text = Str(doc.Serialize());
    const size_t startxref = text.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    const size_t xref = std::stoul(text.substr(startxref + 10));
    ASSERT_EQ(text.compare(xref, 5, "xref\n"), 0);
    const size_t sizeAt = text.find("/Size ", xref);
    const int size = std::stoi(text.substr(sizeAt + 6));
    const size_t firstLine = text.find('\n', xref + 5) + 1;
    for (int i = 0; i < size; ++i) {
        const std::string line = text.substr(firstLine + 20 * size_t(i), 20);
        if (i == 0) {
            EXPECT_EQ(line, "0000000000 65535 f \n");
            continue;
        }
        const size_t offset = std::stoul(line.substr(0, 10));
        EXPECT_EQ(line.substr(10), " 00000 n \n");
        EXPECT_EQ(text.compare(offset, std::to_string(i).size() + 7, std::to_string(i) + " 0 obj\n"), 0) << i;
    }
    EXPECT_EQ(text.compare(firstLine + 20 * size_t(size), 7, "trailer"), 0);
}

// Passed-through JPEG bytes: the colour space follows the frame's component count; Adobe CMYK
// gets the inverted decode array; bytes that are no JPEG fall back to the pixels.
TEST(PdfWriter, JpegColourSpaceFromComponentCount) {
    auto jpeg = [](int components, bool adobe) {
        std::string b("\xFF\xD8", 2);
        if (adobe)
            b += std::string("\xFF\xEE\x00\x0E"
                             "Adobe\x00\x64\x00\x00\x00\x00\x02",
                             16);
        b += std::string("\xFF\xC0\x00", 3);
        b += char(8 + 3 * components);
        b += std::string("\x08\x00\x03\x00\x05", 5);  // 8 bits, 3 rows, 5 columns
        b += char(components);
        for (int c = 0; c < components; ++c) b += std::string{char(c + 1), '\x11', '\x00'};
        b += std::string("\xFF\xD9", 2);
        return b;
    };
    struct Case {
        std::string bytes;
        const char* expected;
    } cases[] = {
        {jpeg(1, false), "/Width 5 /Height 3 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode"},
        {jpeg(3, false), "/Width 5 /Height 3 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode"},
        {jpeg(4, false), "/ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode"},
        {jpeg(4, true),
         "/ColorSpace /DeviceCMYK /BitsPerComponent 8 /Decode [ 1 0 1 0 1 0 1 0 ] /Filter /DCTDecode"},
        {jpeg(2, false),
         "/Width 2 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode"},
        {std::string("\xFF\xD8\xFF", 3),
         "/Width 2 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode"},
    };
    for (const Case& c : cases) {
        VPdfFile doc;
        ASSERT_TRUE(doc.CreateNew("j", nullptr));
        ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
        VPdfImage image;
        image.width = image.height = 10;
        image.pixelWidth = 2;
        image.pixelHeight = 1;
        image.jpeg = VByteBuffer::FromBytes(c.bytes.data(), uint32_t(c.bytes.size()));
        ASSERT_TRUE(doc.GetPage(0)->AddImage(image));
        const std::string text = Str(doc.Serialize());
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.expected;
    }
}

TEST(PdfWriter, ImagePixelLimit) {
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("big", nullptr));
    ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
    VPdfImage image;
    image.width = image.height = 10;
    image.pixelWidth = 8193;
    image.pixelHeight = 8192;  // one row past 8192 x 8192
    ASSERT_TRUE(doc.GetPage(0)->AddImage(image));
    EXPECT_TRUE(doc.Serialize().IsEmpty());
}

// The trailer's first /ID element.
std::string FirstId(const std::string& file) {
    const size_t at = file.rfind("/ID [ <");
    return at == std::string::npos ? std::string() : file.substr(at + 6, 34);
}

// Encrypted saves: qpdf opens them with either password and finds nothing to warn about, poppler
// reads the text back, and every save draws its own identifier.
TEST(PdfWriter, EncryptedSavesOpenWithBothPasswords) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdftotext");
    struct Case {
        int32_t bits;
        int32_t revision;
        const char* dictionary;
        const char* header;
    } cases[] = {
        {128, 6, "/Filter /Standard /V 2 /R 3 /Length 128 /P -4 ", "%PDF-1.7"},
        {40, 6, "/Filter /Standard /V 2 /R 2 /Length 40 /P -4 ", "%PDF-1.7"},
        {256, 6, "/Filter /Standard /V 5 /R 6 /Length 256 /P -4 ", "%PDF-2.0"},
        {256, 5, "/Filter /Standard /V 5 /R 5 /Length 256 /P -4 ", "%PDF-2.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictionary);
        VPdfFile doc;
        BuildRichDocument(doc);
        EXPECT_EQ(doc.SetEncryption("user pw", "owner pw", -4, c.bits, c.revision), c.revision);
        const VByteBuffer first = doc.Serialize();
        ASSERT_FALSE(first.IsEmpty());
        const std::string text = Str(first);
        EXPECT_EQ(text.rfind(c.header, 0), 0u);
        EXPECT_NE(text.find(c.dictionary), std::string::npos);
        // Every string is a hex token, even pure ASCII ones.
        EXPECT_EQ(text.find("/Title ("), std::string::npos);
        EXPECT_EQ(text.find("(Orvane PDF)"), std::string::npos);
        Saved saved;
        Save(first, saved);
        ExpectQpdfClean(saved.path, {"--password=user pw"});
        ExpectQpdfClean(saved.path, {"--password=owner pw"});
        // What qpdf reports of the encryption: the revision, /P -4 (everything allowed), which
        // password opened the file, and AES-256 for the 256-bit saves.
        const std::string shown =
            OutText(vtest::RunTool({"qpdf", "--password=owner pw", "--show-encryption", saved.path}));
        const std::string revision =
            std::string(c.dictionary).substr(std::string(c.dictionary).find("/R ") + 3, 1);
        EXPECT_EQ(shown.rfind("R = " + revision + "\nP = -4\n", 0), 0u) << shown;
        // RC4 revisions keep the user password recoverable from the owner password; AES-256 does not.
        if (c.bits != 256) {
            EXPECT_NE(shown.find("User password = user pw\n"), std::string::npos) << shown;
        }
        EXPECT_NE(shown.find("Supplied password is owner password"), std::string::npos) << shown;
        EXPECT_NE(shown.find("print high resolution: allowed"), std::string::npos) << shown;
        EXPECT_NE(shown.find("modify anything: allowed"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("file encryption method: AESv3") != std::string::npos, c.bits == 256) << shown;
        const std::string asUser =
            OutText(vtest::RunTool({"qpdf", "--password=user pw", "--show-encryption", saved.path}));
        EXPECT_NE(asUser.find("Supplied password is user password"), std::string::npos) << asUser;
        const vtest::ToolResult wrong = vtest::RunTool({"qpdf", "--password=nope", "--check", saved.path});
        EXPECT_NE(wrong.exitCode, 0);
        const std::string page1 = OutText(vtest::RunTool(
            {"pdftotext", "-upw", "user pw", "-enc", "UTF-8", "-f", "1", "-l", "1", saved.path, "-"}));
        EXPECT_NE(page1.find("Hello (PDF) world\\"), std::string::npos) << page1;
        EXPECT_NE(page1.find("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"), std::string::npos) << page1;

        const std::string second = Str(doc.Serialize());
        EXPECT_EQ(FirstId(text).size(), 34u);
        EXPECT_NE(FirstId(text), FirstId(second));
    }
    // Clearing the settings gives the plain, deterministic file again.
    VPdfFile doc;
    BuildRichDocument(doc);
    const VByteBuffer plain = doc.Serialize();
    doc.SetEncryption("a", nullptr, -4, 128, 6);
    doc.ClearEncryption();
    EXPECT_TRUE(doc.encryption.userPassword.IsEmpty());
    EXPECT_TRUE(doc.Serialize() == plain);
}

}  // namespace

namespace {

// Literal strings keep raw line ends: a reader turns CR, LF and CR LF inside a literal string into
// LF, so the writer escapes them and every kind reads back as it was.
TEST(PdfWriter, LineEndsInStringsReadBackUnchanged) {
    EXPECT_EQ(Str(VPdfWriteTextString("a\r\nb\rc\nd", nullptr, 0)), "(a\\r\\nb\\rc\\nd)");
    const char* const kTitle = "one\r\ntwo\rthree\nfour";
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew(kTitle, "x\ry"));
    ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
    VPdfOutlineEntry entry;
    entry.title = "head\r\nline";
    ASSERT_TRUE(doc.AddOutlineEntry(entry));
    VPdfAnnotation note;
    note.type = kVPdfAnnotText;
    note.contents = "first\rsecond\r\nthird";
    ASSERT_TRUE(doc.AddAnnotation(0, note));
    const VByteBuffer bytes = doc.Serialize();
    // qpdf reads the strings as a conforming reader does and writes them back escaped.
    if (vtest::HaveTool("qpdf")) {
        Saved saved;
        Save(bytes, saved);
        const std::string info = OutText(vtest::RunTool({"qpdf", "--show-object=3", saved.path}));
        EXPECT_NE(info.find("/Title (one\\r\\ntwo\\rthree\\nfour)"), std::string::npos) << info;
        EXPECT_NE(info.find("/Author (x\\ry)"), std::string::npos) << info;
    }
    VPdfFile back;
    ASSERT_TRUE(back.LoadFromBuffer(bytes.Data(), int32_t(bytes.Size()), ""));
    EXPECT_EQ(Str(back.info.title), kTitle);
    EXPECT_EQ(Str(back.info.author), "x\ry");
    ASSERT_EQ(back.outline.Count(), 1);
    EXPECT_EQ(Str(back.GetOutlineEntry(0)->title), "head\r\nline");
    ASSERT_EQ(back.GetPage(0)->annotations.Count(), 1);
    EXPECT_EQ(Str(back.GetPage(0)->annotations.At(0)->contents), "first\rsecond\r\nthird");
}

// The RGB of the pixel at (x, y) of a binary PPM (P6, 8 bits).
std::vector<int> Pixel(const vtest::Bytes& ppm, int x, int y) {
    int width = 0, height = 0, max = 0, used = 0;
    const std::string head(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 64));
    if (sscanf(head.c_str(), "P6 %d %d %d%n", &width, &height, &max, &used) != 3) return {};
    const size_t at = size_t(used + 1) + 3 * (size_t(y) * size_t(width) + size_t(x));
    if (at + 3 > ppm.size()) return {};
    return {ppm[at], ppm[at + 1], ppm[at + 2]};
}

// Translucent paths (fill and stroke) and images paint at their alpha over white in poppler.
TEST(PdfWriter, PathAndImageAlphaSurviveTheSave) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("qpdf");
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("alpha", nullptr));
    ASSERT_EQ(doc.AddBlankPage(300, 100), 0);
    VPdfPage* page = doc.GetPage(0);
    VPdfPath fill;
    fill.fill = true;
    fill.stroke = false;
    fill.fillColor = 0xFF000080;
    ASSERT_TRUE(fill.AddRect(0, 0, 100, 100));
    ASSERT_TRUE(page->AddPath(fill));
    VPdfPath stroke;
    stroke.stroke = true;
    stroke.strokeColor = 0x0000FF40;
    stroke.lineWidth = 40;
    ASSERT_TRUE(stroke.MoveTo(100, 50));
    ASSERT_TRUE(stroke.LineTo(200, 50));
    ASSERT_TRUE(page->AddPath(stroke));
    VPdfImage image;
    image.x = 200;
    image.y = 0;
    image.width = image.height = 100;
    image.pixelWidth = image.pixelHeight = 2;
    std::vector<uint8_t> px;
    for (int i = 0; i < 4; ++i) px.insert(px.end(), {0, 128, 0, 0xC0});
    image.pixels = VByteBuffer::FromBytes(px.data(), uint32_t(px.size()));
    ASSERT_TRUE(page->AddImage(image));
    Saved saved;
    Save(doc.Serialize(), saved);
    ExpectQpdfClean(saved.path);
    const vtest::ToolResult r = vtest::RunTool({"pdftoppm", "-r", "72", "-singlefile", saved.path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto near = [](const std::vector<int>& got, int red, int green, int blue) {
        return got.size() == 3 && std::abs(got[0] - red) <= 3 && std::abs(got[1] - green) <= 3 &&
               std::abs(got[2] - blue) <= 3;
    };
    const std::vector<int> left = Pixel(r.out, 50, 20), middle = Pixel(r.out, 150, 50),
                           right = Pixel(r.out, 250, 50);
    EXPECT_TRUE(near(left, 255, 127, 127)) << ::testing::PrintToString(left);      // red at 50 %
    EXPECT_TRUE(near(middle, 191, 191, 255)) << ::testing::PrintToString(middle);  // blue at 25 %
    EXPECT_TRUE(near(right, 64, 160, 64)) << ::testing::PrintToString(right);      // green at 75 %
}

}  // namespace
