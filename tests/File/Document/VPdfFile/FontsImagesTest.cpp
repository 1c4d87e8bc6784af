// Fonts and text decoding, image XObjects: code-map cases, page text against pdftotext, pixels
// against pdfimages.
#include "File/Document/VPdfFile/VPdfCMap.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFontTables.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfImages.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using pdftest::kScripts;
using pdftest::NoSpace;
using pdftest::Text;

std::string Decode(const std::string& bytes, const VPdfFontData& data) {
    VPdfPageFont font;
    font.data = &data;
    return Text(
        VPdfDecodeShownString(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), &font));
}

void ParseCMap(const std::string& cmap, VPdfFontData& data) {
    VPdfParseToUnicodeCMap(reinterpret_cast<const uint8_t*>(cmap.data()), int32_t(cmap.size()), data.codeMap,
                           &data.twoByte);
}

TEST(PdfFonts, CodeMapsAndFallbacks) {
    VPdfFontData range;
    ParseCMap("1 beginbfrange <0000> <00FF> <0020> endbfrange", range);
    EXPECT_TRUE(range.twoByte);
    EXPECT_EQ(Decode(std::string("\x00\x41", 2), range), "a");
    EXPECT_EQ(Decode("\x41", range), "a");  // odd length: byte by byte

    // Mend: multi-unit destinations are kept (a ligature and a surrogate pair), also in ranges.
    VPdfFontData lig;
    ParseCMap("2 beginbfchar <01> <00660069> <02> <D835DC00> endbfchar "
              "1 beginbfrange <03> <04> <00660066> endbfrange "
              "1 beginbfrange <05> <06> [<0041> /notdef] endbfrange",
              lig);
    EXPECT_FALSE(lig.twoByte);
    EXPECT_EQ(Decode("\x01\x02\x03\x04\x05\x06", lig), "fi\xF0\x9D\x90\x80"
                                                       "fffgA");

    VPdfFontData identity;
    identity.twoByte = true;
    EXPECT_EQ(Decode(std::string("\x00\x48\x00\x05\x4E\x2D\xD8\x00", 8), identity),
              "H\xE4\xB8\xAD\xEF\xBF\xBD");

    VPdfFontData oneByte;
    oneByte.codeMap.AddRange(200, 200, 0x41);
    oneByte.codeMap.AddRange(201, 201, 0x1F600);
    EXPECT_EQ(Decode("\x80\x09\x0A\xC8\xE9\xC9", oneByte), "\xE2\x82\xAC\tA\xC3\xA9\xF0\x9F\x98\x80");
    oneByte.BuildByteText();
    EXPECT_EQ(Decode("\x80\x09\x0A\xC8\xE9\xC9", oneByte), "\xE2\x82\xAC\tA\xC3\xA9\xF0\x9F\x98\x80");

    EXPECT_EQ(VPdfGlyphNameToUnicode("uni20AC"), 0x20ACu);
    EXPECT_EQ(VPdfGlyphNameToUnicode("u1F600"), 0x1F600u);
    EXPECT_EQ(VPdfGlyphNameToUnicode("minus"), 0x2Du);
    EXPECT_EQ(VPdfGlyphNameToUnicode("eacute"), 0xE9u);  // mend: accented names are known
    EXPECT_EQ(VPdfGlyphNameToUnicode("nosuchglyph"), 0u);
}

