// Export, image recompression, repair and Markdown to PDF, end to end through the ovpdf-toolbox
// driver: PNG and SVG pages checked by pngcheck, xmllint and rsvg-convert, text exports against each
// other and Python's html.parser, recompressed images read back with pdfimages, djpeg and
// ImageMagick, every PDF output by qpdf --check, and the resampler against a numpy reference.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Data/Serialize/VJson.h"
#include "support/TestSupport.h"
#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using toolboxtest::kExportScript;

using toolboxtest::JsonText;
using toolboxtest::Out;
using toolboxtest::Reply;

// The face converted text is shown in: Helvetica's metrics, embedded.
constexpr const char* kLatinFace = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";

std::string ReadText(const std::string& path) {
    vtest::Bytes bytes;
    EXPECT_TRUE(vtest::ReadFile(path, bytes)) << path;
    return std::string(bytes.begin(), bytes.end());
}

bool QpdfChecks(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"qpdf", "--check", pdf});
    return r.exitCode == 0 && Out(r).find("WARNING") == std::string::npos;
}

int PdfPages(const std::string& pdf) {
    const std::string info = Out(vtest::RunTool({"pdfinfo", pdf}));
    const size_t at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

std::string PdfInfoField(const std::string& pdf, const std::string& field) {
    std::istringstream in(Out(vtest::RunTool({"pdfinfo", pdf})));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(line.find_first_not_of(' ', field.size() + 1));
    return "";
}

// pdfimages -list rows: width, height, type ("image"/"smask"), encoding ("jpeg", "image", ...).
struct ImageRow {
    int width = 0, height = 0;
    std::string type, encoding;
};
std::vector<ImageRow> ListImages(const std::string& pdf) {
    std::vector<ImageRow> rows;
    std::istringstream in(Out(vtest::RunTool({"pdfimages", "-list", pdf})));
    std::string line;
    for (int skip = 0; skip < 2 && std::getline(in, line); ++skip) {
    }
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string page, num, type, color, comp, bpc, enc;
        ImageRow row;
        if (fields >> page >> num >> type >> row.width >> row.height >> color >> comp >> bpc >> enc) {
            row.type = type;
            row.encoding = enc;
            rows.push_back(row);
        }
    }
    return rows;
}

