// Embedded font subsets: a page showing Chinese, Greek, Cyrillic and accented text through the
// installed faces is checked with qpdf (structure), pdffonts (embedded subsets), pdftotext (the
// text back exactly) and pdftoppm (ink where the text is); the subset's glyphs draw as the
// face's own; damaged faces are refused with a status, never read outside their bytes.
#include "Base/File/VFile.h"
#include "File/Document/VPdfFile/VPdfFontProgram.h"
#include "File/Document/VPdfFile/VPdfFontSubset.h"
#include "File/Document/VPdfFile/VPdfTrueType.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vtest::Str;
using vtest::V;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kZenHei = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

#define REQUIRE_FACES()                                                                                      \
    do {                                                                                                     \
        if (!VPathExists(kDejaVu) || !VPathExists(kZenHei))                                                  \
            GTEST_SKIP() << "fonts-dejavu-core and fonts-wqy-zenhei are needed";                             \
    } while (0)

// A one-page PDF whose content is content and whose fonts are the set's used subsets, named
// /E<slot> as VPdfEmbeddedFontSet::Showing names them with the prefix "E".
std::string PageWithFonts(VPdfEmbeddedFontSet& set, const std::string& content) {
    pdftest::PdfBuilder pdf;
    pdf.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    pdf.AddObject(2, "<< /Type /Pages /Kids [ 3 0 R ] /Count 1 >>");
    pdf.AddStream(4, "", content);
    auto r = [](int k) { return std::to_string(k) + " 0 R"; };
    std::string fonts;
    int n = 5;
    for (int32_t slot = 0; slot < set.SlotCount(); ++slot, n += 5) {
        if (!set.Used(slot)) continue;
        VPdfSubsetObjects built;
        EXPECT_EQ(set.Font(slot)->Build(built), VPdfSubsetStatus::kOk);
        pdf.AddObject(n, Str(built.Type0Font(r(n + 1).c_str(), r(n + 4).c_str())));
        pdf.AddObject(n + 1, Str(built.CidFont(r(n + 2).c_str())));
        pdf.AddObject(n + 2, Str(built.Descriptor(r(n + 3).c_str())));
        pdf.AddStream(n + 3, Str(built.FontFileEntries()), Str(built.program));
        pdf.AddStream(n + 4, "", Str(built.toUnicode));
        fonts += "/E" + std::to_string(slot) + " " + r(n) + " ";
    }
    pdf.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 600 300 ] /Contents 4 0 R "
                     "/Resources << /Font << " +
                         fonts + ">> >> >>");
    pdf.FinishClassic("/Root 1 0 R");
    return pdf.File();
}

// Dark pixels of a PGM rendering inside rows [top, bottom) (all rows when bottom is 0).
int DarkPixels(const vtest::Bytes& pgm, int top, int bottom) {
    std::string text(pgm.begin(), pgm.end());
    std::istringstream in(text);
    std::string magic;
    int width = 0, height = 0, depth = 0;
    in >> magic >> width >> height >> depth;
    const size_t start = size_t(in.tellg()) + 1;
    if (magic != "P5" || width <= 0 || start + size_t(width) * size_t(height) > pgm.size()) return -1;
    int dark = 0;
    for (int y = top; y < (bottom ? bottom : height); ++y)
        for (int x = 0; x < width; ++x) dark += pgm[start + size_t(y) * size_t(width) + size_t(x)] < 128;
    return dark;
}

