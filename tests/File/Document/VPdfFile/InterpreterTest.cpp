// Content-stream interpreter, fonts and text decoding: operator cases on hand-made content, and
// whole pages made by reportlab compared with mutool trace (runs, paths) and pdftotext (text).
#include "File/Document/VPdfFile/VPdfCMap.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFontTables.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfInterpreter.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfStandardFonts.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::string_literals;
using pdftest::kScripts;
using pdftest::NoSpace;
using pdftest::Text;

// Interprets content on a fresh page of height 792 without resources or fonts.
struct Interp {
    VPdfParser parser{reinterpret_cast<const uint8_t*>(""), 0};
    VPdfPage page;
    explicit Interp(const std::string& content, int32_t depth = 0) {
        page.height = 792;
        parser.InterpretContentStream(reinterpret_cast<const uint8_t*>(content.data()),
                                      int32_t(content.size()), nullptr, nullptr, 0, page, depth);
    }
};

bool LoadPdf(const std::string& path, VPdfFile& doc) {
    vtest::Bytes bytes;
    if (!vtest::ReadFile(path, bytes)) return false;
    return doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), "");
}

bool MakeFixtures(const vtest::TempDir& dir) {
    return vtest::RunTool({"/usr/bin/python3", kScripts + "make_content_fixtures.py", dir.Path()}).exitCode ==
           0;
}

bool HaveReportlab() { return vtest::RunTool({"/usr/bin/python3", "-c", "import reportlab"}).exitCode == 0; }

TEST(PdfInterpreter, PathThroughMatrixAndPaintFlags) {
    Interp r("1 0 0 1 72 720 cm 0 0 m 100 0 l S");
    ASSERT_EQ(r.page.paths.Count(), 1);
    const VPdfPath& p = r.page.paths[0];
    ASSERT_EQ(p.segments.Count(), 2);
    EXPECT_FLOAT_EQ(p.segments[0].a, 72);
    EXPECT_FLOAT_EQ(p.segments[0].b, 72);
    EXPECT_FLOAT_EQ(p.segments[1].a, 172);
    EXPECT_EQ(p.strokeColor, 0x000000FFu);
    EXPECT_TRUE(p.stroke);
    EXPECT_FALSE(p.fill);

    Interp widths(
        "0.1 w 0 0 m 1 1 l S 0 w 0 0 m 1 1 l S 1 0 0 rg 0 0 0 1 k 0 0 10 10 re b /P0 scn 0 0 5 5 re f");
    ASSERT_EQ(widths.page.paths.Count(), 3);  // the pattern fill is left out
    EXPECT_FLOAT_EQ(widths.page.paths[0].lineWidth, 0.75f);
    EXPECT_FLOAT_EQ(widths.page.paths[1].lineWidth, 0.75f);
    EXPECT_EQ(widths.page.paths[2].fillColor, 0x000000FFu);  // k 0 0 0 1 after rg
    EXPECT_EQ(widths.page.paths[2].segments.Count(), 2);     // re + close of "b"
    EXPECT_TRUE(widths.page.paths[2].stroke && widths.page.paths[2].fill);

    // Widths are kept in page space, like the points: a figure drawn at a tenth of its size has
    // lines a tenth as wide; a hairline under that scale keeps the thinnest width.
    Interp scaled("q 0.1 0 0 0.1 0 0 cm 7.5 w 0 0 m 100 0 l S 0 w 0 0 m 1 1 l S Q q 0 2 -2 0 0 0 cm 1 w 0 0 "
                  "m 1 1 l S Q");
    ASSERT_EQ(scaled.page.paths.Count(), 3);
    EXPECT_FLOAT_EQ(scaled.page.paths[0].lineWidth, 0.75f);
    EXPECT_FLOAT_EQ(scaled.page.paths[1].lineWidth, 0.25f);
    EXPECT_FLOAT_EQ(scaled.page.paths[2].lineWidth, 2.0f);

    Interp rgb("1 0 0 rg 0 0 m 1 1 l f");
    EXPECT_EQ(rgb.page.paths[0].fillColor, 0xFF0000FFu);
}

TEST(PdfInterpreter, SavedStatesAreBounded) {
    std::string content;
    for (int i = 1; i <= 17; ++i) content += std::to_string(i) + " w q ";
    for (int i = 0; i < 17; ++i) content += "Q 0 0 m 1 1 l S ";
    Interp r(content);
    ASSERT_EQ(r.page.paths.Count(), 17);
    EXPECT_FLOAT_EQ(r.page.paths[0].lineWidth, 16);  // the 17th q saved nothing
    EXPECT_FLOAT_EQ(r.page.paths[15].lineWidth, 1);
    EXPECT_FLOAT_EQ(r.page.paths[16].lineWidth, 1);  // nothing left to restore
}

