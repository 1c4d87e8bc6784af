// A text or choice field's value set and saved as an update shows in other readers' drawing and
// text of the saved file: the update gives each widget a normal appearance of the value.
#include "Base/File/VFile.h"
#include "File/Document/VPdfFile/VPdfFieldAppearance.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using vtest::OutText;
using vtest::Str;

TEST(PdfFieldAppearance, DefaultAppearanceStringIsRead) {
    const struct {
        const char* da;
        const char* font;
        float size;
        const char* color;
    } cases[] = {
        {"0.18039 0.20392 0.21176 rg /F2 12 Tf", "F2", 12, "0.18039 0.20392 0.21176 rg"},
        {"/Helv 0 Tf 0 g", "Helv", 0, "0 g"},
        {"/Cour 9.5 Tf 0 0 0 1 k", "Cour", 9.5f, "0 0 0 1 k"},
        {"1 0 0 rg /TiRo 10 Tf 0 0 1 rg", "TiRo", 10, "0 0 1 rg"},
        {"/Helv Tf g", "Helv", 0, "0 g"},  // operands missing: what is set stays
        {"", "Helv", 0, "0 g"},
    };
    for (const auto& c : cases) {
        VPdfFieldLook look;
        VPdfReadDefaultAppearance(VString(c.da), look);
        EXPECT_EQ(Str(look.fontResource), c.font) << c.da;
        EXPECT_FLOAT_EQ(look.fontSize, c.size) << c.da;
        EXPECT_EQ(Str(look.colorOperator), c.color) << c.da;
    }
}

TEST(PdfFieldAppearance, ContentShowsTheValueAsTheFieldLaysItOut) {
    VPdfFieldLook look;
    look.width = 200;
    look.height = 20;
    look.fontSize = 10;
    // Helvetica: "Hi" is 0.722 + 0.222 em = 9.44 points at 10.
    const std::string left = Str(VPdfFieldAppearanceContent(look, VString("Hi (x)")));
    EXPECT_NE(left.find("(Hi \\(x\\)) Tj"), std::string::npos) << left;
    EXPECT_NE(left.find("2.00 "), std::string::npos) << left;
    look.quadding = 2;
    const std::string right = Str(VPdfFieldAppearanceContent(look, VString("Hi")));
    EXPECT_NE(right.find("188.56 "), std::string::npos) << right;
    look.quadding = 1;
    const std::string centred = Str(VPdfFieldAppearanceContent(look, VString("Hi")));
    EXPECT_NE(centred.find("95.28 "), std::string::npos) << centred;
    // Characters outside WinAnsiEncoding become '?', ligatures their letters; a password shows stars.
    look.quadding = 0;
    const std::string mixed =
        Str(VPdfFieldAppearanceContent(look, VString("\xC3\xA9\xE4\xB8\xAD\xEF\xAC\x81")));
    EXPECT_NE(mixed.find("(\xE9?fi) Tj"), std::string::npos) << mixed;
    look.flags = 1 << 13;
    const std::string password = Str(VPdfFieldAppearanceContent(look, VString("secret")));
    EXPECT_NE(password.find("(******) Tj"), std::string::npos) << password;
    EXPECT_EQ(password.find("secret"), std::string::npos);
    // Several lines of a multi-line field, one under the other.
    look.flags = 1 << 12;
    look.height = 60;
    const std::string lines = Str(VPdfFieldAppearanceContent(look, VString("one\r\ntwo\nthree")));
    EXPECT_NE(lines.find("(one) Tj"), std::string::npos);
    EXPECT_NE(lines.find("0.00 -11.50 Td (two) Tj"), std::string::npos) << lines;
    EXPECT_NE(lines.find("0.00 -11.50 Td (three) Tj"), std::string::npos) << lines;
    // A list box shows every option, the chosen one highlighted.
    VPdfFieldLook list;
    list.width = 100;
    list.height = 60;
    list.choice = true;
    list.options = "nine\nten\nelephant";
    const std::string listed = Str(VPdfFieldAppearanceContent(list, VString("ten")));
    EXPECT_NE(listed.find("(nine) Tj"), std::string::npos) << listed;
    EXPECT_NE(listed.find("(elephant) Tj"), std::string::npos) << listed;
    EXPECT_NE(listed.find("0.6 0.75 0.86 rg 1 30.40 98.00 13.80 re f"), std::string::npos) << listed;
}

