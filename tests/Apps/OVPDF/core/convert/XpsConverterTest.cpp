// XPS conversion: complete XPS and OpenXPS packages written here (relationships, document
// sequence, document, pages and a DejaVu font part), zipped by zip, are read by mutool as the
// reference: our page sizes and every run's text and origin must match its structured text, except
// the text of a nested canvas, which we leave out. Then the unit and default rules on small packages.
#include "Apps/OVPDF/core/convert/PDFXpsConverter.h"
#include "Data/Archive/VZipFile.h"
#include "support/TestSupport.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

using vtest::Str;

// Passes the fixed title "doc", which the tests expect back in pdf.info.title, and widens the byte
// count to int64_t. The result is the converter's own true or false, so refusals can be tested
// through it too.
bool Convert(const Bytes& data, VPdfFile& pdf) {
    return ConvertXpsToPdf(data.data(), int64_t(data.size()), VString("doc"), pdf);
}

// The two dialects differ in these strings alone; the part names and page bodies are shared. The
// name also serves as the suffix of the source folder and as the package's file extension, so
// "oxps" gives src-oxps and doc.oxps.
struct Namespaces {
    const char* name;
    const char* fixed;           // the fixed-format namespace
    const char* representation;  // relationship type of the document sequence
};
const Namespaces kXps = {"xps", "http://schemas.microsoft.com/xps/2005/06",
                         "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation"};
const Namespaces kOpenXps = {"oxps", "http://schemas.openxps.org/oxps/v1.0",
                             "http://schemas.openxps.org/oxps/v1.0/fixedrepresentation"};

// Sizes and positions are in units of 1/96 inch, so 816 x 1056 becomes 612 x 792 points (times
// 0.75). Each string must begin with exactly "<FixedPage", because WritePackage inserts the
// namespace right after those characters. The literal with the umlauts is split before the "e",
// since a hex escape would otherwise take that letter as another digit.
const char* const kPages[] = {
    // Letter size: 612 x 792 points.
    "<FixedPage Width=\"816\" Height=\"1056\" xml:lang=\"en-US\">"
    "<Path Data=\"M 10,10 L 200,10\" Stroke=\"#FF000000\"/>"
    "<Glyphs Fill=\"#FF000000\" FontUri=\"/Resources/font.ttf\" FontRenderingEmSize=\"16\" OriginX=\"96\" "
    "OriginY=\"192\" UnicodeString=\"Hello page one\"/>"
    "<Glyphs Fill=\"#FF000000\" FontUri=\"/Resources/font.ttf\" FontRenderingEmSize=\"20\" OriginX=\"100.5\" "
    "OriginY=\"300\" UnicodeString=\"Second &amp; &lt;line&gt;\"/>"
    "<Canvas><Glyphs Fill=\"#FF000000\" FontUri=\"/Resources/font.ttf\" FontRenderingEmSize=\"16\" "
    "OriginX=\"96\" OriginY=\"700\" UnicodeString=\"NESTED\"/></Canvas>"
    "<Glyphs Fill=\"#FF000000\" FontUri=\"/Resources/font.ttf\" FontRenderingEmSize=\"13.5\" OriginX=\"200\" "
    "OriginY=\"500\" UnicodeString=\"Gr\xC3\xBC\xC3\x9F"
    "e aus XPS\"/>"
    "</FixedPage>",
    "<FixedPage Width=\"600\" Height=\"800\">"
    "<Glyphs Fill=\"#FF0000FF\" FontUri=\"/Resources/font.ttf\" FontRenderingEmSize=\"24\" OriginX=\"50\" "
    "OriginY=\"100\" UnicodeString=\"Page two\"/>"
    "</FixedPage>",
    // Only nested text: an empty page.
    "<FixedPage Width=\"1000\" Height=\"700\"><Canvas RenderTransform=\"1,0,0,1,10,10\">"
    "<Glyphs Fill=\"#FF000000\" FontUri=\"/Resources/font.ttf\" FontRenderingEmSize=\"16\" OriginX=\"96\" "
    "OriginY=\"96\" UnicodeString=\"NESTED\"/></Canvas></FixedPage>",
};

