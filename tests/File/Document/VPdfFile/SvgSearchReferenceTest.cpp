// The SVG renderer and the text search on real files, against reference tools: every page of the
// shared PDF corpus in every theme and rotation, the R manuals and a sample of the LaTeX manuals
// render to well-formed XML (xmllint --noout) in valid UTF-8; strings from a hostile file come out
// as text and never as markup (svg_check.py: only the renderer's own elements and attributes);
// search counts per page equal pdfgrep's, and every hit rectangle lies on its run.
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfSearch.h"
#include "File/Image/VPngFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pdftest::PdfFilesUnder;
using pdftest::Text;

bool LoadPath(const std::string& path, VPdfFile& doc) {
    vtest::Bytes bytes;
    return vtest::ReadFile(path, bytes) && doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), "");
}

// Renders one page, checks its UTF-8 and writes it into dir; the file name, or "" after a failure.
std::string RenderToFile(VPdfFile& doc, int32_t page, int32_t rotation, int32_t theme,
                         const vtest::TempDir& dir, const std::string& label, int64_t serial) {
    const VString svg = doc.RenderPageSvg(page, rotation, theme);
    EXPECT_FALSE(svg.IsEmpty()) << label << " page " << page + 1;
    EXPECT_TRUE(VIsValidUtf8(svg.Data(), uint64_t(svg.Length())))
        << label << " page " << page + 1 << " rotation " << rotation << " theme " << theme;
    const std::string file = dir.File(std::to_string(serial) + ".svg");
    if (!vtest::WriteFile(file, svg.Data(), size_t(svg.Length()))) return "";
    return file;
}

// xmllint --noout over the files, a few hundred per run; names every file it rejects.
void ExpectWellFormed(const std::vector<std::string>& files,
                      const std::map<std::string, std::string>& labels) {
    for (size_t at = 0; at < files.size(); at += 400) {
        std::vector<std::string> argv = {"xmllint", "--noout"};
        for (size_t i = at; i < std::min(files.size(), at + 400); ++i) argv.push_back(files[i]);
        const vtest::ToolResult r = vtest::RunTool(argv);
        if (r.exitCode == 0) continue;
        ADD_FAILURE() << "xmllint: " << r.err.substr(0, 2000);
        for (size_t i = at; i < std::min(files.size(), at + 400); ++i) {
            if (r.err.find(files[i]) != std::string::npos)
                ADD_FAILURE() << "not well-formed: " << labels.at(files[i]);
        }
    }
}

struct Sample {
    bool everyCombination;  // all four themes in all four rotations, else one per page in turn
    size_t fileStep;        // every n-th file
    int32_t pageStep;       // every n-th page
};

void RenderCorpus(const std::vector<std::string>& all, const Sample& sample, const char* corpus) {
    VTEST_REQUIRE_TOOL("xmllint");
    vtest::TempDir dir;
    std::vector<std::string> files;
    std::map<std::string, std::string> labels;
    int64_t serial = 0;
    int loaded = 0;
    for (size_t f = 0; f < all.size(); f += sample.fileStep) {
        VPdfFile doc;
        if (!LoadPath(all[f], doc)) continue;  // a password or damage
        ++loaded;
        for (int32_t p = 0; p < doc.PageCount(); p += sample.pageStep) {
            for (int32_t combination = 0; combination < 16; ++combination) {
                int32_t theme = combination % 4;
                int32_t rotation = 90 * (combination / 4);
                if (!sample.everyCombination) {
                    if (combination > 0) break;
                    theme = p % 4;
                    rotation = 90 * ((p / 4) % 4);
                }
                const std::string label = all[f] + " page " + std::to_string(p + 1) + " rotation " +
                                          std::to_string(rotation) + " theme " + std::to_string(theme);
                const std::string file = RenderToFile(doc, p, rotation, theme, dir, label, serial++);
                if (file.empty()) continue;
                files.push_back(file);
                labels[file] = label;
            }
        }
    }
    if (loaded == 0) GTEST_SKIP() << corpus << ": no file loaded";
    ExpectWellFormed(files, labels);
    printf("[ svg      ] %s: %d files, %zu pages rendered and checked\n", corpus, loaded, files.size());
}