TEST(FontSubset, PageWithMixedScriptsReadsBackAndDraws) {
    REQUIRE_FACES();
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdffonts");
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("pdftoppm");
    VPdfEmbeddedFontSet set;
    // The first line needs the CJK face (it has every character); the second is all in DejaVu
    // Sans; the third mixes them character by character (the CJK face has no Georgian).
    const std::string lines[] = {"Ж€é中文 Ωμέγα Привет 汉字", "Ωμέγα Привет", "ქართ 中文"};
    std::string content;
    float widths[3] = {};
    for (int i = 0; i < 3; ++i) {
        VPdfSubsetStatus status;
        const VString showing = set.Showing(V(lines[i]), "E", 24, &widths[i], &status);
        ASSERT_EQ(status, VPdfSubsetStatus::kOk) << lines[i];
        content += "BT 1 0 0 1 30 " + std::to_string(240 - 90 * i) + " Tm " + Str(showing) + "ET\n";
    }
    EXPECT_GT(widths[0], 24 * 10);
    EXPECT_LT(widths[0], 24 * 22);
    // U+1D11E (the G clef) is in neither face: refused, and nothing of the text enters a subset.
    const int32_t before = set.Font(0)->CodeCount();
    VPdfSubsetStatus refused;
    EXPECT_TRUE(set.Showing(V("a\xF0\x9D\x84\x9E"), "E", 24, nullptr, &refused).IsEmpty());
    EXPECT_EQ(refused, VPdfSubsetStatus::kNotCovered);
    EXPECT_EQ(set.Font(0)->CodeCount(), before);
    EXPECT_TRUE(set.Used(0));  // DejaVu Sans
    EXPECT_TRUE(set.Used(1));  // WenQuanYi Zen Hei

    vtest::TempDir dir;
    const std::string path = dir.File("subset.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, PageWithFonts(set, content)));
    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", path});
    EXPECT_EQ(check.exitCode, 0) << vtest::OutText(check) << check.err;
    EXPECT_EQ(check.err, "");

    // pdffonts: two lines, CID TrueType, Identity-H, embedded, subset, with a ToUnicode map.
    const std::string fonts = vtest::OutText(vtest::RunTool({"pdffonts", path}));
    int rows = 0;
    std::istringstream fontLines(fonts);
    std::string row;
    while (std::getline(fontLines, row)) {
        if (row.find("CID TrueType") == std::string::npos) continue;
        ++rows;
        EXPECT_EQ(row[6], '+') << row;
        EXPECT_NE(row.find("Identity-H       yes yes yes"), std::string::npos) << row;
    }
    EXPECT_EQ(rows, 2) << fonts;
    EXPECT_NE(fonts.find("+DejaVuSans "), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("+WenQuanYiZenHei "), std::string::npos) << fonts;

    const std::string text =
        vtest::OutText(vtest::RunTool({"pdftotext", "-raw", "-enc", "UTF-8", path, "-"}));
    EXPECT_EQ(text, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n\f") << text;
    if (vtest::HaveTool("mutool")) {
        const vtest::ToolResult mu = vtest::RunTool({"mutool", "draw", "-F", "txt", path});
        EXPECT_NE(vtest::OutText(mu).find(lines[0]), std::string::npos) << vtest::OutText(mu);
        EXPECT_EQ(mu.err.find("font"), std::string::npos) << mu.err;  // no complaint about the fonts
    }

    // Ink on each line's rows (72 dpi: rows from the top; baselines at 60, 150, 240), none
    // between or below them.
    const vtest::ToolResult drawn = vtest::RunTool({"pdftoppm", "-gray", "-r", "72", path});
    ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
    for (int line = 0; line < 3; ++line)
        EXPECT_GT(DarkPixels(drawn.out, 40 + 90 * line, 66 + 90 * line), 400) << line;
    EXPECT_EQ(DarkPixels(drawn.out, 70, 125), 0);
    EXPECT_EQ(DarkPixels(drawn.out, 250, 300), 0);
}

// Each code of a subset draws the face's own glyph (the outline, composites included, as our
// TrueType reader and FreeType read it), and the subset is far smaller than the face.
TEST(FontSubset, GlyphsAreTheFacesOwn) {
    REQUIRE_FACES();
    VPdfSubsetFont font;
    ASSERT_EQ(font.OpenFile(kDejaVu, 0, "DejaVuSans"), VPdfSubsetStatus::kOk);
    // é, Ǆ and ǻ are composites in DejaVu Sans; the rest simple; space is empty.
    const char32_t characters[] = {U'é', U'Ǆ', U'ǻ', U'Ж', U'Ω', U' ', U'€', U'A'};
    std::vector<uint16_t> codes;
    for (char32_t c : characters) codes.push_back(font.Code(uint32_t(c)));
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], i + 1);
    EXPECT_EQ(font.Code(U'é'), 1);    // a repeat keeps its code
    EXPECT_EQ(font.Code(0x4E2D), 0);  // 中: not in the face
    VPdfSubsetObjects built;
    ASSERT_EQ(font.Build(built), VPdfSubsetStatus::kOk);
    EXPECT_LT(built.program.Size(), 20000u);
    EXPECT_EQ(Str(built.baseFont).substr(6), "+DejaVuSans");
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(built.baseFont.Data()[i] >= 'A' && built.baseFont.Data()[i] <= 'Z');
    EXPECT_NE(Str(built.toUnicode).find("<0001> <00E9>"), std::string::npos);
    EXPECT_NE(Str(built.widths).find("[ 1 [ 615 "), std::string::npos) << Str(built.widths);

    const VByteBuffer face = VReadFileBytes(kDejaVu);
    VPdfTrueTypeFace original, subset;
    ASSERT_TRUE(original.Open(face.Data(), face.Size()));
    ASSERT_TRUE(subset.Open(built.program.Data(), built.program.Size()));
    VPdfFontLibrary library;
    VPdfFontProgram freetype;
    ASSERT_TRUE(freetype.Open(library, built.program));
    for (size_t i = 0; i < codes.size(); ++i) {
        VPdfPath a, b, c;
        ASSERT_TRUE(original.DecodeGlyph(original.GlyphIndex(uint32_t(characters[i])), a));
        ASSERT_TRUE(subset.DecodeGlyph(codes[i], b));
        ASSERT_TRUE(freetype.Outline(codes[i], c));
        ASSERT_EQ(a.segments.Count(), b.segments.Count()) << i;
        EXPECT_EQ(a.segments.Count() > 0, characters[i] != U' ') << i;
        EXPECT_GT(c.segments.Count(), 0 + (characters[i] == U' ' ? -1 : 0)) << i;
        for (int32_t k = 0; k < a.segments.Count(); ++k) {
            EXPECT_EQ(a.segments.At(k)->kind, b.segments.At(k)->kind);
            EXPECT_EQ(a.segments.At(k)->a, b.segments.At(k)->a);
            EXPECT_EQ(a.segments.At(k)->b, b.segments.At(k)->b);
        }
        EXPECT_EQ(original.Advance(original.GlyphIndex(uint32_t(characters[i])), 0),
                  subset.Advance(codes[i], 0));
    }
}

