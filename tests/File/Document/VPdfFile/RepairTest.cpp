// Repair: the two stages (a file the loader reads is written anew; otherwise a text-only document
// is rebuilt from the literal strings in the bytes), then damaged real files: qpdf's bad*.pdf, the
// SafeDocs files of the shared corpus and truncations made at test time. Every repaired file must
// pass qpdf --check without warnings; the page counts are printed beside what qpdf recovers.
#include "Data/Compress/VDeflate.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pdftest::Bytes;
using pdftest::NoSpace;
using pdftest::Text;

namespace fs = std::filesystem;

using vtest::OutText;

bool Repair(const std::string& input, VByteBuffer& out, int32_t* pages) {
    return VPdfFile::RepairBytes(reinterpret_cast<const uint8_t*>(input.data()), int32_t(input.size()), out,
                                 pages);
}

// A repaired file loaded back.
void Reload(const VByteBuffer& bytes, VPdfFile& doc) {
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.Data(), int32_t(bytes.Size()), ""));
}

TEST(PdfRepair, TooShortInputLeavesTheBufferAlone) {
    VByteBuffer out = VByteBuffer::FromBytes("keep", 4);
    int32_t pages = 7;
    EXPECT_FALSE(Repair(std::string("%PDF-1.7 (abc)\n", 15), out, &pages));
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(Bytes(out), "keep");
    EXPECT_FALSE(VPdfFile::RepairBytes(nullptr, 100, out, nullptr));
    EXPECT_EQ(Bytes(out), "keep");
}

TEST(PdfRepair, LoadableFileIsWrittenAnewByTheFullWriter) {
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("Loadable", "Repair Test"));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(doc.AddBlankPage(300 + 10 * i, 400), i);
    VPdfTextRun run;
    run.text = "Kept through repair";
    run.x = 40;
    run.y = 40;
    ASSERT_TRUE(doc.GetPage(1)->AddTextRun(run));
    const VByteBuffer original = doc.Serialize();
    // Break the cross-reference table: every offset points at the start of the file.
    std::string damaged = Bytes(original);
    const size_t xref = damaged.rfind("xref\n");
    ASSERT_NE(xref, std::string::npos);
    for (size_t at = damaged.find(" 00000 n", xref); at != std::string::npos;
         at = damaged.find(" 00000 n", at + 1))
        damaged.replace(at - 10, 10, "0000000000");

    VPdfFile loaded;
    ASSERT_TRUE(
        loaded.LoadFromBuffer(reinterpret_cast<const uint8_t*>(damaged.data()), int32_t(damaged.size()), ""));
    VByteBuffer out;
    int32_t pages = 0;
    ASSERT_TRUE(Repair(damaged, out, &pages));
    EXPECT_EQ(pages, 3);
    EXPECT_TRUE(out == loaded.Serialize());
    VPdfFile back;
    Reload(out, back);
    ASSERT_EQ(back.PageCount(), 3);
    EXPECT_FLOAT_EQ(back.GetPage(2)->width, 320);
    EXPECT_NE(Text(back.GetPageText(1)).find("Kept through repair"), std::string::npos);
    EXPECT_EQ(back.info.title, "Loadable");
}

TEST(PdfRepair, NothingUsableFailsInsteadOfMakingUpAPage) {
    std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    jpeg += "(inside the picture) ";
    std::string noise;
    for (int i = 0; i < 4096; ++i) noise += char(uint8_t(i * 167 + 13));
    const std::string cases[] = {
        // Text with a string but no PDF object or header, a picture, random bytes.
        "garbage without any object at all << /A 1 >> (xy) % (in a comment)\n",
        jpeg,
        noise,
        // A PDF without pages and without any string to salvage.
        "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [ ] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n",
    };
    for (const std::string& input : cases) {
        VByteBuffer out = VByteBuffer::FromBytes("keep", 4);
        int32_t pages = 7;
        EXPECT_FALSE(Repair(input, out, &pages)) << input.substr(0, 20);
        EXPECT_EQ(pages, 0);
    }
    // Damaged objects with strings are rebuilt, header or not.
    VByteBuffer out;
    int32_t pages = 0;
    ASSERT_TRUE(Repair("junk 4 0 obj << /T (Rescued words) >> endobj junk", out, &pages));
    EXPECT_EQ(pages, 1);
    VPdfFile back;
    Reload(out, back);
    EXPECT_EQ(Text(back.GetPageText(0)), "Rescued words");
    ASSERT_EQ(back.GetPage(0)->textRuns.Count(), 1);
    EXPECT_NEAR(back.GetPage(0)->textRuns.At(0)->x, 48, 0.5);
    EXPECT_FLOAT_EQ(back.GetPage(0)->width, 595);
    EXPECT_FLOAT_EQ(back.GetPage(0)->height, 842);
    EXPECT_EQ(back.info.title, "Recovered PDF Document");
    EXPECT_EQ(back.info.author, "Orvane PDF Repair Engine");
    EXPECT_EQ(back.info.creator, "Orvane PDF (Velmor Core)");
    EXPECT_EQ(back.info.producer, "Velmor Core VPdfFile Engine 1.7");
}