TEST(PdfInterpreter, TextRunsAndSpacing) {
    Interp small("BT /F1 0.5 Tf 10 700 Td (Hi) Tj ET");
    ASSERT_EQ(small.page.textRuns.Count(), 1);
    EXPECT_FLOAT_EQ(small.page.textRuns[0].fontSize, 10);
    EXPECT_EQ(Text(small.page.textRuns[0].fontName), "F1");

    Interp lines("BT /F1 12 Tf 12 TL 0 700 Td (a) ' (b) ' ET");
    ASSERT_EQ(lines.page.textRuns.Count(), 2);
    EXPECT_NEAR(lines.page.textRuns[1].y - lines.page.textRuns[0].y, 12, 1e-3);

    Interp tj("BT /F1 10 Tf 0 700 Td [(one) -300 (two)] TJ ET");
    ASSERT_EQ(tj.page.textRuns.Count(), 1);
    EXPECT_EQ(Text(tj.page.textRuns[0].text), "one two");
    Interp tight("BT /F1 10 Tf 0 700 Td [(one) -100 (two)] TJ ET");
    EXPECT_EQ(Text(tight.page.textRuns[0].text), "onetwo");

    // TJ takes the array on top of the stack: the latest of several, none when a number came after
    // it, and the right one after the stack dropped its oldest operands; arrays one after another
    // keep no items of the one before; nested and unclosed arrays are read as any value is.
    struct ArrayCase {
        const char* operands;
        const char* shown;  // "" when no run
    };
    std::string many;
    for (int i = 0; i < 40; ++i) many += std::to_string(i) + " ";
    const std::string overflowLast = many + "[(last)] TJ";
    const std::string overflowFirst = "[(first)] " + many + "TJ";
    const ArrayCase arrays[] = {
        {"[(a) -300 (b)] [(c)] TJ", "c"},
        {"[(a)] 5 TJ", ""},
        {"[(long) (er) (array)] TJ [(x)] TJ", "longerarray|x"},
        {"[] TJ", ""},
        {"[(p) [(nested)] (q)] TJ", "pq"},
        {overflowLast.c_str(), "last"},
        {overflowFirst.c_str(), ""},
        {"[(open) -300 (end) TJ", ""},  // the unclosed array takes the operators in
    };
    for (const ArrayCase& c : arrays) {
        Interp r(std::string("BT /F1 10 Tf 0 700 Td ") + c.operands + " ET");
        std::string shown;
        for (int32_t i = 0; i < r.page.textRuns.Count(); ++i) shown += Text(r.page.textRuns[i].text) + "|";
        if (!shown.empty()) shown.pop_back();
        EXPECT_EQ(shown, c.shown) << c.operands;
    }

    Interp none("", 0);
    EXPECT_EQ(none.page.textRuns.Count(), 0);
    Interp deep("0 0 m 1 1 l S", 9);
    EXPECT_EQ(deep.page.paths.Count(), 0);
}

// Text the matrices turn, slant or scale: the run keeps the glyphs' turn for the renderers, its
// size is the glyphs' height across the baseline, and the next piece of a line starts where the
// previous one ended along the baseline, also under a scaling page matrix.
TEST(PdfInterpreter, TurnedAndScaledTextGoesOnAlongItsBaseline) {
    Interp up("BT /F1 1 Tf 0 12 -12 0 100 200 Tm (ab) Tj (cd) Tj ET");
    ASSERT_EQ(up.page.textRuns.Count(), 2);
    const VPdfTextRun& a = up.page.textRuns[0];
    const VPdfTextRun& b = up.page.textRuns[1];
    EXPECT_FLOAT_EQ(a.fontSize, 12);
    const float turned[4] = {0, -1, 1, 0};  // the baseline runs up the page, y down
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a.glyphMatrix[i], turned[i], 1e-5) << i;
    EXPECT_NEAR(b.x, a.x, 1e-3);
    EXPECT_NEAR(a.y - b.y, a.width, 1e-3);

    struct MatrixCase {
        const char* content;
        float matrix[4];
    } const cases[] = {
        {"BT /F1 10 Tf 0 700 Td (level) Tj ET", {1, 0, 0, 1}},
        {"BT /F1 10 Tf -1 0 0 1 300 700 Tm (mirrored) Tj ET", {-1, 0, 0, 1}},
        {"1 0 0 -1 0 792 cm BT /F1 10 Tf 1 0 0 -1 0 100 Tm (flipped twice) Tj ET", {1, 0, 0, 1}},
        {"BT /F1 10 Tf 1 0 0.25 1 0 700 Tm (slanted) Tj ET", {1, 0, -0.25f, 1}},
    };
    for (const MatrixCase& c : cases) {
        Interp r(c.content);
        ASSERT_EQ(r.page.textRuns.Count(), 1) << c.content;
        EXPECT_FLOAT_EQ(r.page.textRuns[0].fontSize, 10) << c.content;
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(r.page.textRuns[0].glyphMatrix[i], c.matrix[i], 1e-5) << c.content;
    }

    // Mirrored text lies left of its start: the box ends there.
    Interp mirrored("BT /F1 10 Tf -1 0 0 1 300 700 Tm (ab) Tj ET");
    EXPECT_NEAR(mirrored.page.textRuns[0].x + mirrored.page.textRuns[0].width, 300, 1e-3);

    Interp scaled("2 0 0 2 0 0 cm BT /F1 5 Tf 10 100 Td (ab) Tj [(cd)] TJ ET");
    ASSERT_EQ(scaled.page.textRuns.Count(), 2);
    EXPECT_NEAR(scaled.page.textRuns[1].x, scaled.page.textRuns[0].x + scaled.page.textRuns[0].width, 1e-3);
    EXPECT_NEAR(scaled.page.textRuns[1].y, scaled.page.textRuns[0].y, 1e-3);
}