// Destinations are read as at most 16 characters whatever their length, and one that is not whole
// 16-bit units keeps the value of its first four bytes: long, odd and spaced hex strings.
TEST(PdfFonts, LongCMapDestinations) {
    auto units = [](const char* first, int32_t count) {
        std::string hex;
        for (int32_t i = 0; i < count; ++i) {
            char unit[9];
            snprintf(unit, sizeof unit, "%04X", unsigned(uint8_t(first[0]) + i));
            hex += unit;
        }
        return hex;
    };
    std::string pairs;
    for (int32_t i = 0; i < 17; ++i) pairs += "D835DC00";
    const std::string odd = "00000041" + std::string(132, 'F') + "7";  // 71 bytes
    VPdfFontData data;
    ParseCMap("5 beginbfchar <01> <" + units("A", 17) + "> <02> <" + units("A", 40) + "> <03> <" + pairs +
                  "> <04> <" + odd +
                  "> <07> <00 4\n1> endbfchar "
                  "1 beginbfrange <05> <06> <" +
                  units("A", 20) + "> endbfrange",
              data);
    std::string math;
    for (int32_t i = 0; i < 16; ++i) math += "\xF0\x9D\x90\x80";
    const struct {
        const char* shown;
        std::string text;
    } cases[] = {
        {"\x01", "ABCDEFGHIJKLMNOP"}, {"\x02", "ABCDEFGHIJKLMNOP"}, {"\x03", math}, {"\x04", "A"},
        {"\x05", "ABCDEFGHIJKLMNOP"}, {"\x06", "ABCDEFGHIJKLMNOQ"}, {"\x07", "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.shown, data), c.text) << int(c.shown[0]);
}

// A Type 1 program's built-in encoding is read only for the fonts that read through it: one
// without /Encoding, or a symbolic one whose /Encoding dictionary names no base (ISO 32000-1
// §9.6.6.1); /Flags too large for an integer count as not symbolic.
TEST(PdfFonts, BuiltInEncodingOnlyWhereTheFontReadsIt) {
    const std::string program = "%!PS-AdobeFont-1.0: CMMI10\n/Encoding 256 array\n0 1 255 {1 index exch "
                                "/.notdef put} for\ndup 58 /period put\ndup 59 /comma put\n"
                                "readonly def\ncurrentfile eexec\n";
    const struct {
        const char* encoding;
        const char* flags;
        const char* shown;  // of (:;)
    } cases[] = {
        {"", "4", ".,"},
        {"/Encoding << /Differences [59 /colon] >>", "4", ".:"},
        {"/Encoding << /Differences [59 /colon] >>", "32", "::"},
        {"/Encoding << /Differences [59 /colon] >>", "99999999999999999999999999999999999999999", "::"},
        {"/Encoding << /BaseEncoding /WinAnsiEncoding /Differences [59 /colon] >>", "4", "::"},
        {"/Encoding /WinAnsiEncoding", "4", ":;"},
    };
    for (const auto& c : cases) {
        pdftest::PdfBuilder b;
        b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                       "/Resources << /Font << /F1 5 0 R >> >> >>");
        b.AddStream(4, "", "BT /F1 10 Tf 10 100 Td (:;) Tj ET");
        b.AddObject(5, std::string("<< /Type /Font /Subtype /Type1 /BaseFont /CMMI10 ") + c.encoding +
                           " /FontDescriptor 6 0 R >>");
        b.AddObject(6, std::string("<< /Type /FontDescriptor /FontName /CMMI10 /Flags ") + c.flags +
                           " /FontFile 8 0 R >>");
        b.AddStream(8, "/Length1 " + std::to_string(program.size()) + " /Length2 0 /Length3 0", program);
        b.FinishClassic("/Root 1 0 R");
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()),
                                       int32_t(b.File().size()), ""));
        ASSERT_EQ(doc.pages.Count(), 1);
        std::string all;
        for (const VPdfTextRun& run : doc.pages[0].textRuns) all += Text(run.text);
        EXPECT_EQ(all, c.shown) << c.encoding << " " << c.flags;
    }
}

// Symbol and ZapfDingbats are named without a program far more often than embedded: their codes
// read through the fonts' published encodings and are measured with the published widths, unless
// the dictionary names an encoding or widths of its own.
TEST(PdfFonts, StandardSymbolicFontsWithoutProgram) {
    const struct {
        const char* font;
        const char* shown;
        const char* text;
        float width;  // of the run at size 10
    } cases[] = {
        {"/BaseFont /Symbol", "(abg=\\245)", "\xCE\xB1\xCE\xB2\xCE\xB3=\xE2\x88\x9E", 28.53f},
        {"/BaseFont /ZapfDingbats", "(l4n)", "\xE2\x97\x8F\xE2\x9C\x94\xE2\x96\xA0", 23.98f},
        {"/BaseFont /ZapfDingbats /FirstChar 108 /LastChar 108 /Widths [500]", "(l)", "\xE2\x97\x8F", 5.0f},
        {"/BaseFont /Symbol /Encoding /WinAnsiEncoding", "(ab)", "ab", -1},
        {"/BaseFont /Helvetica", "(ab)", "ab", -1},
    };
    for (const auto& c : cases) {
        pdftest::PdfBuilder b;
        b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                       "/Resources << /Font << /F1 5 0 R >> >> >>");
        b.AddStream(4, "", std::string("BT /F1 10 Tf 10 100 Td ") + c.shown + " Tj ET");
        b.AddObject(5, std::string("<< /Type /Font /Subtype /Type1 ") + c.font + " >>");
        b.FinishClassic("/Root 1 0 R");
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()),
                                       int32_t(b.File().size()), ""));
        ASSERT_EQ(doc.pages.Count(), 1);
        ASSERT_EQ(doc.pages[0].textRuns.Count(), 1) << c.font;
        const VPdfTextRun& run = doc.pages[0].textRuns[0];
        EXPECT_EQ(Text(run.text), c.text) << c.font;
        if (c.width >= 0) {
            EXPECT_NEAR(run.width, c.width, 0.01f) << c.font;
        }
    }
}