// Damaged faces: each gives a status, never a crash or a read outside the bytes (the sanitizers
// watch), and a set whose only face is damaged says so instead of showing anything.
TEST(FontSubset, DamagedFacesAreRefused) {
    REQUIRE_FACES();
    const VByteBuffer good = VReadFileBytes(kDejaVu);
    ASSERT_FALSE(good.IsEmpty());
    VPdfTrueTypeFace probe;
    ASSERT_TRUE(probe.Open(good.Data(), good.Size()));
    const uint32_t glyphE = probe.GlyphIndex(U'é');
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        VPdfSubsetStatus open;   // OpenBytes
        VPdfSubsetStatus build;  // Build after asking for é and Ж (when it opened)
    };
    auto be32 = [](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (24 - 8 * i));
    };
    // The directory record of a table, by tag.
    auto record = [](const std::string& b, const char* tag) -> size_t {
        const size_t tables = (uint8_t(b[4]) << 8) | uint8_t(b[5]);
        for (size_t t = 0; t < tables; ++t)
            if (memcmp(b.data() + 12 + 16 * t, tag, 4) == 0) return 12 + 16 * t;
        return 0;
    };
    auto tableAt = [&](const std::string& b, const char* tag) {
        const size_t r = record(b, tag);
        return size_t((uint8_t(b[r + 8]) << 24) | (uint8_t(b[r + 9]) << 16) | (uint8_t(b[r + 10]) << 8) |
                      uint8_t(b[r + 11]));
    };
    const Case cases[] = {
        {"truncated to 40 bytes", [](std::string& b) { b.resize(40); }, VPdfSubsetStatus::kDamaged,
         VPdfSubsetStatus::kOk},
        {"no glyf", [&](std::string& b) { b[record(b, "glyf")] = 'x'; }, VPdfSubsetStatus::kDamaged,
         VPdfSubsetStatus::kOk},
        {"loca past the end", [&](std::string& b) { be32(b, record(b, "loca") + 8, 0xFFFFFF00u); },
         VPdfSubsetStatus::kDamaged, VPdfSubsetStatus::kOk},
        {"glyph offsets past glyf",
         [&](std::string& b) {
             ASSERT_TRUE(probe.longLoca);  // DejaVu Sans: 32-bit offsets
             const size_t loca = tableAt(b, "loca");
             for (uint32_t g = glyphE; g < glyphE + 2; ++g) b[loca + 4 * g] = char(0x7F);
         },
         VPdfSubsetStatus::kOk, VPdfSubsetStatus::kDamaged},
        {"component beyond the glyphs",
         [&](std::string& b) {
             // é's first component index (after the 10-byte header and the flags) made 0xFFFF.
             const size_t loca = tableAt(b, "loca"), glyf = tableAt(b, "glyf");
             size_t at = glyf;
             for (int i = 0; i < 4; ++i)
                 at += size_t(uint8_t(b[loca + 4 * glyphE + size_t(i)])) << (24 - 8 * i);
             ASSERT_LT(int16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1])), 0);  // a composite
             b[at + 12] = char(0xFF);
             b[at + 13] = char(0xFF);
         },
         VPdfSubsetStatus::kOk, VPdfSubsetStatus::kDamaged},
        {"collection naming a face outside it",
         [&](std::string& b) {
             std::string ttc = "ttcf";
             ttc += std::string("\x00\x01\x00\x00\x00\x00\x00\x01", 8);
             ttc += std::string("\x7F\xFF\xFF\xF0", 4);
             b = ttc + b;
         },
         VPdfSubsetStatus::kDamaged, VPdfSubsetStatus::kOk},
    };
    for (const Case& c : cases) {
        std::string bytes = Str(good);
        c.damage(bytes);
        VPdfSubsetFont font;
        const VPdfSubsetStatus opened =
            font.OpenBytes(VByteBuffer::FromBytes(bytes.data(), uint32_t(bytes.size())), 0, "Damaged");
        EXPECT_EQ(opened, c.open) << c.what;
        if (opened != VPdfSubsetStatus::kOk) continue;
        (void)font.Code(U'é');
        (void)font.Code(U'Ж');
        VPdfSubsetObjects built;
        EXPECT_EQ(font.Build(built), c.build) << c.what;
    }
    EXPECT_STRNE(VPdfSubsetStatusText(VPdfSubsetStatus::kDamaged), "");

    // A file past the budget is refused by its size, before it is read (a sparse file here).
    vtest::TempDir big;
    const std::string huge = big.File("huge.ttf");
    ASSERT_TRUE(vtest::WriteFile(huge, Str(good)));
    std::filesystem::resize_file(huge, uintmax_t(VPdfSubsetBudget::kMaxFontFileBytes) + 1);
    VPdfSubsetFont tooLarge;
    EXPECT_EQ(tooLarge.OpenFile(huge.c_str(), 0, "Huge"), VPdfSubsetStatus::kTooLarge);
    EXPECT_EQ(VPdfSubsetFont().OpenFile(big.File("absent.ttf").c_str(), 0, "Absent"),
              VPdfSubsetStatus::kNotFound);

    // A set over a damaged file: the error, not a font.
    vtest::TempDir dir;
    const std::string broken = dir.File("broken.ttf");
    ASSERT_TRUE(vtest::WriteFile(broken, Str(good).substr(0, 5000)));
    const VPdfFaceFile faces[] = {{broken.c_str(), "Broken"}};
    VPdfEmbeddedFontSet set(false, faces, 1);
    VPdfSubsetStatus status;
    EXPECT_TRUE(set.Showing(V("Жж"), "E", 12, nullptr, &status).IsEmpty());
    EXPECT_EQ(status, VPdfSubsetStatus::kDamaged);
}

}  // namespace