TEST(PdfRepair, SalvagedStringsFillPagesOfFortyOneLines) {
    std::string input = "%PDF-1.4\n% (not this one)\n";
    for (int i = 1; i <= 42; ++i) input += "(line " + std::to_string(i) + ") (y) ";
    input += std::string("(\xFE\xFF\x00\x41\x4E\x2D)", 8);  // UTF-16BE
    input += " (Caf\xE9) <4142> (a\\)b)";                   // PDFDocEncoding; hex is passed over
    VByteBuffer out;
    int32_t pages = 0;
    ASSERT_TRUE(Repair(input, out, &pages));
    EXPECT_EQ(pages, 2);
    VPdfFile back;
    Reload(out, back);
    ASSERT_EQ(back.PageCount(), 2);
    const VPdfPage& first = *back.GetPage(0);
    ASSERT_EQ(first.textRuns.Count(), 41);
    EXPECT_EQ(Text(first.textRuns.At(0)->text), "line 1");
    EXPECT_EQ(Text(first.textRuns.At(40)->text), "line 41");
    const std::string text = Text(back.GetPageText(0));
    EXPECT_EQ(text.find("not this one"), std::string::npos);
    const VPdfPage& second = *back.GetPage(1);
    // "A" and U+4E2D are written in the two fonts, so they read back as two runs.
    ASSERT_EQ(second.textRuns.Count(), 5);
    EXPECT_EQ(Text(second.textRuns.At(0)->text), "line 42");
    EXPECT_EQ(Text(second.textRuns.At(1)->text) + Text(second.textRuns.At(2)->text), "A\xE4\xB8\xAD");
    EXPECT_EQ(Text(second.textRuns.At(3)->text), "Caf\xC3\xA9");
    EXPECT_EQ(Text(second.textRuns.At(4)->text), "a)b");
    // Lines are 18 points apart from 56 on each page.
    EXPECT_NEAR(second.textRuns.At(1)->y - second.textRuns.At(0)->y, 18, 0.5);
    EXPECT_NEAR(first.textRuns.At(40)->y - first.textRuns.At(0)->y, 40 * 18, 0.5);
}

// A file cut short before its page tree: the strings of its plain and Flate-compressed content
// streams are salvaged (the cut stream as far as it inflates), and the bytes of compressed data
// and pictures, whose brackets enclose no text, are not read as strings.
TEST(PdfRepair, CutFileSalvagesStreamTextNotStreamBytes) {
    auto zlib = [](const std::string& text) {
        const VByteBuffer z =
            VZlibCompressLevel(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()), 6);
        return std::string(reinterpret_cast<const char*>(z.Data()), z.Size());
    };
    std::string first, second;
    for (int i = 0; i < 40; ++i)
        first += "BT /F1 12 Tf 72 " + std::to_string(700 - 12 * i) + " Td (First " + std::to_string(i) +
                 ") Tj ET\n";
    for (int i = 0; i < 400; ++i)
        second += "BT /F1 12 Tf 72 700 Td (Second " + std::to_string(i) + ") Tj ET\n";
    static constexpr char kPicture[] = "\xFF\xD8\xFF\xE0(in the picture)\x01\x02(\x8F\x90\x11)";
    const std::string picture(kPicture, sizeof kPicture - 1);
    const std::string one = zlib(first), two = zlib(second);
    std::string input = "%PDF-1.5\n";
    input += "4 0 obj << /Length " + std::to_string(one.size()) + " /Filter /FlateDecode >>\nstream\n" + one +
             "\nendstream\nendobj\n";
    input += "5 0 obj << /Length " + std::to_string(picture.size()) + " /Filter [/DCTDecode] >>\nstream\n" +
             picture + "\nendstream\nendobj\n";
    input += "6 0 obj << /Length 40 >>\nstream\nBT (Plain words) Tj (\x01\x02\x03\x04) Tj (\xA7\x8B) Tj "
             "ET\nendstream\nendobj\n";
    input += "7 0 obj << /Title (Kept title) /Length " + std::to_string(two.size()) +
             " /Filter /FlateDecode >>\nstream\n" + two.substr(0, two.size() / 2);
    // Without the stream rule the compressed bytes hold bracketed "strings" of their own.
    ASSERT_NE(one.find('('), std::string::npos);
    // The same with every object header spoilt ("4 0 xbj"): a stream's dictionary is found without it.
    std::string spoilt = input;
    for (size_t at = spoilt.find(" obj"); at != std::string::npos; at = spoilt.find(" obj", at + 1))
        spoilt[at + 1] = 'x';
    for (const std::string* file : {&input, &spoilt}) {
        SCOPED_TRACE(file == &input ? "whole" : "spoilt headers");
        VByteBuffer out;
        int32_t pages = 0;
        ASSERT_TRUE(Repair(*file, out, &pages));
        VPdfFile back;
        Reload(out, back);
        std::vector<std::string> texts;
        for (int32_t p = 0; p < back.PageCount(); ++p)
            for (const VPdfTextRun& run : back.GetPage(p)->textRuns) texts.push_back(Text(run.text));
        ASSERT_GE(texts.size(), 40u + 2u + 50u);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(texts[size_t(i)], "First " + std::to_string(i));
        EXPECT_EQ(texts[40], "Plain words");
        EXPECT_EQ(texts[41], "Kept title");
        // The last string may be cut where the inflated data ends.
        for (size_t i = 42; i + 1 < texts.size(); ++i)
            EXPECT_EQ(texts[i], "Second " + std::to_string(i - 42));
        const std::string last = "Second " + std::to_string(texts.size() - 1 - 42);
        EXPECT_EQ(last.substr(0, texts.back().size()), texts.back());
        EXPECT_LT(texts.size(), 42u + 400u);  // the cut stream ends early
    }
}