// Mend: a Type 3 font without a ToUnicode map read a code whose /Differences name is no known
// glyph name through StandardEncoding, so the R manual's backticks (glyph /a96) came out as left
// quotes in its text and in every tool-box rewrite. Its /Differences are its whole encoding: such a
// code reads as itself, as pdftotext and mutool read it.
TEST(PdfFonts, Type3UnknownGlyphNamesReadAsTheirCodes) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R >> >> >>");
    b.AddStream(4, "", "BT /F1 10 Tf 10 100 Td (\\047\\140a) Tj ET");
    std::string widths;
    for (int code = 39; code <= 97; ++code) widths += "500 ";
    b.AddObject(
        5, "<< /Type /Font /Subtype /Type3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 500 500] "
           "/FirstChar 39 /LastChar 97 /Widths [" +
               widths +
               "] /CharProcs << >> /Encoding << /Type /Encoding /Differences [39 /a39 96 /a96 /a] >> >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(
        doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()), int32_t(b.File().size()), ""));
    ASSERT_EQ(doc.pages.Count(), 1);
    std::string all;
    for (const VPdfTextRun& run : doc.pages[0].textRuns) all += Text(run.text);
    EXPECT_EQ(all, "'`a");
}

// A /Differences glyph name speaks before the ToUnicode map, except a name whose character is a
// private-use one (TeX's old-style digits): that one counts only where the map says nothing.
TEST(PdfFonts, DifferencesPrecedeToUnicodeButPrivateUseNamesDefer) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R >> >> >>");
    b.AddStream(4, "", "BT /F1 10 Tf 10 100 Td (ABC) Tj ET");
    b.AddObject(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences "
                   "[65 /B /zerooldstyle /oneoldstyle] >> /ToUnicode 6 0 R >>");
    b.AddStream(6, "",
                "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                "1 begincodespacerange <00> <FF> endcodespacerange\n"
                "2 beginbfchar <41> <0078> <42> <0030> endbfchar\n"
                "endcmap CMapName currentdict /CMap defineresource pop end end");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(
        doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()), int32_t(b.File().size()), ""));
    ASSERT_EQ(doc.pages.Count(), 1);
    std::string all;
    for (const VPdfTextRun& run : doc.pages[0].textRuns) all += Text(run.text);
    // B from the name over the map's x; 0 from the map over the name's private-use digit; the
    // third code, which the map leaves out, keeps its name's character (U+F731).
    EXPECT_EQ(all, "B0\xEF\x9C\xB1");
}

// One-byte codes are looked up through an index of the first ranges; the first range holding a
// code must still win, among overlapping ranges, texts, two-byte codes and ranges past the index.
TEST(PdfFonts, FirstRangeHoldingACodeWins) {
    for (const uint32_t fillers : {0u, 5000u}) {  // 5000 two-byte ranges first push the rest past the index
        VPdfCodeMap map;
        for (uint32_t i = 0; i < fillers; ++i) map.AddRange(1000 + i, 1000 + i, 0x4E00 + i);
        map.AddRange(0x41, 0x43, 0x61);
        map.AddRange(0x40, 0x50, 0x30);
        map.AddText(0x44, VString("ff"));
        map.AddText(0x52, VString("fi"));
        map.AddRange(0x00, 0xFFFF, 0x20);
        struct Case {
            uint32_t code;
            uint32_t first;  // of the range expected
            int32_t text;
        };
        const uint32_t filled = fillers > 0 ? 1000u : 0u;
        const Case cases[] = {{0x41, 0x41, -1},   {0x43, 0x41, -1},
                              {0x40, 0x40, -1},   {0x44, 0x40, -1},
                              {0x52, 0x52, 1},    {0x51, 0x00, -1},
                              {0xFF, 0x00, -1},   {0x100, 0x00, -1},
                              {1000, filled, -1}, {5999, fillers > 0 ? 5999u : 0u, -1},
                              {6000, 0x00, -1}};
        for (const Case& c : cases) {
            const VPdfCodeRange* range = map.Find(c.code);
            ASSERT_NE(range, nullptr) << c.code << " " << fillers;
            EXPECT_EQ(range->first, c.first) << c.code << " " << fillers;
            EXPECT_EQ(range->text, c.text) << c.code << " " << fillers;
        }
    }
    VPdfCodeMap sparse;
    sparse.AddText(0x44, VString("ff"));
    EXPECT_EQ(sparse.Find(0x43), nullptr);
    ASSERT_NE(sparse.Find(0x44), nullptr);
    EXPECT_EQ(sparse.Find(0x44)->text, 0);
}