class ToolboxExport : public toolboxtest::DriverTest {
protected:
    Reply Export(const std::string& input, const std::string& format, const std::string& pageNo,
                 const std::string& output) {
        std::string args =
            "{\"input_path\":\"" + JsonText(input) + "\",\"export_format\":\"" + JsonText(format) + "\"";
        if (!pageNo.empty()) args += ",\"page_no\":" + pageNo;
        return Run("export", args + "}", output);
    }
    Reply Compress(const std::string& input, const std::string& extra, const std::string& output) {
        return Run("compress", "{\"input_path\":\"" + JsonText(input) + "\"" + extra + "}", output);
    }
    Reply Repair(const std::string& input, const std::string& output) {
        return Run("repair", "{\"input_path\":\"" + JsonText(input) + "\"}", output);
    }
    void MakeInputs() {
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kExportScript, "make", dir.Path()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::string DataDir() const { return DataHome() + "/OVPDF"; }
    // Writes the settings file with the given max_file_size_mb before the driver's store starts.
    void SetFileSizeLimit(int mb) {
        fs::create_directories(DataDir());
        ASSERT_TRUE(vtest::WriteFile(DataDir() + "/ovpdf_config.json",
                                     "{\"max_file_size_mb\":" + std::to_string(mb) + "}"));
    }
};

TEST_F(ToolboxExport, ImagesAndPdfOfAPage) {
    VTEST_REQUIRE_TOOL("pngcheck");
    VTEST_REQUIRE_TOOL("xmllint");
    VTEST_REQUIRE_TOOL("rsvg-convert");
    VTEST_REQUIRE_TOOL("qpdf");
    MakeInputs();
    const std::string notes = dir.File("notes.pdf");

    // An A4 page at 1.5 pixels per point; 'PNG' is png; a page_no outside 1..2 is refused and a
    // page_no that is no number reads as 1.
    const Reply first = Export(notes, "PNG", "1", dir.File("p1.png"));
    ASSERT_TRUE(first.ok) << first.raw;
    EXPECT_EQ(first.format, "PNG");
    EXPECT_EQ(first.fileSize, int64_t(fs::file_size(dir.File("p1.png"))));
    const vtest::ToolResult check = vtest::RunTool({"pngcheck", dir.File("p1.png")});
    EXPECT_EQ(check.exitCode, 0) << Out(check);
    EXPECT_NE(Out(check).find("892x1263"), std::string::npos) << Out(check);
    const std::string firstBytes = ReadText(dir.File("p1.png"));
    EXPECT_NE(firstBytes, ReadText(Export(notes, "png", "2", dir.File("p2.png")).outputPath));
    for (const char* pageNo : {"0", "-1", "-3", "3"}) {
        for (const char* format : {"png", "svg"}) {
            const Reply r = Export(notes, format, pageNo, dir.File("px.png"));
            EXPECT_FALSE(r.ok) << pageNo << r.raw;
            EXPECT_EQ(r.error, "页码超出范围") << pageNo;
        }
        EXPECT_FALSE(fs::exists(dir.File("px.png"))) << pageNo;
    }
    ASSERT_TRUE(Export(notes, "png", "\"x\"", dir.File("px.png")).ok);
    EXPECT_EQ(ReadText(dir.File("px.png")), firstBytes);
    // An empty format reads png.
    EXPECT_EQ(Export(notes, "", "", dir.File("e.png")).format, "PNG");

    const Reply svg = Export(notes, "SVG", "2", dir.File("p2.svg"));
    ASSERT_TRUE(svg.ok) << svg.raw;
    EXPECT_EQ(svg.format, "SVG");
    EXPECT_EQ(vtest::RunTool({"xmllint", "--noout", dir.File("p2.svg")}).exitCode, 0);
    EXPECT_EQ(vtest::RunTool({"rsvg-convert", "-o", dir.File("p2.svg.png"), dir.File("p2.svg")}).exitCode, 0);

    // 'pdf' and any other format write the whole document as PDF.
    for (const char* format : {"pdf", "docx"}) {
        const std::string out = dir.File(std::string("whole.") + format);
        const Reply r = Export(notes, format, "1", out);
        ASSERT_TRUE(r.ok) << r.raw;
        EXPECT_EQ(r.format, "PDF");
        EXPECT_TRUE(QpdfChecks(out)) << format;
        EXPECT_EQ(PdfPages(out), 2);
    }

    // Paths: refused when empty or unsafe, the output normalised.
    EXPECT_EQ(Export("", "png", "1", dir.File("x.png")).error, "输入文件路径与输出路径不能为空");
    EXPECT_EQ(Export("//server/share/a.pdf", "png", "1", dir.File("x.png")).error,
              "不支持远程共享路径或系统保留设备名");
    const Reply normalised = Export(notes, "txt", "1", dir.Path() + "/sub/../n.txt");
    EXPECT_EQ(normalised.outputPath, dir.File("n.txt"));
    EXPECT_EQ(Export(dir.File("missing.pdf"), "txt", "1", dir.File("m.txt")).error, "文件不存在或路径为空");
}

TEST_F(ToolboxExport, TextMarkdownAndHtml) {
    MakeInputs();
    const std::string notes = dir.File("notes.pdf");
    auto text = [&](const std::string& format, const std::string& pageNo) {
        const std::string out = dir.File("t-" + pageNo + "." + format);
        const Reply r = Export(notes, format, pageNo, out);
        EXPECT_TRUE(r.ok) << r.raw;
        EXPECT_EQ(r.format, format == "HTM" || format == "html" ? "HTML" : format);
        const std::string written = ReadText(out);
        EXPECT_EQ(r.fileSize, int64_t(written.size()));
        return written;
    };
    const std::string page1 = text("txt", "1"), page2 = text("txt", "2");
    EXPECT_NE(page1.find("First page of the notes"), std::string::npos) << page1;
    EXPECT_NE(page1.find("<b>&\"x\"</b>"), std::string::npos) << page1;
    EXPECT_NE(page2.find("Second page closing words"), std::string::npos) << page2;
    // Page 0 is every page, joined by a blank line; a page the document does not have is refused.
    EXPECT_EQ(text("txt", "0"), page1 + "\n\n" + page2);
    for (const char* pageNo : {"-1", "3"})
        for (const char* format : {"txt", "md", "html"})
            EXPECT_EQ(Export(notes, format, pageNo, dir.File("bad.txt")).error, "页码超出范围") << pageNo;
    // The untitled document's heading is its file name.
    EXPECT_EQ(text("md", "2"), "# notes.pdf\n\n" + page2);
    EXPECT_EQ(text("md", "0"), "# notes.pdf\n\n\n## Page 1\n\n" + page1 + "\n## Page 2\n\n" + page2);

    const std::string html = text("HTM", "0");
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta "
                         "charset=\"utf-8\">\n<title>notes.pdf</title>",
                         0),
              0u);
    EXPECT_NE(html.find("&lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(html.find("<section class=\"pdf-page\" data-page=\"2\">\n<h2>Page 2</h2>\n<pre>"),
              std::string::npos);
    const vtest::ToolResult parsed =
        vtest::RunTool({"/usr/bin/python3", kExportScript, "html", dir.File("t-0.HTM")});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
    EXPECT_EQ(Out(parsed), page1 + "\f" + page2 + "\f");
    EXPECT_EQ(text("html", "2").find("data-page=\"1\""), std::string::npos);

    EXPECT_EQ(PDFToolbox::EscapeHtml(VString("<b>&\"x\"</b> it's")),
              VString("&lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt; it&#39;s"));
}