// String operands, alone and in arrays, come out as the object parser reads the same spelling:
// escapes, octal codes, line continuations, nested parentheses, hex with white space, odd digits
// and stray bytes. In an array a reference, a nested array and a dictionary show nothing.
TEST(PdfInterpreter, StringOperandsReadAsTheObjectParserReadsThem) {
    const char* const spellings[] = {
        "(plain)",
        "(a\\(b\\)c)",
        "(nest (ed) pair)",
        "(\\101\\102\\7x\\0101)",
        "(tab\\there)",
        "(line\\\ncontinued)",
        "(cr\\\r\nlf)",
        "(\\q\\\\)",
        "()",
        "<41 42\n43>",
        "<414>",
        "<4g1z42>",
        "<>",
        "(\\))",
        "(\r\n\x80\xFF)",
    };
    for (const char* spelling : spellings) {
        VPdfLexer lexer{reinterpret_cast<const uint8_t*>(spelling), int32_t(strlen(spelling)), 0};
        const VPdfObject parsed = VPdfObject::Parse(lexer, 0, 0, 0);
        ASSERT_TRUE(parsed.IsString()) << spelling;
        const std::string expected =
            Text(VPdfTextStringToUtf8(parsed.bytes.Data(), int32_t(parsed.bytes.Size())));
        for (const std::string& shown :
             {std::string(spelling) + " Tj", "[" + std::string(spelling) + " 5 " + spelling + "] TJ",
              "[1 0 R " + std::string(spelling) + " [(x)] << /A (y) >> ] TJ"}) {
            Interp r("BT /F1 10 Tf 0 700 Td " + shown + " ET");
            std::string text;
            for (int32_t i = 0; i < r.page.textRuns.Count(); ++i) text += Text(r.page.textRuns[i].text);
            const bool twice = shown.find(" 5 ") != std::string::npos;
            EXPECT_EQ(text, twice ? expected + expected : expected) << shown;
        }
    }
}

// Fonts as the page loader makes them: F1 reads every code through its WinAnsi table, F2 also maps
// "q" to a text of several characters and "z" to U+263A, F3 has no decoded data.
struct ShowFonts {
    VPdfFontData table, mapped;
    VPdfPageFont fonts[4];
    ShowFonts() {
        table.baseEncoding = VPdfFontTables::kWinAnsi;
        table.BuildByteText();
        mapped.baseEncoding = VPdfFontTables::kWinAnsi;
        mapped.codeMap.AddText('q', "ffi");
        mapped.codeMap.AddRange('z', 'z', 0x263A);
        mapped.BuildByteText();
        // F4 is a standard 14 font, measured with its own widths.
        const char* keys[] = {"F1", "F2", "F3", "F4"};
        const char* names[] = {"F1", "F2", "F3", "ABCDEF+Helvetica-Bold"};
        const VPdfFontData* data[] = {&table, &mapped, nullptr, &table};
        for (int i = 0; i < 4; ++i) {
            fonts[i].resourceKey = keys[i];
            fonts[i].fontName = names[i];
            fonts[i].data = data[i];
        }
    }
    VPdfPage Show(const std::string& content) const {
        VPdfParser parser{reinterpret_cast<const uint8_t*>(""), 0};
        VPdfPage page;
        page.height = 792;
        parser.InterpretContentStream(reinterpret_cast<const uint8_t*>(content.data()),
                                      int32_t(content.size()), nullptr, fonts, 4, page, 0);
        return page;
    }
};

// "[...] TJ" is shown as the array is read; with a comment before TJ the array is read as an
// operand first. Both must give the same runs, to the bit, in every font and for every spelling of
// strings and numbers, including arrays the direct reading hands over to the operand path.
TEST(PdfInterpreter, ArraysShownAsReadMatchArrayOperands) {
    const std::string arrays[] = {
        "[(plain) -300 (text)]",
        "[(a\\(b\\)c)120(nest (ed) pair)-250.5(x)]",
        "[(\\101\\102\\7x\\0101) .5 (tab\\there) -.0 (line\\\ncontinued) 00 (n)]",
        "[(cr\\\r\nlf) +5 (\\q\\\\) -0 () -999 ( )]",
        "[<41 42\n43> -400 <414> <4g1z42> <>]",
        "[(\\376\\377\\000A) (\xFE\xFF\x00"
        "B) (\xFE"
        "solo) (\\\n\xFE"
        "cont)]"s,
        "[(quiz) -500 (fizz) -500 (\x80\xE9\xFF) (caf\\351 \\\\\\050)]",
        "[(a) 1e3 (b)]",
        "[(a) 1 0 R (b)] [(c) 1 0 (d)]",
        "[(a) 12345678901234567890 (b) -123456789012345678 (c) 1.00000000000000000001 (d)]",
        "[(a) % comment\n -300 (b)]",
        "[(a)/Name(b)]",
        "[(a)[(n)](b)]",
        "[(a) 5 % comment\n 0 R (b)]",
        "[(open) -300 (end)",
        "[(unclosed -300",
        "[(a\\",
    };
    const ShowFonts fonts;
    for (const char* font : {"F1", "F2", "F3"}) {
        for (const std::string& array : arrays) {
            const std::string head = std::string("BT /") + font + " 10 Tf 1.5 Tc 2 Tw 90 Tz 0 700 Td ";
            const VPdfPage direct = fonts.Show(head + array + " TJ ET");
            const VPdfPage operand = fonts.Show(head + array + " %\nTJ ET");
            ASSERT_EQ(direct.textRuns.Count(), operand.textRuns.Count()) << font << " " << array;
            for (int32_t i = 0; i < direct.textRuns.Count(); ++i) {
                const VPdfTextRun& a = direct.textRuns[i];
                const VPdfTextRun& b = operand.textRuns[i];
                EXPECT_EQ(Text(a.text), Text(b.text)) << font << " " << array;
                EXPECT_EQ(a.x, b.x) << font << " " << array;
                EXPECT_EQ(a.width, b.width) << font << " " << array;
                EXPECT_EQ(Text(a.fontName), Text(b.fontName)) << font << " " << array;
            }
        }
    }
    // The readings agree on what they show, too.
    EXPECT_EQ(Text(fonts.Show("BT /F2 10 Tf [(quiz) -500 (z\\(\\)) (\\376)] TJ ET").textRuns[0].text),
              "ffiui\xE2\x98\xBA \xE2\x98\xBA()\xC3\xBE");
}