// The index of codes up to 0xFFFF against the first range holding each code, found by walking the
// ranges in order: ranges of every width (single codes and texts, short runs, whole pages of 256,
// runs over many pages, runs past 0xFFFF, empty ones), more than the index takes, and once with
// memory running out part-way, which leaves pages without their table.
TEST(PdfFonts, CodeIndexAgreesWithAWalk) {
    constexpr uint32_t kCodes = 0x10100;
    for (const int32_t round : {0, 1, 2}) {
        std::mt19937 rng(uint32_t(round) + 7);
        auto pick = [&rng](uint32_t n) { return uint32_t(rng() % n); };
        VPdfCodeMap map;
        {
            std::unique_ptr<vtest::VScopedAllocFailure> shortOfMemory;
            if (round == 2) shortOfMemory = std::make_unique<vtest::VScopedAllocFailure>(12);
            const int32_t count = round == 1 ? 5000 : 700;
            for (int32_t i = 0; i < count; ++i) {
                const uint32_t kind = pick(100);
                uint32_t first = pick(kCodes);
                uint32_t last = first;
                if (kind < 20) {
                    map.AddText(first, VString("fi"));
                    continue;
                }
                if (kind < 70) last = first + pick(64);
                else if (kind < 90) first &= ~0xFFu, last = first + 0xFF + 256 * pick(3);
                else if (kind < 97) last = first + pick(0x4000);
                else if (kind < 99) first = 0xFF00 + pick(0x100), last = first + 0x200;
                else last = first - 1;
                map.AddRange(first, last, 0x4E00);
            }
        }
        std::vector<int32_t> expected(kCodes, -1);
        for (int32_t i = 0; i < map.ranges.Count(); ++i) {
            const VPdfCodeRange& r = map.ranges[i];
            for (uint32_t code = r.first; code <= r.last && code < kCodes; ++code) {
                if (expected[code] < 0) expected[code] = i;
            }
        }
        for (uint32_t code = 0; code < kCodes; ++code) {
            const VPdfCodeRange* found = map.Find(code);
            const int32_t index = found != nullptr ? int32_t(found - &map.ranges[0]) : -1;
            ASSERT_EQ(index, expected[code]) << "code " << code << " round " << round;
        }
    }
}

// A one-byte font decodes the same through its byte table as through the rule it was built from:
// mapped codes, ligature texts, code points 0 and past U+10FFFF, surrogates, the base encoding and
// the windows-1252 and control-byte fallbacks.
TEST(PdfFonts, ByteTableDecodesAsTheRule) {
    VPdfFontData font;
    ParseCMap("3 beginbfchar <01> <00660069> <02> <D835DC00> <03> <0000> endbfchar "
              "2 beginbfrange <41> <45> <0061> <F0> <F2> <DFFE> endbfrange",
              font);
    font.codeMap.AddRange(0x60, 0x60, 0x110000);
    font.baseEncoding = VPdfFontTables::kWinAnsi;
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    const std::string byRule = Decode(all, font);
    font.BuildByteText();
    ASSERT_TRUE(font.byteTextReady);
    EXPECT_EQ(Decode(all, font), byRule);
    EXPECT_NE(byRule.find("fi"), std::string::npos);
    font.baseEncoding = nullptr;
    font.BuildByteText();
    const std::string withoutBase = Decode(all, font);
    font.byteTextReady = false;
    EXPECT_EQ(Decode(all, font), withoutBase);
}

TEST(PdfFonts, Utf8Step) {
    int32_t n = 0;
    EXPECT_EQ(VPdfUtf8DecodeAt("\xE2\x82\xAC", 3, 0, &n), 0x20ACu);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(VPdfUtf8DecodeAt("\xE2\x82", 2, 0, &n), 0xE2u);
    EXPECT_EQ(n, 1);
}