// The resampler against a numpy float32 reference of the same rule, up and down, with 1-pixel edges.
TEST_F(ToolboxExport, ResamplerMatchesReference) {
    struct Case {
        int sw, sh, tw, th;
    } cases[] = {{1, 1, 7, 5},  {17, 9, 5, 3},   {5, 3, 17, 9}, {40, 1, 13, 1},
                 {1, 33, 1, 7}, {31, 23, 64, 8}, {64, 48, 1, 1}};
    uint64_t seed = 1;
    for (const Case& c : cases) {
        const vtest::Bytes source = vtest::RandomBytes(size_t(c.sw) * c.sh * 4, seed++);
        VByteBuffer pixels;
        ASSERT_TRUE(pixels.Resize(uint32_t(source.size())));
        memcpy(pixels.MutableData(), source.data(), source.size());
        const VByteBuffer ours = PDFToolbox::ResampleImageBilinear(pixels, c.sw, c.sh, c.tw, c.th);
        ASSERT_TRUE(vtest::WriteFile(dir.File("src.rgba"), source));
        const vtest::ToolResult r = vtest::RunTool(
            {"/usr/bin/python3", kExportScript, "resample", dir.File("src.rgba"), dir.File("ref.rgba"),
             std::to_string(c.sw), std::to_string(c.sh), std::to_string(c.tw), std::to_string(c.th)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        vtest::Bytes reference;
        ASSERT_TRUE(vtest::ReadFile(dir.File("ref.rgba"), reference));
        ASSERT_EQ(size_t(ours.Size()), reference.size());
        EXPECT_EQ(memcmp(ours.Data(), reference.data(), reference.size()), 0)
            << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
    }
    EXPECT_EQ(PDFToolbox::ResampleImageBilinear(VByteBuffer(), 2, 2, 1, 1).Size(), 0u);
    VByteBuffer one;
    ASSERT_TRUE(one.Resize(4));
    EXPECT_EQ(PDFToolbox::ResampleImageBilinear(one, 1, 1, 0, 3).Size(), 0u);
    EXPECT_EQ(PDFToolbox::ResampleImageBilinear(one, 1, -1, 3, 3).Size(), 0u);
}

TEST_F(ToolboxExport, CompressScanAndTransparentPicture) {
    VTEST_REQUIRE_TOOL("pdfimages");
    VTEST_REQUIRE_TOOL("djpeg");
    VTEST_REQUIRE_TOOL("identify");
    VTEST_REQUIRE_TOOL("qpdf");
    MakeInputs();

    const std::string scan = dir.File("scan.c.pdf");
    const Reply r = Compress(dir.File("scan.pdf"), ",\"quality_preset\":\"balanced\"", scan);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.finalQuality, 62);
    EXPECT_EQ(r.recompressedImages, 1);
    EXPECT_EQ(r.originalBytes, int64_t(fs::file_size(dir.File("scan.pdf"))));
    EXPECT_EQ(r.compressedBytes, int64_t(fs::file_size(scan)));
    EXPECT_EQ(r.savedBytes, r.originalBytes - r.compressedBytes);
    EXPECT_EQ(r.outputPath, scan);
    EXPECT_TRUE(QpdfChecks(scan));
    const std::vector<ImageRow> scanImages = ListImages(scan);
    ASSERT_EQ(scanImages.size(), 1u);
    EXPECT_EQ(scanImages[0].width, 1200);
    EXPECT_EQ(scanImages[0].height, 900);
    EXPECT_EQ(scanImages[0].encoding, "jpeg");
    ASSERT_EQ(vtest::RunTool({"pdfimages", "-j", scan, dir.File("scan-img")}).exitCode, 0);
    const std::string jpeg = dir.File("scan-img-000.jpg");
    EXPECT_EQ(vtest::RunTool({"djpeg", "-outfile", dir.File("scan.ppm"), jpeg}).exitCode, 0);
    EXPECT_EQ(Out(vtest::RunTool({"identify", "-format", "%Q", jpeg})), "62");

    // The transparent picture is carried as it stands, with its soft mask (its mask would have to
    // follow a new size); text, outline and form kept.
    const std::string mixed = dir.File("mixed.c.pdf");
    const Reply m = Compress(dir.File("mixed.pdf"), ",\"quality_preset\":\"balanced\"", mixed);
    ASSERT_TRUE(m.ok) << m.raw;
    EXPECT_TRUE(QpdfChecks(mixed));
    const std::vector<ImageRow> images = ListImages(mixed);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].type, "image");
    EXPECT_NE(images[0].encoding, "jpeg");
    EXPECT_EQ(images[0].width, 2000);
    EXPECT_EQ(images[0].height, 1000);
    EXPECT_EQ(images[1].type, "smask");
    EXPECT_EQ(images[1].width, 2000);
    for (const char* reading : {"outline", "fields"}) {
        const std::string before =
            Out(vtest::RunTool({"/usr/bin/python3", kExportScript, reading, dir.File("mixed.pdf")}));
        EXPECT_FALSE(before.empty()) << reading;
        EXPECT_EQ(Out(vtest::RunTool({"/usr/bin/python3", kExportScript, reading, mixed})), before)
            << reading;
    }
    EXPECT_NE(Out(vtest::RunTool({"pdftotext", mixed, "-"})).find("Picture page with words kept"),
              std::string::npos);
}