// Without its password a file's strings are ciphertext: it is not rebuilt from them (that made a
// document of random characters). Cut short before its trailer, it may still load by the object
// scan, but no ciphertext becomes text.
TEST(PdfRepair, PasswordProtectedFileIsNotRebuiltFromItsCiphertext) {
    VPdfFile doc;
    ASSERT_TRUE(doc.CreateNew("Secret title", "Repair Test"));
    ASSERT_EQ(doc.AddBlankPage(595, 842), 0);
    doc.SetEncryption("user", "owner", -4, 128, 6);
    const VByteBuffer locked = doc.Serialize();
    ASSERT_FALSE(locked.IsEmpty());
    VByteBuffer out = VByteBuffer::FromBytes("keep", 4);
    int32_t pages = 7;
    EXPECT_FALSE(Repair(Bytes(locked), out, &pages));
    EXPECT_EQ(pages, 0);
    const std::string cut = Bytes(locked).substr(0, locked.Size() - 40);
    if (Repair(cut, out, &pages)) {
        VPdfFile back;
        Reload(out, back);
        for (int32_t p = 0; p < back.PageCount(); ++p) EXPECT_EQ(Text(back.GetPageText(p)), "") << p;
        EXPECT_NE(back.info.title, "Recovered PDF Document");
    }
}

// ---- Damaged real files ----

struct Row {
    std::string name;
    int32_t ours = 0;       // pages of the repaired file
    bool loaded = false;    // the loader read it (else: rebuilt from strings)
    int qpdfPages = -1;     // qpdf --show-npages, -1 when qpdf gives up
    std::string qpdfError;  // qpdf's last line when it gives up
    std::string problem;    // why the repaired file fails qpdf --check, or empty
};

Row RepairOne(const std::string& name, const std::string& input, const std::string& work) {
    Row row;
    row.name = name;
    VByteBuffer out;
    if (!Repair(input, out, &row.ours)) {
        VPdfFile locked;
        const bool encrypted = !locked.LoadFromBuffer(reinterpret_cast<const uint8_t*>(input.data()),
                                                      int32_t(input.size()), "") &&
                               locked.info.encrypted && !locked.info.unlocked;
        row.problem = input.size() < 16 || encrypted ? "" : "repair failed";
        return row;
    }
    {
        VPdfFile probe;
        row.loaded =
            probe.LoadFromBuffer(reinterpret_cast<const uint8_t*>(input.data()), int32_t(input.size()), "") &&
            probe.PageCount() > 0;
    }
    const std::string in = work + "/in.pdf";
    const std::string repaired = work + "/repaired.pdf";
    if (!vtest::WriteFile(in, input) || !vtest::WriteFile(repaired, out.Data(), out.Size())) {
        row.problem = "cannot write";
        return row;
    }
    const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", repaired});
    if (check.exitCode != 0 || OutText(check).find("WARNING") != std::string::npos || !check.err.empty())
        row.problem = OutText(check).substr(0, 300) + check.err.substr(0, 300);
    const vtest::ToolResult npages = vtest::RunTool({"qpdf", "--show-npages", in});
    if (npages.exitCode == 0 || npages.exitCode == 3) {
        row.qpdfPages = atoi(OutText(npages).c_str());
    } else {
        std::string last = npages.err;
        while (!last.empty() && last.back() == '\n') last.pop_back();
        last = last.substr(last.rfind('\n') + 1);
        const size_t colon = last.find(": ", last.find(": ") + 2);  // after "qpdf: FILE: "
        row.qpdfError = colon == std::string::npos ? last : last.substr(colon + 2);
    }
    return row;
}