// A page whose fonts exercise /Differences over WinAnsi (with a ToUnicode map that reads two of
// its glyphs, old-style digits, as the digits they are), a ToUnicode with ligatures and a plain
// WinAnsi font; both pages share font F1 (one object).
std::string FontPdf() {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 >>");
    const std::string resources = "/Resources << /Font << /F1 5 0 R /F2 6 0 R /F3 7 0 R >> >>";
    b.AddObject(3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R " + resources + " >>");
    b.AddStream(4, "",
                "BT /F1 12 Tf 20 250 Td (Caf\\351 \\200 \\252\\253 01) Tj ET\n"
                "BT /F2 12 Tf 20 220 Td <0102> Tj ET\n"
                "BT /F3 12 Tf 20 190 Td (na\\357ve) Tj ET");
    b.AddObject(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /BaseEncoding "
                   "/WinAnsiEncoding /Differences [48 /zerooldstyle /oneoldstyle 170 /eacute /bullet] >> "
                   "/ToUnicode 11 0 R >>");
    const std::string cmap = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                             "1 begincodespacerange <00> <FF> endcodespacerange\n"
                             "2 beginbfchar <01> <0066006C> <02> <00660069> endbfchar\n"
                             "endcmap CMapName currentdict /CMap defineresource pop end end";
    b.AddObject(6, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding "
                   "/ToUnicode 8 0 R >>");
    b.AddObject(7, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /MacRomanEncoding >>");
    b.AddStream(8, "", cmap);
    b.AddObject(9,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 10 0 R " + resources + " >>");
    b.AddStream(10, "", "BT /F1 12 Tf 20 250 Td (again) Tj ET");
    b.AddStream(11, "",
                "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                "1 begincodespacerange <00> <FF> endcodespacerange\n"
                "1 beginbfrange <30> <31> <0030> endbfrange\n"
                "endcmap CMapName currentdict /CMap defineresource pop end end");
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

TEST(PdfFonts, SharedFontDecodedOnce) {
    const std::string pdf = FontPdf();
    VPdfParser parser(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()));
    parser.ReadCrossReference();
    VPdfFile doc;
    VPdfFontCache cache;
    VPdfPageFontArray first, second;
    for (auto [page, fonts] : {std::pair{3, &first}, std::pair{9, &second}}) {
        const VPdfObject* dict = parser.GetObject(page);
        ASSERT_NE(dict, nullptr);
        parser.LoadPageFonts(dict->DictFind("Resources"), *fonts, &doc, cache);
    }
    ASSERT_EQ(first.Count(), 3);
    EXPECT_EQ(cache.Count(), 3);  // the second page decoded nothing again
    EXPECT_EQ(first[0].data, second[0].data);
    EXPECT_EQ(doc.fonts.Count(), 3);
    EXPECT_EQ(Text(first[0].data->encoding), "WinAnsiEncoding");
}

bool LoadBytes(const std::string& bytes, VPdfFile& doc) {
    return doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "");
}

std::string PdfToTextRaw(const std::string& path, int page) {
    const vtest::ToolResult r = vtest::RunTool({"pdftotext", "-raw", "-enc", "UTF-8", "-f",
                                                std::to_string(page), "-l", std::to_string(page), path, "-"});
    return std::string(r.out.begin(), r.out.end());
}

// Mend: one-byte fonts decode through their base encoding and /Differences glyph names.
TEST(PdfFontsReference, PageTextMatchesPdftotext) {
    VTEST_REQUIRE_TOOL("pdftotext");
    vtest::TempDir dir;
    const std::string pdf = FontPdf();
    ASSERT_TRUE(vtest::WriteFile(dir.File("fonts.pdf"), pdf));
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(pdf, doc));
    const std::string ours = NoSpace(Text(doc.pages[0].text));
    EXPECT_EQ(ours, NoSpace(PdfToTextRaw(dir.File("fonts.pdf"), 1)));
    EXPECT_EQ(ours, "Caf\xC3\xA9\xE2\x82\xAC\xC3\xA9\xE2\x80\xA2"
                    "01flfina\xC3\x94"
                    "ve");  // \357 is O circumflex in MacRoman

    if (vtest::RunTool({"/usr/bin/python3", "-c", "import reportlab"}).exitCode != 0)
        GTEST_SKIP() << "python3-reportlab is not installed";
    ASSERT_EQ(
        vtest::RunTool({"/usr/bin/python3", kScripts + "make_content_fixtures.py", dir.Path()}).exitCode, 0);
    vtest::Bytes shapes;
    ASSERT_TRUE(vtest::ReadFile(dir.File("shapes.pdf"), shapes));
    VPdfFile reportlab;
    ASSERT_TRUE(reportlab.LoadFromBuffer(shapes.data(), int32_t(shapes.size()), ""));
    EXPECT_EQ(NoSpace(Text(reportlab.pages[0].text)), NoSpace(PdfToTextRaw(dir.File("shapes.pdf"), 1)));
}

// One page of 200 x 200 points drawing content, with the fonts /F1 Helvetica, /F2 Times-Roman and
// /F3 Courier, a form /Fx that shows "inform" with no font of its own and marked-content
// properties /P1 with /ActualText (named).
std::string TextPagePdf(const std::string& content) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources "
                   "<< /Font << /F1 5 0 R /F2 6 0 R /F3 7 0 R >> /XObject << /Fx 8 0 R >> "
                   "/Properties << /P1 << /ActualText (named) >> >> >> >>");
    b.AddStream(4, "", content);
    b.AddObject(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    b.AddObject(6, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>");
    b.AddObject(7, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
    b.AddStream(8, "/Type /XObject /Subtype /Form /BBox [0 0 100 40]", "BT 2 10 Td (inform) Tj ET");
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

// /ActualText of a marked-content sequence (inline or by a /Properties name, in PDFDocEncoding or
// UTF-16) is the text of the glyphs it covers, in page text and search; the outermost sequence
// wins, an unclosed one ends with the stream, a stray EMC is nothing. pdftotext reads the plain
// cases as we do (it reads no /Properties name, lets an inner sequence win and drops the glyphs of
// an unclosed one), and the safedocs file that spells U+32FF with two glyphs reads as U+32FF.
TEST(PdfActualTextReference, ReplacesTheGlyphsTextAsPdftotext) {
    const struct {
        const char* content;
        const char* text;
        bool asPdftotext;
    } cases[] = {
        {"BT /F1 12 Tf 10 150 Td (Hello ) Tj /Span << /ActualText (World) >> BDC (W0r1d) Tj EMC ET",
         "HelloWorld", true},
        {"BT /F1 12 Tf 10 150 Td /Span << /ActualText <FEFF00E9> >> BDC (e') Tj EMC ( ok) Tj ET",
         "\xC3\xA9ok", true},
        {"BT /F1 12 Tf 10 150 Td /Span /P1 BDC (xyz) Tj EMC ET", "named", false},
        {"BT /F1 12 Tf 10 150 Td /Span << /ActualText (defined) >> BDC (de-) Tj 0 -14 Td (fined) Tj EMC "
         "0 -14 Td (next) Tj ET",
         "definednext", true},
        {"BT /F1 12 Tf 10 150 Td /Span << /ActualText (outer) >> BDC /Span << /ActualText (inner) >> BDC (a) "
         "Tj EMC /P BMC (b) Tj EMC (c) Tj EMC (d) Tj ET",
         "outerd", false},
        {"EMC BT /F1 12 Tf 10 150 Td (a) Tj EMC (b) Tj /Span << /ActualText (open) >> BDC (c) Tj ET",
         "abopen", false},
    };
    VTEST_REQUIRE_TOOL("pdftotext");
    vtest::TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string pdf = TextPagePdf(c.content);
        VPdfFile doc;
        ASSERT_TRUE(LoadBytes(pdf, doc));
        EXPECT_EQ(NoSpace(Text(doc.pages[0].text)), c.text);
        const std::string path = dir.File("actual" + std::to_string(index++) + ".pdf");
        ASSERT_TRUE(vtest::WriteFile(path, pdf));
        if (c.asPdftotext) {
            EXPECT_EQ(NoSpace(PdfToTextRaw(path, 1)), c.text);
        }
    }

    // The text replaced runs across lines, and a run edited since reads as its own text again.
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R >> >> >>");
    b.AddStream(4, "", std::string(cases[3].content));
    b.AddObject(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(b.File(), doc));
    VPdfSearchHit hits[2];
    EXPECT_EQ(doc.Search("defined", false, true, hits, 2), 1);
    EXPECT_EQ(doc.Search("fined", false, false, hits, 2), 1);  // "defined"'s own tail
    EXPECT_EQ(doc.Search("de-", false, false, hits, 2), 0);
    doc.pages[0].textRuns[0].text = "de*";
    ASSERT_TRUE(doc.pages[0].BuildTextAndContentBox());
    EXPECT_EQ(NoSpace(Text(doc.pages[0].text)), "de*next");

    VTEST_REQUIRE_SHARED(corpus, "corpus/pdf/safedocs/Unicode passwords/baseline");
    const std::string file = corpus + "/unicode-test-actualtext.pdf";
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(file, bytes));
    VPdfFile reiwa;
    ASSERT_TRUE(reiwa.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), ""));
    const std::string ours = NoSpace(Text(reiwa.pages[0].text));
    EXPECT_EQ(ours, NoSpace(PdfToTextRaw(file, 1)));
    EXPECT_NE(ours.find("\xE3\x8B\xBF"), std::string::npos);  // U+32FF
}