TEST_F(ToolboxExport, CompressCases) {
    VTEST_REQUIRE_TOOL("pdfimages");
    MakeInputs();
    struct Case {
        const char* input;
        const char* extra;
        int width, height;  // of the output's image
        bool jpeg;
        int finalQuality;
    } cases[] = {
        {"small.pdf", ",\"quality_preset\":\"balanced\"", 100, 100, true, 62},  // not smaller: kept as it is
        {"thin.pdf", ",\"quality_preset\":\"extreme\"", 1000, 3, false, 42},    // larger: the input is kept
        {"scan.pdf", ",\"quality_preset\":\"HIGH\"", 1200, 900, true, 62},      // not "high": balanced
        {"scan.pdf", ",\"target_max_kb\":1", 480, 360, true, 22},               // all five steps
        {"scan.pdf", ",\"target_max_kb\":100000", 1440, 1080, true, 76},        // met at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + c.extra);
        const std::string out = dir.File("case.pdf");
        const Reply r = Compress(dir.File(c.input), c.extra, out);
        ASSERT_TRUE(r.ok) << r.raw;
        EXPECT_EQ(r.finalQuality, c.finalQuality);
        const std::vector<ImageRow> images = ListImages(out);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].width, c.width);
        EXPECT_EQ(images[0].height, c.height);
        EXPECT_EQ(images[0].encoding == "jpeg", c.jpeg);
    }
    // The small JPEG is carried over byte for byte (its re-encoding is not smaller); the rest of
    // the file is compressed losslessly, and the saving reported is the file's.
    const Reply small =
        Compress(dir.File("small.pdf"), ",\"quality_preset\":\"balanced\"", dir.File("small.c.pdf"));
    EXPECT_EQ(small.recompressedImages, 0);
    EXPECT_GE(small.savedBytes, 0);
    EXPECT_EQ(small.savedBytes, small.originalBytes - int64_t(fs::file_size(dir.File("small.c.pdf"))));
    ASSERT_EQ(vtest::RunTool({"pdfimages", "-j", dir.File("small.pdf"), dir.File("before")}).exitCode, 0);
    ASSERT_EQ(vtest::RunTool({"pdfimages", "-j", dir.File("small.c.pdf"), dir.File("after")}).exitCode, 0);
    EXPECT_EQ(vtest::RunTool({"cmp", dir.File("before-000.jpg"), dir.File("after-000.jpg")}).exitCode, 0);

    EXPECT_EQ(Compress("", "", dir.File("x.pdf")).error, "输入与输出路径不能为空");
    // An unsafe input is refused before it is opened for its size.
    EXPECT_EQ(Compress("//server/share/a.pdf", "", dir.File("x.pdf")).error,
              "不支持远程共享路径或系统保留设备名");
    EXPECT_EQ(Compress(dir.File("missing.pdf"), "", dir.File("x.pdf")).error, "文件不存在或路径为空");
    EXPECT_FALSE(fs::exists(dir.File("x.pdf")));
}

