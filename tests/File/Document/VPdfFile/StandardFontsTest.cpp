// The standard 14 Latin fonts: which base font names stand for them, and text widths against
// reportlab's own metrics of the same fonts.
#include "File/Document/VPdfFile/VPdfStandardFonts.h"
#include "File/Document/VPdfFile/VPdfStandardWidthTables.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// Compares faces by name through kFontNames, so the order of that table does not matter. The cases
// cover a dropped subset prefix, styles after a comma or a hyphen, and near names such as
// HelveticaNeue, which must give -1 and not the face they resemble.
TEST(PdfStandardFonts, NamesAndTheirFaces) {
    const struct {
        const char* name;
        const char* face;  // nullptr: none
    } cases[] = {
        {"Helvetica", "Helvetica"},
        {"ABCDEF+Helvetica-Bold", "Helvetica-Bold"},
        {"Arial", "Helvetica"},
        {"ArialMT", "Helvetica"},
        {"Arial,BoldItalic", "Helvetica-BoldOblique"},
        {"Arial-ItalicMT", "Helvetica-Oblique"},
        {"Times-Roman", "Times-Roman"},
        {"TimesNewRomanPS-BoldMT", "Times-Bold"},
        {"TimesNewRoman,Italic", "Times-Italic"},
        {"Courier-BoldOblique", "Courier-BoldOblique"},
        {"CourierNewPSMT", "Courier"},
        {"HelveticaNeue", nullptr},
        {"Helvetica-Narrow", nullptr},
        {"Arial-Black", nullptr},
        {"Times", "Times-Roman"},
        {"CMR10", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const int32_t index = VPdfStandardFontIndex(VString(c.name));
        if (c.face == nullptr) {
            EXPECT_EQ(index, -1) << c.name;
        } else {
            // Stops the test here on -1, which would otherwise index before the start of
            // kFontNames.
            ASSERT_GE(index, 0) << c.name;
            EXPECT_STREQ(VPdfStandardWidths::kFontNames[index], c.face) << c.name;
        }
    }
}

// Widths of Latin text in every face, against reportlab's stringWidth; a character outside
// WinAnsiEncoding has no width of its own.
TEST(PdfStandardFonts, TextWidthsMatchReportlab) {
    // A skip also leaves out the fixed checks at the end, which need no Python.
    if (vtest::RunTool({"/usr/bin/python3", "-c", "import reportlab"}).exitCode != 0)
        GTEST_SKIP() << "python3-reportlab is not installed";
    // UTF-8 text whose accented letters, euro sign, dash and œ all lie in WinAnsiEncoding, so
    // every character has a width.
    const std::string samples[] = {"Station", "Caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC 12,50 \xE2\x80\x94 (ok)",
                                   "WAVY glyphs: fi ffl & @ % \xC3\x9F\xC3\x98\xC5\x93"};
    for (int32_t font = 0; font < VPdfStandardWidths::kFontCount; ++font) {
        for (const std::string& text : samples) {
            // Text and face go in as arguments, so quotes in them need no escaping; repr prints
            // the width unrounded.
            const vtest::ToolResult r =
                vtest::RunTool({"/usr/bin/python3", "-c",
                                "import sys; from reportlab.pdfbase.pdfmetrics import stringWidth; "
                                "print(repr(stringWidth(sys.argv[1], sys.argv[2], 11)))",
                                text, VPdfStandardWidths::kFontNames[font]});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const double reference = std::atof(std::string(r.out.begin(), r.out.end()).c_str());
            EXPECT_NEAR(VPdfStandardTextWidth(font, text.c_str(), 11, 0, 0, 100), reference, 0.001)
                << VPdfStandardWidths::kFontNames[font] << " " << text;
        }
    }
    // In thousandths of the size: 667 + 278 + 556 + 278 + 222 + 556 + 556 = 3113, times 11 / 1000
    // = 34.243.
    EXPECT_NEAR(VPdfStandardTextWidth(0, "Station", 11, 0, 0, 100), 34.243, 0.001);
    // A missing width is negative, so it cannot be taken for a character of width zero.
    EXPECT_LT(VPdfStandardCharWidth(0, 0x4E2D), 0);
    // -1 is the index an unknown font name gives.
    EXPECT_LT(VPdfStandardCharWidth(-1, 'a'), 0);
}

}  // namespace