TEST(SvgCorpus, SharedCorpusInEveryThemeAndRotation) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf");
    RenderCorpus(PdfFilesUnder(folder), {true, 1, 1}, "shared corpus/pdf");
}

TEST(SvgCorpus, RManuals) {
    std::vector<std::string> files = PdfFilesUnder("/usr/share/R/doc/manual");
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& f) { return f.find("refman") != std::string::npos; }),
                files.end());
    if (files.empty()) GTEST_SKIP() << "no R manuals (Debian package r-doc-pdf); skipping";
    RenderCorpus(files, {false, 1, 3}, "r-doc-pdf");
}

TEST(SvgCorpus, TexliveManualsSample) {
    const std::vector<std::string> files = pdftest::TexliveLatexManuals();
    if (files.empty()) GTEST_SKIP() << "no LaTeX manuals (Debian package texlive-latex-base-doc); skipping";
    RenderCorpus(files, {false, 20, 2}, "texlive-latex-base-doc");
}

// A file whose every string is hostile markup: shown text, annotation ids and contents, a link URI
// and a font name. Rendered in every theme and rotation, the strings must come out as text.
TEST(SvgHostile, FileStringsStayText) {
    VTEST_REQUIRE_TOOL("xmllint");
    VTEST_REQUIRE_TOOL("python3");
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R >> >> /Annots [6 0 R 7 0 R 8 0 R 9 0 R] >>");
    b.AddStream(
        4, "",
        "BT /F1 12 Tf 20 250 Td (<script>alert\\(1\\)</script>) Tj 0 -20 Td (\" onload=\"alert\\(2\\)) Tj "
        "0 -20 Td (]]></svg><svg onload=alert\\(3\\)>) Tj 0 -20 Td (\\001\\033\\037ctl\\177&amp;) Tj "
        "0 -20 Td (<![CDATA[x]]>) Tj ET");
    b.AddObject(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Evil#22#3E#3Cscript#3E-Bold >>");
    b.AddObject(
        6, "<< /Type /Annot /Subtype /Highlight /Rect [10 10 60 30] /NM (\"><script>alert\\(4\\)</script>) "
           "/Contents (</title><script>alert\\(5\\)</script>) /C [1 0 0] >>");
    b.AddObject(7, "<< /Type /Annot /Subtype /Text /Rect [70 10 120 30] /NM (id' onmouseover='x) "
                   "/Contents (<img src=x onerror=alert\\(6\\)>\\r\\n]]>) >>");
    b.AddObject(8, "<< /Type /Annot /Subtype /StrikeOut /Rect [130 10 180 30] /NM <FEFF003C0073D800> "
                   "/Contents <FEFF0022FFFE0001> >>");
    b.AddObject(9, "<< /Type /Annot /Subtype /Link /Rect [190 10 240 30] "
                   "/A << /S /URI /URI (javascript:alert\\(\"</svg>\"\\)) >> >>");
    b.FinishClassic("/Root 1 0 R");
    VPdfFile doc;
    ASSERT_TRUE(
        doc.LoadFromBuffer(reinterpret_cast<const uint8_t*>(b.File().data()), int32_t(b.File().size()), ""));
    // A page built in memory carries what a file cannot: ill-formed UTF-8 and raw control bytes.
    const int32_t extra = doc.AddBlankPage(300, 200);
    ASSERT_EQ(extra, 1);
    VPdfTextRun run;
    run.text = VString("\xFF<b>\xC0\xBC\xED\xA0\x80\x0B\x0C\x1B</svg>\xEF\xBF\xBE", 22);
    run.fontName = "x\"<y>";
    ASSERT_TRUE(doc.GetPage(extra)->AddTextRun(run));
    VPdfAnnotation note;
    note.type = kVPdfAnnotText;
    note.id = VString("\x01\"\xFE", 3);
    note.contents = "]]><!-- -->";
    ASSERT_TRUE(doc.AddAnnotation(extra, note));

    vtest::TempDir dir;
    std::vector<std::string> files;
    std::map<std::string, std::string> labels;
    int64_t serial = 0;
    for (int32_t page = 0; page < doc.PageCount(); ++page) {
        for (int32_t combination = 0; combination < 16; ++combination) {
            const std::string label = "hostile page " + std::to_string(page + 1);
            const std::string file =
                RenderToFile(doc, page, 90 * (combination / 4), combination % 4, dir, label, serial++);
            ASSERT_FALSE(file.empty());
            files.push_back(file);
            labels[file] = label;
        }
    }
    ExpectWellFormed(files, labels);
    std::vector<std::string> argv = {"/usr/bin/python3", pdftest::kScripts + "svg_check.py"};
    argv.insert(argv.end(), files.begin(), files.end());
    const vtest::ToolResult r = vtest::RunTool(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string report(r.out.begin(), r.out.end());
    std::istringstream lines(report);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        ++checked;
        EXPECT_NE(line.find("\"verdict\": \"ok\""), std::string::npos) << line;
    }
    EXPECT_EQ(checked, int(files.size()));
    // The markup survives as characters of text elements and titles (JSON-escaped by the checker).
    for (const char* shown : {"<script>alert(1)</script>", "\\\" onload=\\\"alert(2)",
                              "]]></svg><svg onload=alert(3)>", "</title><script>alert(5)</script>",
                              "<img src=x onerror=alert(6)>]]>", "<![CDATA[x]]>", "]]><!-- -->"}) {
        EXPECT_NE(report.find(shown), std::string::npos) << shown;
    }
    // Neither the link URI nor the font names are written anywhere.
    for (const VString& svg : {doc.RenderPageSvg(0, 0, 0), doc.RenderPageSvg(1, 0, 0)}) {
        EXPECT_EQ(Text(svg).find("javascript"), std::string::npos);
        EXPECT_EQ(Text(svg).find("Evil"), std::string::npos);
    }
}

// Hit counts per page against pdfgrep -p -i -F on a file with one run per line, and every hit's
// rectangle inside the box of the run that holds it.
TEST(SearchReference, CountsPerPageEqualPdfgrep) {
    VTEST_REQUIRE_TOOL("pdfgrep");
    VTEST_REQUIRE_TOOL("python3");
    vtest::TempDir dir;
    const std::string pdf = dir.File("search.pdf");
    const vtest::ToolResult made =
        vtest::RunTool({"/usr/bin/python3", pdftest::kScripts + "make_search_fixture.py", pdf});
    if (made.exitCode != 0) GTEST_SKIP() << "reportlab (python3-reportlab) is missing: " << made.err;
    VPdfFile doc;
    ASSERT_TRUE(LoadPath(pdf, doc));
    ASSERT_EQ(doc.PageCount(), 3);
    for (const char* keyword : {"pdf", "PDF", "cat", "search", "a", "aa", "the", "x-cat", "cat.", "PDFPDF",
                                "t c", "under_score", "!", "nothing here", "zzz"}) {
        const vtest::ToolResult ref = vtest::RunTool({"pdfgrep", "-p", "-i", "-F", keyword, pdf});
        ASSERT_TRUE(ref.exitCode == 0 || ref.exitCode == 1) << ref.err;
        std::vector<int> expected(3, 0);
        std::istringstream lines(std::string(ref.out.begin(), ref.out.end()));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t colon = line.find(':');
            ASSERT_NE(colon, std::string::npos) << line;
            expected[size_t(std::stoi(line.substr(0, colon)) - 1)] = std::stoi(line.substr(colon + 1));
        }
        std::vector<VPdfSearchHit> hits(64);
        const int32_t total = doc.Search(keyword, false, false, hits.data(), 64);
        ASSERT_LE(total, 64) << keyword;
        std::vector<int> ours(3, 0);
        for (int32_t i = 0; i < total; ++i) {
            const VPdfSearchHit& h = hits[size_t(i)];
            ++ours[size_t(h.pageIndex)];
            // The run that holds the hit: one run per line, so exactly one run contains it.
            const VPdfPage& page = doc.pages[h.pageIndex];
            std::vector<int32_t> starts(size_t(page.textRuns.Count())), ends(size_t(page.textRuns.Count()));
            VString text;
            ASSERT_TRUE(VPdfBuildSearchText(page, text, starts.data(), ends.data()));
            bool inside = false;
            for (int32_t r = 0; r < page.textRuns.Count(); ++r) {
                if (h.offset < starts[size_t(r)] || h.offset + h.length > ends[size_t(r)]) continue;
                const VPdfTextRun& run = page.textRuns[r];
                const float right = std::max(run.x + run.width, h.x + 8);  // the 8-point minimum width
                inside = h.x >= run.x - 0.01f && h.x + h.width <= right + 0.01f && h.y >= run.y - 0.01f &&
                         h.y + h.height <= run.y + std::max(run.lineHeight, 12.0f) + 0.01f;
                EXPECT_TRUE(inside) << keyword << " on page " << h.pageIndex + 1 << " at " << h.x << ","
                                    << h.y << " run " << run.x << "," << run.y << " w " << run.width;
                // Without recorded glyphs the hit covers exactly the share of the run's width its
                // bytes have (with them it is where the glyphs are drawn: GlyphRenderingTest).
                const int32_t k = ends[size_t(r)] - starts[size_t(r)];
                if (run.glyphBytes == 0) {
                    EXPECT_NEAR(h.x, run.x + float(h.offset - starts[size_t(r)]) / float(k) * run.width,
                                0.01f);
                }
            }
            EXPECT_TRUE(inside || h.length == 0) << keyword << " hit across runs";
        }
        EXPECT_EQ(ours, expected) << keyword;
    }
}