// The last two fonts chosen are kept: going back and forth, to a name the page lacks, and to a
// name spelled with an escape, each "Tf" still selects the font its name stands for.
TEST(PdfInterpreter, FontsAlternateByName) {
    const ShowFonts fonts;
    const VPdfPage page = fonts.Show("BT /F1 10 Tf (q) Tj /F2 10 Tf (q) Tj /F1 10 Tf (q) Tj /F2 10 Tf (q) Tj "
                                     "/F9 10 Tf (q) Tj /F#32 10 Tf (q) Tj /F1 10 Tf (q) Tj ET");
    const char* const expected[][2] = {{"F1", "q"}, {"F2", "ffi"}, {"F1", "q"}, {"F2", "ffi"},
                                       {"F9", "q"}, {"F2", "ffi"}, {"F1", "q"}};
    ASSERT_EQ(page.textRuns.Count(), 7);
    for (int32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(Text(page.textRuns[i].fontName), expected[i][0]) << i;
        EXPECT_EQ(Text(page.textRuns[i].text), expected[i][1]) << i;
    }
}

// Shown strings of a one-byte font are decoded and measured in one pass: the text and width must be
// what the font's decoding and the width estimate give, for every code and in every font.
TEST(PdfInterpreter, ShownTextAndWidthMatchTheDecodingAndEstimate) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    const std::string strings[] = {all, all.substr(0x20, 0x60) + all.substr(0xC0),
                                   "\xFE\xFF\x00"
                                   "A"s,
                                   "\xFE"
                                   "alone"s,
                                   "quiz"};
    const ShowFonts fonts;
    for (const VPdfPageFont& font : fonts.fonts) {
        for (const std::string& bytes : strings) {
            std::string hex = "<";
            for (unsigned char c : bytes) {
                char digits[3];
                snprintf(digits, sizeof digits, "%02X", c);
                hex += digits;
            }
            hex += ">";
            const VPdfPage page =
                fonts.Show("BT /" + Text(font.resourceKey) + " 10 Tf 1.5 Tc 2 Tw 90 Tz " + hex + " Tj ET");
            const VString expected = VPdfDecodeShownString(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                           int32_t(bytes.size()), &font);
            ASSERT_EQ(page.textRuns.Count(), 1) << Text(font.resourceKey) << " " << hex;
            EXPECT_EQ(Text(page.textRuns[0].text), Text(expected)) << Text(font.resourceKey) << " " << hex;
            const int32_t standard = VPdfStandardFontIndex(font.fontName);
            EXPECT_EQ(page.textRuns[0].width,
                      standard >= 0 ? VPdfStandardTextWidth(standard, expected.Data(), 10, 1.5f, 2, 90)
                                    : VPdfEstimateTextWidth(expected.Data(), 10, 1.5f, 2, 90))
                << Text(font.resourceKey) << " " << hex;
        }
    }
}

// Mend: inline image data is read to its EI; a "(" inside it no longer swallows the page.
TEST(PdfInterpreter, InlineImageDataIsSkipped) {
    for (const char* image :
         {"BI /W 4 /H 2 /CS /G /BPC 8 ID (a EI b\nEI",                              // known length
          "BI /W 4 /H 2 /CS /G /BPC 8 /F /AHx ID 28 28 28 28 28 28 28 28>\nEI"}) {  // filtered
        Interp r(std::string("q ") + image + " Q BT /F1 12 Tf 20 250 Td (after) Tj ET 0 0 m 5 5 l S");
        ASSERT_EQ(r.page.textRuns.Count(), 1) << image;
        EXPECT_EQ(Text(r.page.textRuns[0].text), "after");
        EXPECT_EQ(r.page.paths.Count(), 1);
        EXPECT_EQ(r.page.images.Count(), 1);
    }
}

// Mend: inline images were passed over, so every page rewritten from the model (split, merge,
// watermark and the other tool-box outputs) lost its inline pictures. Each case is one 2 x 1
// picture placed by "100 0 0 50 10 700 cm"; pixels are the first pixel's RGBA and the second's.
TEST(PdfInterpreter, InlineImageBecomesImage) {
    struct Case {
        std::string content;     // raw bytes, NULs included
        uint32_t first, second;  // 0xRRGGBBAA; 0 when no picture is expected
    } const kCases[] = {
        {"BI /Width 2 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 ID \xff\x00\x00\x00\x00\xff EI"s,
         0xFF0000FFu, 0x0000FFFFu},
        // Abbreviated keys and filters, the abbreviation winning over a wrong full key.
        {"BI /W 2 /H 1 /Width 9 /CS /RGB /BPC 8 /F [/AHx /Fl] ID 789cfbcf0004ff0106ff01ff> EI"s, 0xFF0000FFu,
         0x0000FFFFu},
        // A stencil mask paints the fill colour and leaves its other samples transparent.
        {"0 1 0 rg BI /W 2 /H 1 /IM true ID \x40 EI"s, 0x00FF00FFu, 0x00FF0000u},
        // CCITT data that does not decode: no picture rather than noise.
        {"BI /W 2 /H 1 /IM true /F /CCF ID \x00 EI"s, 0, 0},
        // A Group 4 stencil row, black then white (horizontal mode: white 0, black 1; then V0).
        {"0 1 0 rg BI /W 2 /H 1 /IM true /F /CCF /DP << /K -1 /Columns 2 >> ID \x26\xAA EI"s, 0x00FF00FFu,
         0x00FF0000u},
    };
    for (const Case& c : kCases) {
        const std::string content = "q 100 0 0 50 10 700 cm " + c.content + " Q";
        Interp r(content);
        if (c.first == 0) {
            EXPECT_EQ(r.page.images.Count(), 0) << c.content.c_str();
            continue;
        }
        ASSERT_EQ(r.page.images.Count(), 1) << c.content.c_str();
        const VPdfImage& image = r.page.images[0];
        EXPECT_EQ(image.pixelWidth, 2);
        EXPECT_EQ(image.pixelHeight, 1);
        EXPECT_FLOAT_EQ(image.x, 10);
        EXPECT_FLOAT_EQ(image.y, 792 - 750);
        EXPECT_FLOAT_EQ(image.width, 100);
        EXPECT_FLOAT_EQ(image.height, 50);
        ASSERT_EQ(image.pixels.Size(), 8u);
        const uint8_t* px = image.pixels.Data();
        const auto rgba = [px](int i) {
            return uint32_t(px[i * 4]) << 24 | uint32_t(px[i * 4 + 1]) << 16 | uint32_t(px[i * 4 + 2]) << 8 |
                   px[i * 4 + 3];
        };
        EXPECT_EQ(rgba(0), c.first) << c.content.c_str();
        EXPECT_EQ(rgba(1), c.second) << c.content.c_str();
    }
}