// The font is part of the graphics state with no initial value (ISO 32000-1 §9.3.1): text shown
// before any "Tf" (or after a "Q" back to a state without one, or by "Tf" with no name) shows
// nothing, as pdftotext reads it; a form drawn by "Do" takes the caller's font; a "Q" brings back
// the font of its "q" even when two others were chosen in between.
TEST(PdfTextStateReference, TextWithoutAFontShowsNothingAsPdftotext) {
    const struct {
        const char* content;
        const char* text;
        const char* font;  // the first run's font and size, when one is expected
        float size;
    } cases[] = {
        {"BT 10 150 Td (none) Tj [(arr)] TJ (quote) ' ET BT /F1 12 Tf 10 130 Td (shown) Tj ET", "shown",
         "Helvetica", 12},
        {"q BT /F1 12 Tf 10 150 Td (a) Tj ET Q BT 10 130 Td (lost) Tj ET", "a", "Helvetica", 12},
        {"BT 11 Tf 10 150 Td (noname) Tj ET", "", nullptr, 0},
        {"BT /F1 9 Tf ET q 1 0 0 1 10 100 cm /Fx Do Q", "inform", "Helvetica", 9},
        {"q BT /F1 12 Tf ET Q q 1 0 0 1 10 100 cm /Fx Do Q", "", nullptr, 0},
        {"/F1 12 Tf q /F2 8 Tf /F3 7 Tf Q BT 10 150 Td (back) Tj ET", "back", "Helvetica", 12},
    };
    VTEST_REQUIRE_TOOL("pdftotext");
    vtest::TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string pdf = TextPagePdf(c.content);
        VPdfFile doc;
        ASSERT_TRUE(LoadBytes(pdf, doc));
        EXPECT_EQ(NoSpace(Text(doc.pages[0].text)), c.text);
        if (c.font != nullptr) {
            ASSERT_GE(doc.pages[0].textRuns.Count(), 1);
            EXPECT_EQ(Text(doc.pages[0].textRuns[0].fontName), c.font);
            EXPECT_FLOAT_EQ(doc.pages[0].textRuns[0].fontSize, c.size);
        } else {
            EXPECT_EQ(doc.pages[0].textRuns.Count(), 0);
        }
        const std::string path = dir.File("font" + std::to_string(index++) + ".pdf");
        ASSERT_TRUE(vtest::WriteFile(path, pdf));
        EXPECT_EQ(NoSpace(PdfToTextRaw(path, 1)), c.text);
    }
}