// Writes the package's parts into folder/src and zips them into folder/<name>.
void WritePackage(const vtest::TempDir& dir, const Namespaces& ns, const std::string& fontPath) {
    // Both packages are written under the same temporary folder, so each gets a source folder of
    // its own.
    const std::string src = dir.File(std::string("src-") + ns.name);
    // Returns nothing, as a function using ASSERT_TRUE must. Names are relative to the package
    // root.
    auto put = [&](const std::string& name, const std::string& text) {
        ASSERT_TRUE(vtest::WriteFile(src + "/" + name, text)) << name;
    };
    // With -p the parents are made too, among them Documents/1, which holds the document part
    // itself.
    ASSERT_EQ(vtest::RunTool({"mkdir", "-p", src + "/_rels", src + "/Documents/1/Pages", src + "/Resources"})
                  .exitCode,
              0);
    // Gives a media type to each file extension used in the package. A part with a new extension
    // needs a Default entry here.
    put("[Content_Types].xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"fdseq\" "
        "ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
        "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
        "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
        "<Default Extension=\"ttf\" ContentType=\"application/vnd.ms-opentype\"/></Types>");
    // The entry point of the package: a reader looks for the relationship of the dialect's own
    // type and follows its target to the document sequence. From there the path goes to the fixed
    // document, then to its pages.
    put("_rels/.rels", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                                   "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                   "<Relationship Id=\"R1\" Type=\"") +
                           ns.representation +
                           "\" Target=\"/FixedDocumentSequence.fdseq\"/></Relationships>");
    put("FixedDocumentSequence.fdseq",
        std::string("<FixedDocumentSequence xmlns=\"") + ns.fixed +
            "\"><DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/>"
            "</FixedDocumentSequence>");
    std::string fdoc = std::string("<FixedDocument xmlns=\"") + ns.fixed + "\">";
    for (size_t i = 0; i < std::size(kPages); ++i) {
        std::string page = kPages[i];
        // "<FixedPage" is 10 characters long, so the namespace lands between the element's name
        // and its first attribute: <FixedPage xmlns="..." Width="816" ...
        page.insert(10, std::string(" xmlns=\"") + ns.fixed + "\"");
        put("Documents/1/Pages/" + std::to_string(i + 1) + ".fpage", page);
        // The source is relative to the document part: Pages/1.fpage in
        // /Documents/1/FixedDocument.fdoc means /Documents/1/Pages/1.fpage.
        fdoc += "<PageContent Source=\"Pages/" + std::to_string(i + 1) + ".fpage\"/>";
    }
    put("Documents/1/FixedDocument.fdoc", fdoc + "</FixedDocument>");
    // The font goes to the very part that each Glyphs names in its FontUri, /Resources/font.ttf.
    Bytes font;
    ASSERT_TRUE(vtest::ReadFile(fontPath, font));
    ASSERT_TRUE(vtest::WriteFile(src + "/Resources/font.ttf", font));
    // The two arguments after the script become $0 (the source folder) and $1 (the archive), so
    // their paths need no quoting inside the script. The cd makes the entry names relative to the
    // package root, and the quotes keep the shell from reading the brackets as a pattern. The
    // pages are listed by name, so one added to kPages must be added here as well.
    const auto r = vtest::RunTool(
        {"sh", "-c",
         "cd \"$0\" && zip -q \"$1\" '[Content_Types].xml' _rels/.rels FixedDocumentSequence.fdseq "
         "Documents/1/FixedDocument.fdoc Documents/1/Pages/1.fpage Documents/1/Pages/2.fpage "
         "Documents/1/Pages/3.fpage Resources/font.ttf",
         src, dir.File(std::string("doc.") + ns.name)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// mutool's structured text flattened by python: "P width height" per page and
// "L x baseline text" per line (the first character's origin).
const char kFlatten[] = R"PY(
import sys, xml.etree.ElementTree as ET
for page in ET.parse(sys.argv[1]).getroot().iter('page'):
    print('P', page.get('width'), page.get('height'))
    for line in page.iter('line'):
        chars = list(line.iter('char'))
        print('L', chars[0].get('x'), chars[0].get('y'), ''.join(c.get('c') for c in chars))
)PY";

// Each dialect's package goes through mutool and through our converter. The flattened reference is
// then read line by line: a P line closes the count of the page before it and opens the next, and
// an L line is compared with our next run. The runs must therefore come in the reference's order.
TEST(XpsConverter, RunsMatchMutoolStructuredText) {
    VTEST_REQUIRE_TOOL("mutool");
    VTEST_REQUIRE_TOOL("zip");
    const std::string fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    Bytes probe;
    // The bytes are read only to learn whether the font is there; WritePackage reads it again for
    // the package.
    if (!vtest::ReadFile(fontPath, probe)) GTEST_SKIP() << "DejaVu Sans (fonts-dejavu-core) is not installed";
    vtest::TempDir dir;
    for (const Namespaces* ns : {&kXps, &kOpenXps}) {
        SCOPED_TRACE(ns->name);
        WritePackage(dir, *ns, fontPath);
        const std::string file = dir.File(std::string("doc.") + ns->name);
        const std::string stext = dir.File(std::string("doc-") + ns->name + ".xml");
        const auto draw = vtest::RunTool({"mutool", "draw", "-q", "-F", "stext", "-o", stext, file});
        ASSERT_EQ(draw.exitCode, 0) << draw.err;
        const auto flat = vtest::RunTool({"/usr/bin/python3", "-c", kFlatten, stext});
        ASSERT_EQ(flat.exitCode, 0) << flat.err;

        Bytes data;
        ASSERT_TRUE(vtest::ReadFile(file, data));
        VPdfFile pdf;
        ASSERT_TRUE(Convert(data, pdf));
        EXPECT_EQ(Str(pdf.info.title), "doc");
        EXPECT_EQ(Str(pdf.info.author), "XPS Document");

        std::istringstream in(std::string(flat.out.begin(), flat.out.end()));
        std::string line;
        // The page starts at -1 so that the first P line makes it 0. The run is the index of the
        // next of our runs to compare, and nested counts the reference lines we have no run for.
        int32_t page = -1, run = 0, nested = 0;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind;
            double a = 0, b = 0;
            fields >> kind >> a >> b;
            if (kind == "P") {
                // The page just finished must not hold more runs than the reference had lines; the
                // first P line has no page before it.
                if (page >= 0) {
                    EXPECT_EQ(run, pdf.GetPage(page)->textRuns.Count()) << "runs of page " << page;
                }
                ++page;
                run = 0;
                ASSERT_LT(page, pdf.PageCount());
                EXPECT_NEAR(pdf.GetPage(page)->width, a, 0.01);
                EXPECT_NEAR(pdf.GetPage(page)->height, b, 0.01);
                continue;
            }
            std::string text;
            std::getline(fields, text);
            // Reading b stops at the space that separates it from the text, so the rest of the
            // line begins with that one space.
            text.erase(0, 1);
            // Skipped without advancing run, because our page has no such run and the next line
            // belongs to the same index.
            if (text == "NESTED") {
                ++nested;
                continue;
            }
            ASSERT_GE(page, 0);
            // The null check below turns a run we lack into a failure that names the text, before
            // anything is read through the pointer.
            const VPdfTextRun* ours = pdf.GetPage(page)->textRuns.At(run++);
            ASSERT_NE(ours, nullptr) << text;
            EXPECT_EQ(Str(ours->text), text);
            EXPECT_NEAR(ours->x, a, 0.01) << text;
            // For "Hello page one" the baseline is 192 * 0.75 = 144 points and the size 16 * 0.75
            // = 12, so y is 132 and the sum gives back the reference's 144.
            EXPECT_NEAR(ours->y + ours->fontSize, b, 0.01) << text;  // top = baseline - size
            EXPECT_FLOAT_EQ(ours->lineHeight, ours->fontSize * 1.2f);
        }
        // No P line follows the last page, so its run count is checked here.
        EXPECT_EQ(run, pdf.GetPage(page)->textRuns.Count());
        EXPECT_EQ(page + 1, pdf.PageCount());
        EXPECT_EQ(pdf.PageCount(), 3);
        // One nested text is on page 1 and one on page 3. Seeing both in the reference shows that
        // the empty third page below comes from our rule and not from a package mutool could not
        // draw.
        EXPECT_EQ(nested, 2) << "the reference draws the nested text";
        EXPECT_EQ(pdf.GetPage(2)->textRuns.Count(), 0);
        EXPECT_NE(Str(pdf.GetPage(0)->text).find("Hello page one"), std::string::npos);
    }
}