// Mend: text in render mode 3 (invisible) is kept for search with alpha 0.
TEST(PdfInterpreter, InvisibleTextHasZeroAlpha) {
    // A mode past the float range (a valid number of 301 digits) is no mode at all, not undefined.
    Interp r("BT 1 0 0 rg /F1 12 Tf 3 Tr 0 700 Td (ocr) Tj 0 Tr (seen) Tj 3 Tr 1" + std::string(300, '0') +
             " Tr (huge) Tj ET");
    ASSERT_EQ(r.page.textRuns.Count(), 3);
    EXPECT_EQ(r.page.textRuns[0].color, 0xFF000000u);
    EXPECT_EQ(r.page.textRuns[1].color, 0xFF0000FFu);
    EXPECT_EQ(r.page.textRuns[2].color, 0xFF0000FFu);
}

TEST(PdfInterpreter, SelfPaintingFormStopsAtDepthLimit) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                   "/Resources << /XObject << /X 5 0 R >> >> >>");
    b.AddStream(4, "", "/X Do");
    b.AddStream(5, "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /X 5 0 R >> >>",
                "0 0 m 1 1 l S /X Do");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(
        doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()), int32_t(b.File().size()), ""));
    EXPECT_EQ(doc.pages[0].paths.Count(), 8);  // forms at depths 1 .. 8
}

// Mend: a form XObject with fonts of its own shows its text in them, not in the page's fonts of
// the same name: its codes decode through the form font's /Differences, and the glyph named minus
// there (read as a hyphen-minus) is as wide as Helvetica's minus sign, not its hyphen.
TEST(PdfInterpreter, FormsShowTextInTheirOwnFonts) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                   "/Resources << /Font << /F1 6 0 R >> /XObject << /X 5 0 R >> >> >>");
    b.AddStream(4, "", "BT /F1 10 Tf 10 100 Td (A-) Tj ET /X Do");
    b.AddStream(5, "/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /Font << /F1 7 0 R >> >>",
                "BT /F1 10 Tf 10 50 Td (A-) Tj ET");
    b.AddObject(6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    b.AddObject(7, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                   "/Encoding << /Differences [45 /minus 65 /B] >> >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(
        doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()), int32_t(b.File().size()), ""));
    const VPdfPage& page = doc.pages[0];
    ASSERT_EQ(page.textRuns.Count(), 2);
    EXPECT_EQ(Text(page.textRuns[0].text), "A-");
    EXPECT_NEAR(page.textRuns[0].width, 6.67f + 3.33f, 0.01);
    EXPECT_EQ(Text(page.textRuns[1].text), "B-");
    EXPECT_NEAR(page.textRuns[1].width, 6.67f + 5.84f, 0.01);
}