// Flate-encoded gray, RGB and Indexed (4-bit and 1-bit: mend, unpacked per sample) images equal
// what pdfimages extracts (the 1-bit palette image: its source), pixel for pixel.
TEST(PdfImagesReference, FlateImagesMatchPdfimages) {
    VTEST_REQUIRE_TOOL("pdfimages");
    if (vtest::RunTool({"/usr/bin/python3", "-c", "import img2pdf, PIL"}).exitCode != 0)
        GTEST_SKIP() << "img2pdf or python3-pil is not installed";
    vtest::TempDir dir;
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kScripts + "make_image_fixtures.py", dir.Path()}).exitCode,
              0);
    for (const char* name : {"gray", "rgb", "pal4", "pal1"}) {
        SCOPED_TRACE(name);
        const std::string pdf = dir.File(std::string(name) + ".pdf");
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(pdf, bytes));
        VPdfFile doc;
        ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), ""));
        ASSERT_EQ(doc.pages[0].images.Count(), 1);
        const VPdfImage& image = doc.pages[0].images[0];
        ASSERT_EQ(vtest::RunTool({"pdfimages", "-png", pdf, dir.File(name)}).exitCode, 0);
        const std::string raw = dir.File(std::string(name) + ".rgba");
        // pdfimages writes 1-bit Indexed images as black and white, ignoring the palette: that one
        // is compared with the lossless source image img2pdf embedded.
        const std::string reference =
            std::string(name) == "pal1" ? dir.File("pal1.png") : dir.File(std::string(name) + "-000.png");
        ASSERT_EQ(vtest::RunTool(
                      {"/usr/bin/python3", "-c",
                       "import sys; from PIL import Image; "
                       "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())",
                       reference, raw})
                      .exitCode,
                  0);
        vtest::Bytes expected;
        ASSERT_TRUE(vtest::ReadFile(raw, expected));
        EXPECT_EQ(image.pixelWidth, 13);
        EXPECT_EQ(image.pixelHeight, 7);
        ASSERT_EQ(image.pixels.Size(), expected.size());
        EXPECT_EQ(0, memcmp(image.pixels.Data(), expected.data(), expected.size()));
    }
}