const char* const kRepairFailures[] = {"无法读取待修复文件", "抢救修复失败，文件不包含可识别的 PDF 对象"};

TEST_F(ToolboxExport, RepairCorpusAndTruncations) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdfinfo");
    VTEST_REQUIRE_SHARED(corpus, "corpus/pdf/qpdf");
    MakeInputs();
    std::vector<std::string> inputs;
    for (const auto& e : fs::directory_iterator(corpus))
        if (e.path().filename().string().rfind("bad", 0) == 0 && e.path().extension() == ".pdf")
            inputs.push_back(e.path().string());
    std::sort(inputs.begin(), inputs.end());
    const std::string notes = ReadText(dir.File("notes.pdf"));
    for (size_t cut :
         {size_t(40), notes.size() / 3, notes.size() / 2, notes.size() - 200, notes.size() - 30}) {
        const std::string path = dir.File("notes-cut-" + std::to_string(cut) + ".pdf");
        ASSERT_TRUE(vtest::WriteFile(path, notes.substr(0, cut)));
        inputs.push_back(path);
    }
    ASSERT_FALSE(inputs.empty());
    printf("[ repair   ] inputs where we recover a different page count than qpdf:\n");
    int differing = 0;
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        const std::string out = dir.File("repaired.pdf");
        fs::remove(out);
        const Reply r = Repair(input, out);
        ASSERT_TRUE(r.parsed) << r.raw;
        if (!r.ok) {
            EXPECT_TRUE(r.error == kRepairFailures[0] || r.error == kRepairFailures[1]) << r.error;
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        EXPECT_TRUE(QpdfChecks(out));
        EXPECT_EQ(PdfPages(out), r.recoveredPages);
        EXPECT_EQ(r.fileSize, int64_t(fs::file_size(out)));
        // qpdf's own recovery: the pages of the file it writes from the damaged one.
        const std::string qpdfOut = dir.File("qpdf-out.pdf");
        fs::remove(qpdfOut);
        const vtest::ToolResult q = vtest::RunTool({"qpdf", input, qpdfOut});
        const int qpdfPages =
            (q.exitCode == 0 || q.exitCode == 3) && fs::exists(qpdfOut) ? PdfPages(qpdfOut) : -1;
        if (qpdfPages != r.recoveredPages) {
            ++differing;
            printf("[ repair   ] %-40s ours %3lld qpdf %3d (%s)\n", fs::path(input).filename().c_str(),
                   static_cast<long long>(r.recoveredPages), qpdfPages,
                   qpdfPages < 0                  ? "qpdf gives up"
                   : r.recoveredPages < qpdfPages ? "fewer: not loadable, text rebuilt from its strings"
                                                  : "more");
        }
    }
    printf("[ repair   ] %d of %zu differ\n", differing, inputs.size());
}