// Past the decoded-image budget a JPEG is not decoded at all: it keeps its bytes and declared size,
// while an image without JPEG bytes is dropped and one that fits is decoded as before.
TEST(PdfInterpreter, JpegKeepsItsBytesUndecodedUnderAndPastTheBudget) {
    VTEST_REQUIRE_TOOL("cjpeg");
    std::string ppm = "P6\n8 4\n255\n";
    for (int i = 0; i < 32; ++i) ppm += std::string("\x20\x80\xC0", 3);
    const vtest::ToolResult jpeg =
        vtest::RunTool({"cjpeg", "-quality", "95"}, vtest::Bytes(ppm.begin(), ppm.end()));
    ASSERT_EQ(jpeg.exitCode, 0);
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /XObject << /J 2 0 R /G 3 0 R >> >>");
    b.AddStream(2,
                "/Type /XObject /Subtype /Image /Width 8 /Height 4 /ColorSpace /DeviceRGB "
                "/BitsPerComponent 8 /Filter /DCTDecode",
                std::string(jpeg.out.begin(), jpeg.out.end()));
    b.AddStream(
        3, "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
        std::string(4, '\x80'));
    b.FinishClassic("");
    const std::string file = b.File();
    for (const int64_t limit : {int64_t(0), int64_t(1) << 20}) {
        VPdfParser parser(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()));
        parser.ReadCrossReference();
        VPdfImageBudget budget;
        budget.limit = limit;
        parser.imageBudget = &budget;
        VPdfPage page;
        page.height = 792;
        const std::string content = "q 8 0 0 4 0 0 cm /J Do Q q 2 0 0 2 0 0 cm /G Do Q";
        parser.InterpretContentStream(reinterpret_cast<const uint8_t*>(content.data()),
                                      int32_t(content.size()), parser.GetObject(1), nullptr, 0, page, 0);
        if (limit == 0) {
            ASSERT_EQ(page.images.Count(), 1) << "the grey image has no JPEG bytes and is dropped";
            EXPECT_TRUE(page.images[0].pixels.IsEmpty());
            EXPECT_EQ(page.images[0].jpeg.Size(), uint32_t(jpeg.out.size()));
            EXPECT_EQ(page.images[0].pixelWidth, 8);
            EXPECT_EQ(page.images[0].pixelHeight, 4);
            EXPECT_EQ(budget.used, 0);
        } else {
            // JPEG pictures are decoded when drawn, not at import: only the grey one is charged.
            ASSERT_EQ(page.images.Count(), 2);
            EXPECT_TRUE(page.images[0].pixels.IsEmpty());
            EXPECT_EQ(page.images[0].jpeg.Size(), uint32_t(jpeg.out.size()));
            EXPECT_EQ(page.images[1].pixels.Size(), 2u * 2 * 4);
            EXPECT_EQ(budget.used, 2 * 2 * 4);
        }
    }
}

// An embedded Type 1 program's own /Encoding decides what a font without /Encoding shows: TeX's
// math fonts put "period" at code 58, so dot leaders read "...", not ":::".
TEST(PdfInterpreter, Type1BuiltInEncodingNamesTheGlyphs) {
    const std::string program =
        "%!PS-AdobeFont-1.0: CMMI10\n/Encoding 256 array\n0 1 255 {1 index exch "
        "/.notdef put} for\ndup 58 /period put\ndup 59 /comma put\ndup 61 /slash put\n"
        "readonly def\ncurrentfile eexec\n";
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R /F2 7 0 R >> >> >>");
    b.AddStream(4, "", "BT /F1 10 Tf 10 100 Td (a:;=) Tj /F2 10 Tf (b:) Tj ET");
    b.AddObject(5, "<< /Type /Font /Subtype /Type1 /BaseFont /CMMI10 /FontDescriptor 6 0 R >>");
    b.AddObject(6, "<< /Type /FontDescriptor /FontName /CMMI10 /Flags 4 /FontFile 8 0 R >>");
    // The same program under a font that names WinAnsiEncoding: its own encoding is not used.
    b.AddObject(7, "<< /Type /Font /Subtype /Type1 /BaseFont /CMMI10 /Encoding /WinAnsiEncoding "
                   "/FontDescriptor 6 0 R >>");
    b.AddStream(8, "/Length1 " + std::to_string(program.size()) + " /Length2 0 /Length3 0", program);
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(
        doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()), int32_t(b.File().size()), ""));
    ASSERT_EQ(doc.pages.Count(), 1);
    std::string all;
    for (const VPdfTextRun& run : doc.pages[0].textRuns) all += Text(run.text);
    EXPECT_EQ(all, "a.,/b:");
}

// Loads a one-page file whose page shows content with the fonts F1 (simple, /Widths and
// /Differences naming TeX's glyphs) and F2 (Type 0, Identity-H, /W and /DW).
VPdfPage ShowWithWidths(const std::string& content) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R /F2 7 0 R >> >> >>");
    b.AddStream(4, "", content);
    b.AddObject(5, "<< /Type /Font /Subtype /Type1 /BaseFont /CMR10 /FirstChar 97 /Widths [500 600 700] "
                   "/Encoding << /Differences [104 /angbracketleft /angbracketright 120 /one.oldstyle "
                   "/visualspace] >> /FontDescriptor 6 0 R >>");
    b.AddObject(6, "<< /Type /FontDescriptor /FontName /CMR10 /Flags 32 /MissingWidth 250 >>");
    b.AddObject(7, "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+CMBX12 /Encoding /Identity-H "
                   "/DescendantFonts [8 0 R] >>");
    b.AddObject(8, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ABCDEF+CMBX12 /DW 1000 /W [65 [500 600] "
                   "70 72 300] >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    EXPECT_TRUE(
        doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()), int32_t(b.File().size()), ""));
    return doc.pages.Count() == 1 ? std::move(doc.pages[0]) : VPdfPage();
}