// Builds an archive in memory with the entries in the order given, which the page order below
// depends on. The entries are given pointers into the strings of parts, which stay alive until
// BuildArchive has returned.
Bytes Zip(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::vector<VZipWriteEntry> entries;
    for (const auto& p : parts)
        entries.push_back({p.first.c_str(), reinterpret_cast<const uint8_t*>(p.second.data()),
                           uint32_t(p.second.size()), true});
    const VByteBuffer b = VZipFile::BuildArchive(entries.data(), uint32_t(entries.size()));
    return Bytes(b.Data(), b.Data() + b.Size());
}

// The archive has no content types, sequence or document part, so pages are found by their
// extension in any letter case and come in stored order: 2.fpage is page 0, 1.FPAGE page 1 and
// 4.fpage page 2. The text file and the page with broken XML add none, which leaves three.
TEST(XpsConverter, DefaultsUnitsAndStoredOrder) {
    const Bytes data = Zip({
        {"Documents/1/Pages/2.fpage",
         "<FixedPage Width=\"96\" Height=\"abc\"><Glyphs UnicodeString=\"defaults\"/>"
         "<Glyphs OriginX=\"96\" OriginY=\"192\" FontRenderingEmSize=\"16\" UnicodeString=\"placed\"/>"
         "<Glyphs OriginY=\"8\" FontRenderingEmSize=\"16\" UnicodeString=\"high\"/>"
         "<Glyphs UnicodeString=\"\"/><glyphs UnicodeString=\"lower-case name\"/></FixedPage>"},
        {"readme.txt", "not a page"},
        {"Documents/1/Pages/1.FPAGE", "\xEF\xBB\xBF<FixedPage Width=\"816\" Height=\"1056\"/>"},
        {"Documents/1/Pages/3.fpage", "<FixedPage><Glyphs unclosed"},
        {"Documents/1/Pages/4.fpage", "<FixedPage Width=\"1e40\"/>"},
    });
    VPdfFile pdf;
    ASSERT_TRUE(Convert(data, pdf));
    ASSERT_EQ(pdf.PageCount(), 3);
    // Width 96 is 72 points, below 100: the default; a height that is no number reads as 0.
    EXPECT_FLOAT_EQ(pdf.GetPage(0)->width, 595);
    EXPECT_FLOAT_EQ(pdf.GetPage(0)->height, 842);
    // The empty string and the lower-case element give no run. The third run, "high", has its
    // baseline at 8 * 0.75 = 6 and a size of 12; subtracting would give -6, so its top is 6.
    ASSERT_EQ(pdf.GetPage(0)->textRuns.Count(), 3);
    // A Glyphs with nothing but text gets its position, size, font and colour from the defaults,
    // which are already in points.
    const VPdfTextRun& d = pdf.GetPage(0)->textRuns[0];
    EXPECT_EQ(Str(d.text), "defaults");
    EXPECT_FLOAT_EQ(d.x, 48);
    EXPECT_FLOAT_EQ(d.y, 60);
    EXPECT_FLOAT_EQ(d.fontSize, 12);
    EXPECT_EQ(Str(d.fontName), "Helvetica");
    EXPECT_EQ(d.color, 0x1E293BFFu);
    // Traced: x is 96 * 0.75 = 72, the baseline 192 * 0.75 = 144 and the size 16 * 0.75 = 12, so
    // the top is 132. The width is an estimate of 0.54 of the size per character: 12 * 0.54 * 6 =
    // 38.88 for the six letters.
    const VPdfTextRun& p = pdf.GetPage(0)->textRuns[1];
    EXPECT_FLOAT_EQ(p.x, 72);
    EXPECT_FLOAT_EQ(p.y, 132);
    EXPECT_FLOAT_EQ(p.fontSize, 12);
    EXPECT_FLOAT_EQ(p.width, 12 * 0.54f * 6);
    // A baseline not below the size keeps the baseline as the top.
    EXPECT_FLOAT_EQ(pdf.GetPage(0)->textRuns[2].y, 6);
    // This is 1.FPAGE: neither the byte order mark before its root element nor the upper-case
    // extension keeps it from being read.
    EXPECT_FLOAT_EQ(pdf.GetPage(1)->width, 612);
    EXPECT_FLOAT_EQ(pdf.GetPage(1)->height, 792);
    // A width too large for a float reads as 0, so the default.
    EXPECT_FLOAT_EQ(pdf.GetPage(2)->width, 595);

    // Conversion fails when no page comes out of a valid archive, here a document part and a page
    // that is not XML, and when the bytes are no archive at all.
    VPdfFile none, notZip;
    EXPECT_FALSE(Convert(Zip({{"a.fdoc", "<FixedDocument/>"}, {"b.fpage", "<<<"}}), none));
    EXPECT_FALSE(Convert(Bytes(100, 'x'), notZip));
}

}  // namespace