// Repairs every input in parallel threads; prints the table and checks every output.
void RepairAll(const std::vector<std::pair<std::string, std::string>>& inputs, const char* what) {
    std::vector<Row> rows(inputs.size());
    std::atomic<size_t> next{0};
    vtest::TempDir temp;
    auto worker = [&](int id) {
        const std::string work = temp.File("w" + std::to_string(id));
        fs::create_directories(work);
        for (size_t i = next++; i < inputs.size(); i = next++)
            rows[i] = RepairOne(inputs[i].first, inputs[i].second, work);
    };
    const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker, int(t));
    for (std::thread& t : pool) t.join();
    int same = 0, loaded = 0;
    printf("[ repair   ] %s: %zu files; rows where the page count differs from qpdf's (why: the stage that\n"
           "[ repair   ] made our file, and qpdf's own message when it recovers nothing):\n",
           what, rows.size());
    printf("[ repair   ] %-44s %5s %5s  %s\n", "file", "ours", "qpdf", "why");
    for (const Row& r : rows) {
        loaded += r.loaded;
        if (r.ours == r.qpdfPages) {
            ++same;
            continue;
        }
        const std::string why = r.ours == 0 ? "under 16 bytes: not repaired"
                                : r.loaded  ? "loaded (the object scan), written anew"
                                            : "does not load: rebuilt from its literal strings";
        printf("[ repair   ] %-44s %5d %5s  %s%s%s\n", r.name.substr(0, 44).c_str(), r.ours,
               r.qpdfPages < 0 ? "fails" : std::to_string(r.qpdfPages).c_str(), why.c_str(),
               r.qpdfError.empty() ? "" : "; qpdf: ", r.qpdfError.c_str());
    }
    printf("[ repair   ] %s: %d of %zu page counts equal qpdf's; %d loaded, %zu rebuilt from strings\n", what,
           same, rows.size(), loaded, rows.size() - size_t(loaded));
    for (const Row& r : rows) EXPECT_TRUE(r.problem.empty()) << r.name << ": " << r.problem;
}

std::string ReadText(const std::string& path) {
    vtest::Bytes bytes;
    if (!vtest::ReadFile(path, bytes)) return "";
    return std::string(bytes.begin(), bytes.end());
}

TEST(PdfRepair, QpdfDamagedFilesPassQpdfCheck) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const std::string& path : pdftest::PdfFilesUnder(folder)) {
        const std::string name = fs::path(path).filename().string();
        if (name.rfind("bad", 0) == 0) inputs.emplace_back(name, ReadText(path));
    }
    ASSERT_GE(inputs.size(), 30u);
    RepairAll(inputs, "qpdf bad*.pdf");
}

TEST(PdfRepair, SafeDocsFilesPassQpdfCheck) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/safedocs");
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const std::string& path : pdftest::PdfFilesUnder(folder))
        inputs.emplace_back(fs::relative(path, folder).string(), ReadText(path));
    ASSERT_FALSE(inputs.empty());
    RepairAll(inputs, "SafeDocs");
}

// Truncations of real files at several points, with and without object streams.
TEST(PdfRepair, TruncatedFilesPassQpdfCheck) {
    VTEST_REQUIRE_TOOL("qpdf");
    const std::string source = "/usr/share/R/doc/manual/R-data.pdf";
    if (!fs::exists(source)) GTEST_SKIP() << "no R manuals (Debian package r-doc-pdf); skipping";
    vtest::TempDir temp;
    const std::string plain = temp.File("plain.pdf");
    const vtest::ToolResult r = vtest::RunTool({"qpdf", "--object-streams=disable", source, plain});
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.err;
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& [name, path] :
         {std::pair<std::string, std::string>{"R-data", source}, {"R-data plain", plain}}) {
        const std::string whole = ReadText(path);
        for (int percent : {1, 10, 30, 50, 70, 90, 99}) {
            inputs.emplace_back(name + " cut at " + std::to_string(percent) + "%",
                                whole.substr(0, whole.size() * size_t(percent) / 100));
        }
        inputs.emplace_back(name + " without the last 40 bytes", whole.substr(0, whole.size() - 40));
    }
    RepairAll(inputs, "truncations");
}

}  // namespace