// The occurrences of keyword (ASCII, small letters) in text, ASCII capitals and the ligatures fi,
// fl, ff, ffi and ffl read as their small letters, matches not overlapping.
int CountFolded(std::string text, const std::string& keyword) {
    static const std::pair<const char*, const char*> kLigatures[] = {{"\xEF\xAC\x80", "ff"},
                                                                     {"\xEF\xAC\x81", "fi"},
                                                                     {"\xEF\xAC\x82", "fl"},
                                                                     {"\xEF\xAC\x83", "ffi"},
                                                                     {"\xEF\xAC\x84", "ffl"}};
    for (const auto& [ligature, letters] : kLigatures) {
        for (size_t at = text.find(ligature); at != std::string::npos; at = text.find(ligature, at))
            text.replace(at, 3, letters);
    }
    for (char& c : text) c = char(std::tolower(uint8_t(c)));
    int count = 0;
    for (size_t at = text.find(keyword); at != std::string::npos;
         at = text.find(keyword, at + keyword.size()))
        ++count;
    return count;
}

// Hit counts on a real manual against pdftotext's text: ten words that the manual spells with the
// ligatures fi, fl, ff or ffi (which search folds to their letters) and ten without; pdftotext
// joins a word hyphenated at a line end, as the search does ("pack-" / "age" is one "package").
TEST(SearchReference, ManualCountsEqualPdftotext) {
    VTEST_REQUIRE_TOOL("pdftotext");
    const std::string pdf = "/usr/share/R/doc/manual/R-exts.pdf";
    VPdfFile doc;
    if (!LoadPath(pdf, doc)) GTEST_SKIP() << pdf << " is missing (package r-doc-pdf)";
    const vtest::ToolResult ref = vtest::RunTool({"pdftotext", pdf, "-"});
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    const std::string text(ref.out.begin(), ref.out.end());
    for (const char* keyword :
         {"defined", "file",      "first",    "find",      "different", "specific", "effect",
          "flag",    "efficient", "suffix",   "package",   "function",  "the",      "library",
          "install", "object",    "vignette", "namespace", "compiler",  "variable"}) {
        EXPECT_EQ(doc.Search(keyword, false, false, nullptr, 0), CountFolded(text, keyword)) << keyword;
    }
}

}  // namespace