// Mend: runs are as wide as the font's widths make them (codes outside /Widths take /MissingWidth,
// two-byte codes /W or /DW), with the character and word spacing and the horizontal scaling; the
// next run starts where the last ended; TJ numbers move the pen. Glyph names of TeX's fonts and
// variants with a suffix decode to their characters.
TEST(PdfInterpreter, RunWidthsComeFromTheFontWidths) {
    const VPdfPage page = ShowWithWidths("BT /F1 10 Tf 10 100 Td (abc) Tj (hi) Tj [(ab) -1000 (c)] TJ "
                                         "2 Tc 3 Tw 50 Tz (a a) Tj ET 0 Tc 0 Tw 100 Tz "
                                         "BT /F2 20 Tf 10 50 Td <004100420043> Tj <0046> Tj ET");
    ASSERT_EQ(page.textRuns.Count(), 6);
    const struct {
        const char* text;
        float x, width;
    } expected[] = {
        {"abc", 10, 18},
        {"\xE2\x9F\xA8\xE2\x9F\xA9", 28, 5},  // ⟨⟩: codes 104, 105 outside /Widths, 250 each
        {"ab c", 33, 28},
        {"a a", 61, ((5 + 2) + (2.5f + 2 + 3) + (5 + 2)) * 0.5f},
        {"ABC", 10, 42},
        {"F", 52, 6},
    };
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(Text(page.textRuns[i].text), expected[i].text) << i;
        EXPECT_NEAR(page.textRuns[i].x, expected[i].x, 0.01) << i;
        EXPECT_NEAR(page.textRuns[i].width, expected[i].width, 0.01) << i;
    }
    // TeX's bold fonts are bold by their short names.
    EXPECT_FALSE(page.textRuns[0].bold);
    EXPECT_TRUE(page.textRuns[4].bold);
    EXPECT_EQ(VPdfGlyphNameToUnicode("one.oldstyle"), 0x31u);
    EXPECT_EQ(VPdfGlyphNameToUnicode("visualspace"), 0x2423u);
    EXPECT_EQ(VPdfGlyphNameToUnicode("angbracketright"), 0x27E9u);
    EXPECT_EQ(VPdfGlyphNameToUnicode("ffi"), 0xFB03u);
    EXPECT_EQ(VPdfGlyphNameToUnicode(".notdef"), 0u);
}

// Mend: words set as separate runs, narrower than the estimate would make them, keep the space
// between them in the page text: the gap is measured from the run's real right edge.
TEST(PdfInterpreter, NarrowRunsKeepTheirWordSpace) {
    const VPdfPage page = ShowWithWidths("BT /F1 10 Tf 10 100 Td (ab) Tj 14 0 Td (cab) Tj ET");
    ASSERT_EQ(page.textRuns.Count(), 2);
    EXPECT_NEAR(page.textRuns[0].width, 11, 0.01);
    EXPECT_EQ(Text(page.text), "ab cab");
}