TEST_F(ToolboxExport, RepairRefusals) {
    const std::string out = dir.File("out.pdf");
    ASSERT_TRUE(vtest::WriteFile(dir.File("empty.pdf"), std::string()));
    EXPECT_EQ(Repair(dir.File("empty.pdf"), out).error, kRepairFailures[0]);
    EXPECT_EQ(Repair(dir.File("missing.pdf"), out).error, kRepairFailures[0]);
    // Bytes the engine cannot take for a PDF at all (under 16 of them); longer text without any
    // object fails the same way (ToolboxRewrite.NothingToMergeOrRepairIsAFailure).
    ASSERT_TRUE(vtest::WriteFile(dir.File("words.txt"), "no pdf here\n"));
    EXPECT_EQ(Repair(dir.File("words.txt"), out).error, kRepairFailures[1]);
    // A FIFO is not opened (which would block until a writer came).
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    EXPECT_EQ(Repair(dir.File("fifo"), out).error, kRepairFailures[0]);
    EXPECT_EQ(Repair("", out).error, "请提供待修复的 PDF 路径与输出路径");
    EXPECT_EQ(Repair("//server/share/a.pdf", out).error, "不支持远程共享路径或系统保留设备名");
    EXPECT_FALSE(fs::exists(out));

    // The size limit comes from the settings (16 MB is the least they hold); a sparse file above it.
    SetFileSizeLimit(16);
    const std::string big = dir.File("big.pdf");
    ASSERT_TRUE(vtest::WriteFile(big, std::string("%PDF-1.4\n")));
    fs::resize_file(big, 17u * 1024 * 1024);
    EXPECT_EQ(Repair(big, out).error, "文件体积超出最大允许限制 (16 MB)");
}

TEST_F(ToolboxExport, MarkdownToPdf) {
    VTEST_REQUIRE_TOOL("pdfinfo");
    VTEST_REQUIRE_TOOL("pdftotext");
    auto md2pdf = [&](const std::string& title, const std::string& text, const std::string& out) {
        return Run("md2pdf",
                   "{\"title\":\"" + JsonText(title) + "\",\"author\":\"Ann Author\",\"markdown_text\":\"" +
                       JsonText(text) + "\"}",
                   out);
    };
    auto leftovers = [&] {
        int n = 0;
        if (fs::exists(DataDir()))
            for (const auto& e : fs::recursive_directory_iterator(DataDir()))
                n += e.path().filename().string().find("_tmp_create_from_md_") != std::string::npos;
        return n;
    };
    const std::string out = dir.File("md.pdf");
    const Reply r = md2pdf("Notes", "# Shopping\n\nBuy apples and pears.\n\n- milk\n- bread\n", out);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.pageCount, PdfPages(out));
    EXPECT_EQ(PdfInfoField(out, "Title"), "Notes");
    EXPECT_EQ(PdfInfoField(out, "Author"), "Ann Author");
    const std::string words = Out(vtest::RunTool({"pdftotext", out, "-"}));
    for (const char* w : {"Shopping", "apples", "pears", "milk", "bread"})
        EXPECT_NE(words.find(w), std::string::npos) << w;
    EXPECT_EQ(leftovers(), 0);
    // The page footer names the document by its title, never by a file the conversion used.
    EXPECT_NE(words.find("Notes"), std::string::npos) << words;
    EXPECT_EQ(words.find("_tmp_create_from_md_"), std::string::npos) << words;

    // An empty title keeps the converter's; the temporary file also goes when the write fails.
    const Reply untitled = md2pdf("", "plain words\n", dir.File("u.pdf"));
    ASSERT_TRUE(untitled.ok) << untitled.raw;
    EXPECT_FALSE(PdfInfoField(dir.File("u.pdf"), "Title").empty());
    const std::string unwritable = dir.File("no-such-folder/x.pdf");
    EXPECT_EQ(md2pdf("T", "words\n", unwritable).error, "写入生成的 PDF 失败: " + unwritable);
    EXPECT_EQ(leftovers(), 0);
    EXPECT_EQ(md2pdf("T", "", out).error, "Markdown 内容与输出路径不能为空");
}