namespace {

// The SVG of text-free pages, rasterised by rsvg-convert, against our own raster renderer at the
// same size: rsvg smooths edges and the raster renderer does not, so a pixel agrees when each
// channel is within 24, and nearly all must. Two pages are left out: the even-odd page, since the
// SVG carries no fill rule (nonzero by SVG's default) while the raster renderer fills even-odd, and
// the image page, since rsvg interpolates an enlarged 4 x 3 image where the raster renderer takes
// the nearest pixel (the data URIs themselves are checked by SvgImages.DataUrisAndTheCache).
TEST(SvgReference, TextFreePagesAgreeWithOurRaster) {
    VTEST_REQUIRE_TOOL("rsvg-convert");
    vtest::TempDir dir;
    const vtest::ToolResult made =
        vtest::RunTool({"/usr/bin/python3", pdftest::kScripts + "make_raster_fixtures.py", dir.Path()});
    if (made.exitCode != 0) GTEST_SKIP() << "python3-reportlab is needed to make the fixtures: " << made.err;
    for (const char* name :
         {"rectangles", "lines", "curves", "rotate0", "rotate90", "rotate180", "rotate270"}) {
        SCOPED_TRACE(name);
        VPdfFile doc;
        ASSERT_TRUE(LoadPath(dir.File(std::string(name) + ".pdf"), doc));
        const VString svg = doc.RenderPageSvg(0, 0, kVPdfThemeNormal);
        const std::string svgFile = dir.File(std::string(name) + ".svg");
        const std::string pngFile = dir.File(std::string(name) + "-rsvg.png");
        ASSERT_TRUE(vtest::WriteFile(svgFile, svg.Data(), size_t(svg.Length())));
        const vtest::ToolResult ran =
            vtest::RunTool({"rsvg-convert", "-w", "800", "-h", "600", "-o", pngFile, svgFile});
        ASSERT_EQ(ran.exitCode, 0) << ran.err;
        vtest::Bytes png;
        ASSERT_TRUE(vtest::ReadFile(pngFile, png));
        VPngFile decoder;
        ASSERT_TRUE(decoder.Parse(png.data(), int32_t(png.size())));
        VByteBuffer theirs;
        ASSERT_TRUE(decoder.DecodeRgba(theirs));
        ASSERT_EQ(decoder.Width(), 800);
        ASSERT_EQ(decoder.Height(), 600);
        VByteBuffer ours;
        ASSERT_TRUE(doc.RenderPageRgba(0, 800, 600, 0, kVPdfThemeNormal, ours));
        ASSERT_EQ(ours.Size(), theirs.Size());
        int64_t same = 0;
        const int64_t pixels = 800 * 600;
        for (int64_t i = 0; i < pixels; ++i) {
            const uint8_t* p = ours.Data() + 4 * i;
            const uint8_t* q = theirs.Data() + 4 * i;
            // rsvg leaves what nothing covers transparent; the page background is drawn, so
            // compare colours over white.
            bool agree = true;
            for (int c = 0; c < 3; ++c) {
                const int over = (q[c] * q[3] + 255 * (255 - q[3])) / 255;
                agree = agree && std::abs(p[c] - over) <= 24;
            }
            same += agree ? 1 : 0;
        }
        const double share = double(same) / double(pixels);
        EXPECT_GE(share, 0.97);
        printf("[ svg      ] %-10s %.3f%% of pixels agree between rsvg-convert and our raster\n", name,
               100 * share);
    }
}

}  // namespace