// Mend: JPEG 2000, CCITT and JBIG2 data add no image instead of raw noise.
TEST(PdfImages, RawRoadAndUnreadableFilters) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 842] /Contents 4 0 R "
                   "/Resources << /XObject << /A 5 0 R /B 6 0 R /C 7 0 R >> >> >>");
    b.AddStream(4, "", "q 200 0 0 100 50 600 cm /A Do Q /B Do /C Do");
    b.AddStream(
        5, "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
        std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 9));
    b.AddStream(6,
                "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /Filter /JPXDecode",
                "not a codestream");
    b.AddStream(7, "/Type /XObject /Subtype /Image /Width 8 /Height 1 /ImageMask true /Decode [1 0]",
                std::string("\x0F", 1));
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(b.File(), doc));
    const VPdfPage& page = doc.pages[0];
    ASSERT_EQ(page.images.Count(), 2);
    const VPdfImage& rgb = page.images[0];
    EXPECT_FLOAT_EQ(rgb.x, 50);
    EXPECT_FLOAT_EQ(rgb.y, 142);
    EXPECT_FLOAT_EQ(rgb.width, 200);
    EXPECT_FLOAT_EQ(rgb.height, 100);
    const uint8_t expected[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    ASSERT_EQ(rgb.pixels.Size(), 16u);
    EXPECT_EQ(0, memcmp(rgb.pixels.Data(), expected, 16));
    // The stencil paints the fill colour (black) where its samples, inverted by /Decode [1 0], are 0.
    const VPdfImage& mask = page.images[1];
    ASSERT_EQ(mask.pixels.Size(), 32u);
    EXPECT_EQ(mask.pixels.Data()[3], 0);
    EXPECT_EQ(mask.pixels.Data()[4 * 4], 0);
    EXPECT_EQ(mask.pixels.Data()[4 * 4 + 3], 255);
}

// Mend: colours stored pre-blended with a soft mask's /Matte were kept as stored, so every
// rewritten page blended them with the matte a second time (pictures washed out towards it).
TEST(PdfImages, SoftMaskMatteIsTakenOut) {
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R "
                   "/Resources << /XObject << /A 5 0 R /B 7 0 R >> >> >>");
    b.AddStream(4, "", "q 100 0 0 100 0 0 cm /A Do /B Do Q");
    // Red at half alpha over a white matte (stored 255 128 128), blue opaque, a clear pixel.
    const std::string colours("\xFF\x80\x80\x00\x00\xFF\x10\x20\x30", 9);
    b.AddStream(
        5,
        "/Type /XObject /Subtype /Image /Width 3 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        "/SMask 6 0 R",
        colours);
    b.AddStream(
        6,
        "/Type /XObject /Subtype /Image /Width 3 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
        "/Matte [1 1 1]",
        std::string("\x80\xFF\x00", 3));
    // Without /Matte the same colours are the picture's own.
    b.AddStream(
        7,
        "/Type /XObject /Subtype /Image /Width 3 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        "/SMask 8 0 R",
        colours);
    b.AddStream(
        8, "/Type /XObject /Subtype /Image /Width 3 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8",
        std::string("\x80\xFF\x00", 3));
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(LoadBytes(b.File(), doc));
    const VPdfPage& page = doc.pages[0];
    ASSERT_EQ(page.images.Count(), 2);
    const uint8_t matted[12] = {255, 2, 2, 128, 0, 0, 255, 255, 16, 32, 48, 0};
    const uint8_t plain[12] = {255, 128, 128, 128, 0, 0, 255, 255, 16, 32, 48, 0};
    ASSERT_EQ(page.images[0].pixels.Size(), 12u);
    ASSERT_EQ(page.images[1].pixels.Size(), 12u);
    EXPECT_EQ(0, memcmp(page.images[0].pixels.Data(), matted, 12));
    EXPECT_EQ(0, memcmp(page.images[1].pixels.Data(), plain, 12));
}

}  // namespace