TEST(PdfFieldAppearance, SavedValuesShowInOtherReaders) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("mutool");
    vtest::TempDir temp;
    // need-appearances.pdf asks readers to make every appearance themselves (/NeedAppearances):
    // poppler then draws a combo box of its own, which does not show this value.
    const struct {
        const char* name;
        bool askedForAppearances;
    } files[] = {
        {"appearances-1.pdf", false}, {"appearances-1-rotated.pdf", false}, {"need-appearances.pdf", true}};
    for (const auto& file : files) {
        const std::string name = file.name;
        vtest::Bytes bytes;
        if (!vtest::ReadFile(folder + "/" + name, bytes)) GTEST_SKIP() << name << " is missing";
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr)) << name;
        ASSERT_TRUE(doc.SetFieldValue("text", "Filled (42)")) << name;
        ASSERT_TRUE(doc.SetFieldValue("combodrop1", "beta")) << name;
        ASSERT_TRUE(doc.SetFieldValue("drop1", "twelve")) << name;
        const VByteBuffer saved = doc.SaveIncremental();
        ASSERT_GT(saved.Size(), bytes.size()) << name;
        const std::string update(reinterpret_cast<const char*>(saved.Data()) + bytes.size(),
                                 saved.Size() - bytes.size());
        // Every edited widget has its appearance: the form does not ask readers to make them.
        EXPECT_EQ(update.find("NeedAppearances"), std::string::npos) << name;
        const std::string path = temp.File(name);
        ASSERT_TRUE(vtest::WriteFile(path, saved.Data(), saved.Size()));
        const std::string pdftotext = OutText(vtest::RunTool({"pdftotext", "-q", path, "-"}));
        const std::string mutool =
            OutText(vtest::RunTool({"mutool", "draw", "-q", "-F", "txt", "-o", "-", path}));
        for (const std::string* text : {&pdftotext, &mutool}) {
            EXPECT_NE(text->find("Filled (42)"), std::string::npos) << name << "\n" << *text;
            EXPECT_NE(text->find("beta"), std::string::npos) << name << "\n" << *text;
            EXPECT_EQ(text->find("abc"), std::string::npos) << name << ": the old value still shows";
            if (!file.askedForAppearances || text == &mutool) {
                EXPECT_NE(text->find("twelve"), std::string::npos) << name << "\n" << *text;
            }
        }
        // Drawn without complaint: no font name the reader cannot find.
        if (!file.askedForAppearances) {
            const vtest::ToolResult drawn =
                vtest::RunTool({"pdftoppm", "-r", "20", "-png", path, temp.File("p")});
            EXPECT_EQ(drawn.exitCode, 0) << name;
            EXPECT_EQ(drawn.err.find("Unknown font"), std::string::npos) << name << "\n" << drawn.err;
        }
    }
}

// A value outside WinAnsiEncoding ("Ж€é中") is shown in embedded subsets of the installed faces
// (not '?'): pdftotext and mutool read it from the saved file, qpdf finds nothing to warn about,
// pdffonts lists the subsets as embedded, and the widget's box holds ink. Saved again with a
// second value, the update writes fresh subsets that still read back.
TEST(PdfFieldAppearance, ValuesOutsideWinAnsiEmbedTheirFont) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    for (const char* tool : {"pdftotext", "pdftoppm", "mutool", "qpdf", "pdffonts"}) VTEST_REQUIRE_TOOL(tool);
    if (!VPathExists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"))
        GTEST_SKIP() << "fonts-wqy-zenhei is needed";
    vtest::Bytes bytes;
    if (!vtest::ReadFile(folder + "/appearances-1.pdf", bytes))
        GTEST_SKIP() << "appearances-1.pdf is missing";
    vtest::TempDir temp;
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    const std::string values[] = {"\xD0\x96\xE2\x82\xAC\xC3\xA9\xE4\xB8\xAD",                // Ж€é中
                                  "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 \xE6\x96\x87"};  // Ωμέγα 文
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(doc.SetFieldValue("text", values[round].c_str()));
        const VByteBuffer saved = doc.SaveIncremental();
        ASSERT_FALSE(saved.IsEmpty());
        const std::string path = temp.File("saved" + std::to_string(round) + ".pdf");
        ASSERT_TRUE(vtest::WriteFile(path, saved.Data(), saved.Size()));
        const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", path});
        EXPECT_EQ(check.exitCode, 0) << OutText(check) << check.err;
        EXPECT_EQ(OutText(check).find("WARNING"), std::string::npos) << OutText(check);
        const std::string pdftotext =
            OutText(vtest::RunTool({"pdftotext", "-q", "-enc", "UTF-8", path, "-"}));
        const std::string mutool =
            OutText(vtest::RunTool({"mutool", "draw", "-q", "-F", "txt", "-o", "-", path}));
        // No '?' stands in for a character: the file's own text has as many as the saved one.
        const std::string source = folder + "/appearances-1.pdf";
        const std::string before[] = {
            OutText(vtest::RunTool({"pdftotext", "-q", "-enc", "UTF-8", source, "-"})),
            OutText(vtest::RunTool({"mutool", "draw", "-q", "-F", "txt", "-o", "-", source}))};
        for (const std::string* text : {&pdftotext, &mutool}) {
            const std::string& original = before[text == &mutool];
            EXPECT_EQ(std::count(text->begin(), text->end(), '?'),
                      std::count(original.begin(), original.end(), '?'))
                << round << "\n"
                << *text;
            EXPECT_NE(text->find(values[round]), std::string::npos) << round << "\n" << *text;
        }
        const std::string fonts = OutText(vtest::RunTool({"pdffonts", path}));
        EXPECT_NE(fonts.find("CID TrueType      Identity-H       yes yes yes"), std::string::npos) << fonts;
        // Ink in the field's box (123.5 689.9 260.8 704.7 on a 612 x 792 page, at 72 dpi): rows
        // 87..102 from the top, columns 123..261.
        const vtest::ToolResult drawn =
            vtest::RunTool({"pdftoppm", "-gray", "-r", "72", "-f", "1", "-l", "1", path});
        ASSERT_EQ(drawn.exitCode, 0);
        const std::string pgm(drawn.out.begin(), drawn.out.end());
        const size_t start = pgm.find("255\n") + 4;
        int dark = 0;
        for (int y = 87; y < 103; ++y)
            for (int x = 123; x < 261; ++x) dark += uint8_t(pgm[start + size_t(y) * 612 + size_t(x)]) < 128;
        EXPECT_GT(dark, 30) << round;
        vtest::Bytes reread;
        ASSERT_TRUE(vtest::ReadFile(path, reread));
        ASSERT_TRUE(doc.LoadFromBuffer(reread.data(), int32_t(reread.size()), nullptr));
    }
}

}  // namespace