// A conversion's text outside the standard fonts (Cyrillic, Greek with its accents, Armenian,
// Georgian, Chinese) is written in embedded subsets of the installed faces: every word reads back
// and none becomes U+FFFD; the fonts are embedded subsets, Latin text's too (Liberation Sans).
TEST_F(ToolboxExport, MarkdownOutsideWinAnsiEmbedsItsFonts) {
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("pdffonts");
    VTEST_REQUIRE_TOOL("qpdf");
    if (!fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf") ||
        !fs::exists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc") || !fs::exists(kLatinFace))
        GTEST_SKIP() << "fonts-dejavu-core, fonts-wqy-zenhei and fonts-liberation2 are needed";
    const std::vector<std::string> words = {"Заметки",  "ἀρχή",  "Բարեւ", "ქართული",
                                            "中文段落", "Ж€é中", "plain"};
    std::string markdown = "# " + words[0] + "\n\n";
    for (size_t i = 1; i < words.size(); ++i) markdown += "- " + words[i] + "\n";
    const std::string out = dir.File("scripts.pdf");
    const Reply r = Run(
        "md2pdf",
        "{\"title\":\"" + JsonText(words[0]) + "\",\"markdown_text\":\"" + JsonText(markdown) + "\"}", out);
    ASSERT_TRUE(r.ok) << r.raw;
    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", out});
    EXPECT_EQ(check.exitCode, 0) << Out(check) << check.err;
    const std::string text = Out(vtest::RunTool({"pdftotext", "-enc", "UTF-8", out, "-"}));
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
    for (const std::string& w : words) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    const std::string fonts = Out(vtest::RunTool({"pdffonts", out}));
    EXPECT_EQ(fonts.find("Helvetica"), std::string::npos) << fonts;
    int subsets = 0;
    std::istringstream lines(fonts);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("CID TrueType") == std::string::npos) continue;
        ++subsets;
        EXPECT_NE(line.find("Identity-H       yes yes yes"), std::string::npos) << line;
    }
    // Liberation Sans (Latin, Greek, Cyrillic), DejaVu Sans (Armenian, Georgian, polytonic
    // Greek) and WenQuanYi Zen Hei (Chinese).
    EXPECT_EQ(subsets, 3) << fonts;
    for (const char* face : {"+LiberationSans ", "+DejaVuSans ", "+WenQuanYiZenHei "})
        EXPECT_NE(fonts.find(face), std::string::npos) << face << fonts;
    const std::string qdf = Out(vtest::RunTool({"qpdf", "--qdf", "--object-streams=disable", out, "-"}));
    EXPECT_TRUE(std::regex_search(qdf, std::regex("/FE2 [0-9.]+ Tf")));
    EXPECT_FALSE(std::regex_search(qdf, std::regex("/F[123] [0-9.]+ Tf")));
}