// Mend: the character spacing counts in the gaps that make word spaces, and it is given in text
// space units, scaled by the text matrix like the glyphs (a font size of 1 in a matrix of 10 here).
// Glyphs set apart by it alone are words of their own; TJ moves that take it back join them.
TEST(PdfInterpreter, CharacterSpacingCountsInWordGaps) {
    const struct {
        const char* content;
        const char* text;
        float width;
    } cases[] = {
        // c a b: 7 + 3, 5 + 3 - 2.9, 6 + 3.
        {"/F1 1 Tf 10 0 0 10 10 100 Tm 0.3 Tc [(ca) 290 (b)] TJ", "c ab", 24.1f},
        {"/F1 10 Tf 10 100 Td 1 Tc [(ab) -100 (c)] TJ", "ab c", 22},
        {"/F1 10 Tf 10 100 Td 1 Tc [(ab) 100 (c)] TJ", "abc", 20},
        // A move of exactly the word gap is a space (TeX's "2e" after its logo).
        {"/F1 10 Tf 10 100 Td [(ab) -150 (c)] TJ", "ab c", 19.5f},
        {"/F1 10 Tf 10 100 Td 0.5 Tc (abc) Tj", "abc", 19.5f},
        {"/F1 10 Tf 10 100 Td 2 Tc (abc) Tj", "a b c", 24},
        {"/F2 20 Tf 10 50 Td 5 Tc <00410042> Tj", "A B", 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const VPdfPage page = ShowWithWidths(std::string("BT ") + c.content + " ET");
        ASSERT_EQ(page.textRuns.Count(), 1);
        EXPECT_EQ(Text(page.text), c.text);
        EXPECT_NEAR(page.textRuns[0].width, c.width, 0.01);
    }
}

// A TJ number that takes the pen back by more than an em (TeX's equation number, set in the same
// array as the text at the far margin) starts a new run where the pen lands, and the text after
// the array goes on from its end; the character spacing that the number takes back in
// letter-spaced text counts as in word gaps, so such text stays one run.
TEST(PdfInterpreter, MoveBackInAnArrayStartsARun) {
    const struct {
        const char* content;
        std::vector<std::tuple<const char*, float, float>> runs;  // text, x, width
    } cases[] = {
        {"/F1 10 Tf 300 100 Td [(ab) 30000 (c) -50 (ab)] TJ (hi) Tj",
         {{"ab", 300, 11}, {"cab", 11, 18.5f}, {"\xE2\x9F\xA8\xE2\x9F\xA9", 29.5f, 5}}},
        {"/F1 10 Tf 300 100 Td 2 Tc [(a) 1190 (b)] TJ", {{"ab", 300, 3.1f}}},
        {"/F1 10 Tf 300 100 Td 2 Tc [(a) 1300 (b)] TJ", {{"a", 300, 7}, {"b", 294, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        for (const bool operand : {false, true}) {
            // The array read directly and, with a comment before TJ, as an operand.
            std::string content = std::string("BT ") + c.content + " ET";
            if (operand) content.insert(content.find("] TJ") + 1, " %\n");
            const VPdfPage page = ShowWithWidths(content);
            ASSERT_EQ(size_t(page.textRuns.Count()), c.runs.size()) << content;
            for (size_t i = 0; i < c.runs.size(); ++i) {
                EXPECT_EQ(Text(page.textRuns[int32_t(i)].text), std::get<0>(c.runs[i])) << i;
                EXPECT_NEAR(page.textRuns[int32_t(i)].x, std::get<1>(c.runs[i]), 0.01) << i;
                EXPECT_NEAR(page.textRuns[int32_t(i)].width, std::get<2>(c.runs[i]), 0.01) << i;
            }
        }
    }
}

// Mend: a path painted with a pattern (or shading) colour, which is not drawn, is left out rather
// than filled black; a colour set afterwards or restored by Q paints again, and a stroke in a
// plain colour beside a pattern fill is kept.
TEST(PdfInterpreter, PatternFillsAreLeftUndrawn) {
    Interp r("/Pattern cs /P0 scn 0 0 100 100 re f "
             "0 g q /P1 scn 0 0 50 50 re f Q 0 0 10 10 re f "
             "/P0 scn 1 0 0 RG 0 0 20 20 re B "
             "0 1 0 rg 0 0 30 30 re f");
    ASSERT_EQ(r.page.paths.Count(), 3);
    EXPECT_FLOAT_EQ(r.page.paths[0].segments[0].c, 10);
    EXPECT_TRUE(r.page.paths[0].fill);
    EXPECT_EQ(r.page.paths[0].fillColor, 0x000000FFu);
    EXPECT_FLOAT_EQ(r.page.paths[1].segments[0].c, 20);
    EXPECT_FALSE(r.page.paths[1].fill);
    EXPECT_TRUE(r.page.paths[1].stroke);
    EXPECT_EQ(r.page.paths[2].fillColor, 0x00FF00FFu);
}

struct TraceSpan {
    std::string text;
    double x = 0, y = 0;  // first glyph on the page, origin top-left, y down
};

std::string Attribute(const std::string& element, const std::string& name) {
    const size_t at = element.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 3;
    return element.substr(start, element.find('"', start) - start);
}

// Every text span of mutool trace's page 1, its first glyph mapped through the enclosing text
// element's transform (which includes the flip to y down), and the counts of filled and stroked
// paths.
bool Trace(const std::string& path, std::vector<TraceSpan>& spans, int& fills, int& strokes) {
    const vtest::ToolResult r = vtest::RunTool({"mutool", "trace", path, "1"});
    if (r.exitCode != 0) return false;
    const std::string xml(r.out.begin(), r.out.end());
    fills = strokes = 0;
    for (size_t at = 0; (at = xml.find("<fill_path", at)) != std::string::npos; ++at) ++fills;
    for (size_t at = 0; (at = xml.find("<stroke_path", at)) != std::string::npos; ++at) ++strokes;
    double m[6] = {1, 0, 0, 1, 0, 0};
    for (size_t at = 0; (at = xml.find('<', at)) != std::string::npos; ++at) {
        const std::string element = xml.substr(at, xml.find('>', at) - at);
        if (element.rfind("<fill_text", 0) == 0) {
            const std::string t = Attribute(element, "transform");
            if (sscanf(t.c_str(), "%lf %lf %lf %lf %lf %lf", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
                return false;
        } else if (element.rfind("<span", 0) == 0) {
            spans.emplace_back();
        } else if (element.rfind("<g ", 0) == 0 && !spans.empty()) {
            TraceSpan& span = spans.back();
            if (span.text.empty()) {
                const double x = std::stod(Attribute(element, "x")), y = std::stod(Attribute(element, "y"));
                span.x = x * m[0] + y * m[2] + m[4];
                span.y = x * m[1] + y * m[3] + m[5];
            }
            span.text += Attribute(element, "unicode");
        }
    }
    return true;
}

TEST(PdfInterpreterReference, RunsAndPathsMatchMutoolTrace) {
    VTEST_REQUIRE_TOOL("mutool");
    if (!HaveReportlab()) GTEST_SKIP() << "python3-reportlab is not installed";
    vtest::TempDir dir;
    ASSERT_TRUE(MakeFixtures(dir));
    VPdfFile doc;
    ASSERT_TRUE(LoadPdf(dir.File("shapes.pdf"), doc));
    const VPdfPage& page = doc.pages[0];
    std::vector<TraceSpan> spans;
    int fills = 0, strokes = 0;
    ASSERT_TRUE(Trace(dir.File("shapes.pdf"), spans, fills, strokes));
    int ourFills = 0, ourStrokes = 0;
    for (const VPdfPath& p : page.paths) {
        ourFills += p.fill;
        ourStrokes += p.stroke;
    }
    EXPECT_EQ(ourFills, fills);
    EXPECT_EQ(ourStrokes, strokes);
    ASSERT_EQ(page.textRuns.Count(), int32_t(spans.size()));
    for (size_t i = 0; i < spans.size(); ++i) {
        const VPdfTextRun& run = page.textRuns[int32_t(i)];
        EXPECT_EQ(NoSpace(Text(run.text)), NoSpace(spans[i].text)) << i;
        EXPECT_NEAR(run.x, spans[i].x, 0.5) << i;
        EXPECT_NEAR(run.y + 0.85 * run.fontSize, spans[i].y, 0.5) << i;
    }
}

TEST(PdfInterpreterReference, InvisibleLayerIsSearchable) {
    if (!HaveReportlab()) GTEST_SKIP() << "python3-reportlab is not installed";
    vtest::TempDir dir;
    ASSERT_TRUE(MakeFixtures(dir));
    VPdfFile doc;
    ASSERT_TRUE(LoadPdf(dir.File("invisible.pdf"), doc));
    const VPdfPage& page = doc.pages[0];
    ASSERT_EQ(page.textRuns.Count(), 2);
    EXPECT_EQ(Text(page.textRuns[0].text), "hidden layer");
    EXPECT_EQ(page.textRuns[0].color & 0xFF, 0u);
    EXPECT_EQ(page.textRuns[1].color & 0xFF, 0xFFu);
    EXPECT_NE(Text(page.text).find("hidden layer"), std::string::npos);
}

}  // namespace