// What a Markdown conversion writes embeds the fonts it shows, ASCII included, whatever the
// script: qpdf finds no fault, pdffonts lists only embedded subsets, pdftotext reads the lines
// back as they were written, and the page has ink for each of them.
TEST_F(ToolboxExport, MarkdownEmbedsTheFontsOfEveryScript) {
    VTEST_REQUIRE_TOOL("pdftotext");
    VTEST_REQUIRE_TOOL("pdffonts");
    VTEST_REQUIRE_TOOL("pdftoppm");
    VTEST_REQUIRE_TOOL("qpdf");
    if (!fs::exists(kLatinFace) || !fs::exists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"))
        GTEST_SKIP() << "fonts-liberation2 and fonts-wqy-zenhei are needed";
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // one paragraph each
    };
    const Case cases[] = {
        {"ascii", {"Plain words (in brackets) and a back\\slash.", "Second paragraph, 42 items."}},
        {"accented", {"Café naïve façade — “quoted” œuvre à Noël", "Æsir Ørsund Straße ½ € ©"}},
        {"greek", {"Αλφάβητο ελληνικά", "Καλημέρα κόσμε"}},
        {"chinese", {"中文段落 mixed with Latin", "第二段 Ωμέγα Ж"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string markdown;
        for (const std::string& line : c.lines) markdown += line + "\n\n";
        const std::string out = dir.File(std::string(c.name) + ".pdf");
        const Reply r =
            Run("md2pdf", "{\"title\":\"Doc\",\"markdown_text\":\"" + JsonText(markdown) + "\"}", out);
        ASSERT_TRUE(r.ok) << r.raw;
        EXPECT_TRUE(QpdfChecks(out));

        std::istringstream fonts(Out(vtest::RunTool({"pdffonts", out})));
        int rows = 0;
        for (std::string row; std::getline(fonts, row);) {
            if (row.empty() || row.rfind("name ", 0) == 0 || row[0] == '-') continue;
            ++rows;
            std::istringstream fields(row);
            std::vector<std::string> words;
            for (std::string w; fields >> w;) words.push_back(w);
            // ... emb sub uni object-number generation
            ASSERT_GE(words.size(), 7u) << row;
            EXPECT_EQ(words[words.size() - 5], "yes") << row;
        }
        EXPECT_GE(rows, 1);

        std::istringstream text(Out(vtest::RunTool({"pdftotext", "-enc", "UTF-8", out, "-"})));
        std::vector<std::string> read;
        for (std::string line; std::getline(text, line);)
            if (!line.empty()) read.push_back(line);
        ASSERT_GE(read.size(), c.lines.size());
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(read[i], c.lines[i]);

        // The page at 36 dots per inch: a band of rows with dark pixels for each paragraph.
        const std::string grey =
            Out(vtest::RunTool({"pdftoppm", "-r", "36", "-gray", "-f", "1", "-l", "1", out}));
        std::istringstream header(grey);
        std::string magic;
        int width = 0, height = 0, maximum = 0;
        header >> magic >> width >> height >> maximum;
        const size_t start = size_t(header.tellg()) + 1;
        ASSERT_EQ(magic, "P5");
        ASSERT_GE(grey.size(), start + size_t(width) * size_t(height));
        int bands = 0;
        bool inked = false;
        for (int y = 0; y < height; ++y) {
            int dark = 0;
            for (int x = 0; x < width; ++x)
                dark += uint8_t(grey[start + size_t(y) * size_t(width) + size_t(x)]) < 128;
            bands += dark > 0 && !inked;
            inked = dark > 0;
        }
        EXPECT_GE(bands, int(c.lines.size()));
    }
}

// A PNG of a page is opaque and shows the form's values as the widgets' appearances draw them: the
// text field of qpdf's appearances-1.pdf (value "abc", box 123.5 689.9 260.8 704.7 on a 612 x 792
// page) holds about as much ink as pdftoppm draws there.
TEST_F(ToolboxExport, PngOfAFormIsOpaqueAndShowsItsValues) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    VTEST_REQUIRE_TOOL("pdftoppm");
    const std::string form = folder + "/appearances-1.pdf";
    if (!fs::exists(form)) GTEST_SKIP() << "appearances-1.pdf is missing";
    const Reply r = Export(form, "png", "1", dir.File("form.png"));
    ASSERT_TRUE(r.ok) << r.raw;
    ASSERT_EQ(
        vtest::RunTool({"pdftoppm", "-r", "108", "-png", "-singlefile", form, dir.File("ref")}).exitCode, 0);
    // Lowest alpha, then dark pixels in the field's box, of each picture (PIL scales the box).
    const char* program = "import sys\n"
                          "from PIL import Image\n"
                          "for path in sys.argv[1:]:\n"
                          "    im = Image.open(path).convert('RGBA')\n"
                          "    w, h = im.size\n"
                          "    sx, sy = w / 612.0, h / 792.0\n"
                          "    box = (int(123.5 * sx) + 2, int((792 - 704.7) * sy) + 2, int(260.8 * sx) - 2, "
                          "int((792 - 689.9) * sy) - 2)\n"
                          "    alpha = min(im.getchannel('A').getdata())\n"
                          "    dark = sum(1 for p in im.crop(box).convert('L').getdata() if p < 128)\n"
                          "    print(alpha, dark)\n";
    const vtest::ToolResult measured =
        vtest::RunTool({"/usr/bin/python3", "-c", program, dir.File("form.png"), dir.File("ref.png")});
    ASSERT_EQ(measured.exitCode, 0) << measured.err;
    int oursAlpha = 0, oursDark = 0, refAlpha = 0, refDark = 0;
    ASSERT_EQ(sscanf(Out(measured).c_str(), "%d %d %d %d", &oursAlpha, &oursDark, &refAlpha, &refDark), 4)
        << Out(measured);
    EXPECT_EQ(oursAlpha, 255) << "the background is opaque";
    EXPECT_GT(refDark, 20);
    EXPECT_GT(oursDark, refDark / 2) << "the field's value shows";
    EXPECT_LT(oursDark, refDark * 2);
}

}  // namespace
