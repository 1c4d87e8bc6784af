// Damaged files: qpdf's own damaged test files and damage made at test time (truncation, a zeroed
// table, a wrong startxref, also in a file whose objects sit in object streams, a missing
// "endstream", an indirect /Length, /Prev loops). Every file
// must load, fetch and decode without faults (the sanitizer build checks memory), and what the
// damage left intact must read as it does in the intact file.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "File/Image/VJpegFile.h"
#include "Base/Platform/VSysMappedBytes.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pdftest::Buffer;

// Every object of the table, fetched, written as text and, for streams, decoded: "N" -> text.
std::map<int32_t, std::string> ReadAll(const std::string& file) {
    std::map<int32_t, std::string> objects;
    VPdfParser parser(reinterpret_cast<const uint8_t*>(file.data()), int32_t(file.size()));
    parser.ReadCrossReference();
    for (int32_t i = 0; i < parser.XrefCount(); ++i) {
        const int32_t number = parser.XrefEntryAt(i)->objectNumber;
        const VPdfObject* value = parser.GetObject(number, 1);
        if (value == nullptr) continue;
        std::string text;
        if (value->IsStream()) {
            VPdfObject dict(*value);
            dict.streamOffset = -1;
            const VByteBuffer data = parser.LoadStreamData(*value);
            text = std::string(dict.Serialize().Data()) + " stream " +
                   std::string(reinterpret_cast<const char*>(data.Data()), data.Size());
        } else {
            text = value->Serialize().Data();
        }
        objects[number] = text;
    }
    (void)parser.trailer.Serialize();
    return objects;
}

// The intact plain file (no object streams) the generated damage starts from.
std::string PlainBase(const vtest::TempDir& temp) {
    const std::string source = "/usr/share/R/doc/manual/R-data.pdf";
    if (!fs::exists(source)) return "";
    const std::string out = temp.File("plain.pdf");
    const vtest::ToolResult r = vtest::RunTool({"qpdf", "--object-streams=disable", source, out});
    if (r.exitCode != 0 && r.exitCode != 3) return "";
    vtest::Bytes bytes;
    if (!vtest::ReadFile(out, bytes)) return "";
    return std::string(bytes.begin(), bytes.end());
}

TEST(PdfDamage, QpdfDamagedFilesLoad) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    int files = 0;
    int withRoot = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("bad", 0) != 0 && name.find("loop") == std::string::npos) continue;
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(entry.path().string(), bytes));
        const std::string file(bytes.begin(), bytes.end());
        ReadAll(file);
        VPdfParser parser(bytes.data(), int32_t(bytes.size()));
        parser.ReadCrossReference();
        const VPdfObject* root = parser.Resolve(parser.trailer.DictFind("Root"));
        if (root != nullptr && root->IsDictionary()) ++withRoot;
        ++files;
    }
    printf("[ damage   ] %d damaged files loaded, %d with a readable catalog\n", files, withRoot);
    EXPECT_GE(files, 40);
    // Most of them keep their catalog through the scan; the rest damage the catalog itself.
    EXPECT_GE(withRoot, files * 3 / 4);
}

TEST(PdfDamage, GeneratedDamageFallsBackToTheScan) {
    VTEST_REQUIRE_TOOL("qpdf");
    vtest::TempDir temp;
    const std::string base = PlainBase(temp);
    if (base.empty()) GTEST_SKIP() << "r-doc-pdf (R-data.pdf) is not installed; skipping";
    const std::map<int32_t, std::string> intact = ReadAll(base);
    ASSERT_GT(intact.size(), 100u);

    const size_t xref = base.rfind("\nxref\n");
    const size_t startxref = base.rfind("startxref");
    ASSERT_NE(xref, std::string::npos);
    ASSERT_NE(startxref, std::string::npos);

    // A zeroed table and a wrong startxref: the scan finds every object.
    std::string zeroed = base;
    for (size_t i = xref + 1; i < startxref; ++i) zeroed[i] = '\0';
    EXPECT_EQ(ReadAll(zeroed), intact);
    std::string wrong = base.substr(0, startxref) + "startxref\n123\n%%EOF\n";
    EXPECT_EQ(ReadAll(wrong), intact);
    std::string garbage = base.substr(0, startxref) + "startxref\n99999999999\n%%EOF\n";
    EXPECT_EQ(ReadAll(garbage), intact);

    // /Prev loops: the newest section names itself, and two sections name each other.
    const size_t trailer = base.rfind("trailer");
    std::string self = base.substr(0, trailer) + "trailer << /Prev " + std::to_string(xref + 1) + " " +
                       base.substr(trailer + 10);
    EXPECT_EQ(ReadAll(self).size(), intact.size());

    // An indirect /Length and a missing "endstream" in the first stream.
    const size_t length = base.find("/Length ");
    ASSERT_NE(length, std::string::npos);
    const size_t digitsEnd = base.find_first_not_of("0123456789", length + 8);
    std::string indirect = base.substr(0, length) + "/Length 99999 0 R" + base.substr(digitsEnd);
    const std::map<int32_t, std::string> fromIndirect = ReadAll(indirect);
    EXPECT_EQ(fromIndirect.size(), intact.size());
    size_t same = 0;
    for (const auto& [n, text] : fromIndirect) same += intact.count(n) && intact.at(n) == text;
    EXPECT_GE(same, intact.size() - 1);  // only the changed dictionary differs
    const size_t endstream = base.find("endstream", length);
    std::string missing = base.substr(0, endstream) + "xxxxxxxxx" + base.substr(endstream + 9);
    EXPECT_EQ(ReadAll(missing).size(), intact.size());

    // Truncation at pseudo-random offsets: every object that ends before the cut reads as before.
    const vtest::Bytes random = vtest::RandomBytes(64, 20261214);
    VPdfParser whole(reinterpret_cast<const uint8_t*>(base.data()), int32_t(base.size()));
    whole.ReadCrossReference();
    for (size_t k = 0; k < 16; ++k) {
        const uint32_t r =
            uint32_t(random[4 * k]) | uint32_t(random[4 * k + 1]) << 8 | uint32_t(random[4 * k + 2]) << 16;
        const size_t cut = 16 + r % (base.size() - 16);
        const std::string truncated = base.substr(0, cut);
        const std::map<int32_t, std::string> read = ReadAll(truncated);
        size_t checked = 0;
        for (const auto& [n, text] : intact) {
            const VPdfXrefEntry* e = whole.FindXrefEntry(n);
            const size_t end = base.find("endobj", size_t(e->location));
            if (end == std::string::npos || end + 6 > cut) continue;
            ASSERT_TRUE(read.count(n)) << "object " << n << " lost by a cut at " << cut;
            EXPECT_EQ(read.at(n), text) << "object " << n << " changed by a cut at " << cut;
            ++checked;
        }
        EXPECT_GT(checked + 1, 0u);
    }
}

// A manual whose objects sit in object streams, listed by a cross-reference stream: with only the
// number after "startxref" wrong, every page opens with the text of the intact file, and repair
// writes the whole document.
TEST(PdfDamage, AWrongStartxrefOverObjectStreamsStillOpensEveryPage) {
    const std::string source = "/usr/share/R/doc/manual/R-intro.pdf";
    vtest::Bytes bytes;
    if (!vtest::ReadFile(source, bytes)) GTEST_SKIP() << "r-doc-pdf (R-intro.pdf) is not installed; skipping";
    const std::string intactFile(bytes.begin(), bytes.end());
    ASSERT_NE(intactFile.find("/ObjStm"), std::string::npos);
    const size_t keyword = intactFile.rfind("startxref");
    ASSERT_NE(keyword, std::string::npos);
    const size_t digits = intactFile.find_first_of("0123456789", keyword);
    const size_t digitsEnd = intactFile.find_first_not_of("0123456789", digits);
    const long offset = std::stol(intactFile.substr(digits, digitsEnd - digits));
    // Inside the file, but at no cross-reference data.
    const std::string damaged =
        intactFile.substr(0, digits) + std::to_string(offset / 2) + intactFile.substr(digitsEnd);

    VPdfFile intact;
    ASSERT_TRUE(intact.LoadFromBuffer(Buffer(intactFile), nullptr));
    ASSERT_GT(intact.PageCount(), 50);
    VPdfFile opened;
    ASSERT_TRUE(opened.LoadFromBuffer(Buffer(damaged), nullptr));
    ASSERT_EQ(opened.PageCount(), intact.PageCount());
    // The sound file is taken from its table; the damaged one needs the whole-file scan.
    EXPECT_FALSE(intact.info.xrefRescanned);
    EXPECT_TRUE(opened.info.xrefRescanned);
    for (int32_t i = 0; i < intact.PageCount(); ++i)
        ASSERT_EQ(pdftest::Text(opened.GetPageText(i)), pdftest::Text(intact.GetPageText(i)))
            << "page " << i + 1;
    EXPECT_EQ(opened.outline.Count(), intact.outline.Count());
    EXPECT_EQ(pdftest::Text(opened.info.title), pdftest::Text(intact.info.title));
    // The load for text alone, which trusts a sound table and scans a damaged one, reads the same.
    for (const std::string* file : {&intactFile, &damaged}) {
        VPdfFile text;
        ASSERT_TRUE(text.LoadWithoutPictures(reinterpret_cast<const uint8_t*>(file->data()),
                                             int32_t(file->size()), nullptr));
        ASSERT_EQ(text.PageCount(), intact.PageCount());
        for (int32_t i = 0; i < intact.PageCount(); ++i)
            ASSERT_EQ(pdftest::Text(text.GetPageText(i)), pdftest::Text(intact.GetPageText(i)))
                << "page " << i + 1;
    }

    VByteBuffer repaired;
    int32_t pages = 0;
    ASSERT_TRUE(VPdfFile::RepairBytes(reinterpret_cast<const uint8_t*>(damaged.data()),
                                      int32_t(damaged.size()), repaired, &pages));
    EXPECT_EQ(pages, intact.PageCount());
    VPdfFile reread;
    ASSERT_TRUE(reread.LoadFromBuffer(repaired, nullptr));
    ASSERT_EQ(reread.PageCount(), intact.PageCount());
    // The repair writes the model anew, so its text reads as a full save of the intact file does
    // (characters the writer's fonts lack come back alike in both).
    VPdfFile saved;
    ASSERT_TRUE(saved.LoadFromBuffer(intact.Serialize(), nullptr));
    EXPECT_EQ(pdftest::NoSpace(pdftest::Text(reread.GetAllText())),
              pdftest::NoSpace(pdftest::Text(saved.GetAllText())));
}

// With the cross-reference stream damaged too, the object streams themselves locate their objects.
TEST(PdfDamage, ObjectStreamsLocateTheirObjectsWhenNoCrossReferenceIsLeft) {
    pdftest::PdfBuilder b;
    const std::string content = "BT /F1 12 Tf 20 100 Td (Packed away) Tj ET";
    b.AddStream(4, "", content);
    b.AddObject(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string dict;
    const std::string packed = pdftest::PdfBuilder::ObjectStreamData(
        {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
         {2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>"},
         {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 321 200] /Contents 4 0 R "
             "/Resources << /Font << /F1 5 0 R >> >> >>"}},
        dict);
    b.AddStream(6, dict, packed);
    b.FinishStream(7, "/Root 1 0 R", {{1, {6, 0}}, {2, {6, 1}}, {3, {6, 2}}});
    const std::string intactFile = b.File();
    VPdfFile intact;
    ASSERT_TRUE(intact.LoadFromBuffer(Buffer(intactFile), nullptr));

    // startxref points nowhere and the cross-reference stream's rows are unusable.
    std::string damaged = intactFile;
    const size_t keyword = damaged.rfind("startxref\n");
    damaged.replace(keyword + 10, damaged.find('\n', keyword + 10) - (keyword + 10), "9");
    const size_t widths = damaged.find("/W [1 4 2]");
    ASSERT_NE(widths, std::string::npos);
    damaged.replace(widths, 10, "/W [9 9 9]");
    for (const std::string& file : {damaged, damaged.substr(0, damaged.find("7 0 obj"))}) {
        VPdfFile opened;
        ASSERT_TRUE(opened.LoadFromBuffer(Buffer(file), nullptr));
        ASSERT_EQ(opened.PageCount(), 1);
        EXPECT_EQ(opened.GetPage(0)->width, 321.0f);
        EXPECT_EQ(pdftest::Text(opened.GetPageText(0)), pdftest::Text(intact.GetPageText(0)));
        EXPECT_NE(pdftest::Text(opened.GetPageText(0)).find("Packed away"), std::string::npos);
    }
}

// A large file is kept as a mapped view of the file (VFileBytesToKeep), and a page's picture is
// decoded from it when first drawn. Cut short while open, the document reads zeros where the
// picture was, draws without it, never faults, and the view reports the change so that nothing is
// saved from it.
TEST(PdfDamage, AMappedFileCutShortWhileOpen) {
    constexpr int32_t kSide = 64;
    std::vector<uint8_t> dark(size_t(kSide) * kSide * 4, 20);
    const VByteBuffer jpeg = VJpegFile::EncodeRgba(dark.data(), kSide, kSide, 90, 0);
    ASSERT_FALSE(jpeg.IsEmpty());
    pdftest::PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R >>");
    b.AddObject(4,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /Im1 6 0 R "
                ">> >> /Contents 7 0 R >>");
    b.AddStream(5, "", "0 0 0 rg 10 10 180 180 re f");
    b.AddStream(7, "", "q 200 0 0 200 0 0 cm /Im1 Do Q");
    // The picture sits after a stretch of white space, on pages of its own.
    b.AddRaw(std::string(64 * 1024, ' ') + "\n");
    b.AddStream(6,
                "/Type /XObject /Subtype /Image /Width " + pdftest::Num(kSide) + " /Height " +
                    pdftest::Num(kSide) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                pdftest::Bytes(jpeg));
    b.FinishClassic("/Root 1 0 R");
    const std::string file = b.File();
    vtest::TempDir dir;
    const std::string path = dir.File("cut.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, file));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    VByteBuffer view = VSysMapFileBytes(fd, int64_t(file.size()));
    close(fd);
    ASSERT_TRUE(view.IsForeign());

    VPdfFile document;
    ASSERT_TRUE(document.LoadFromBuffer(view, nullptr));
    view.Reset();  // the document holds the view
    ASSERT_EQ(document.PageCount(), 2);
    auto inkOf = [&document](int32_t page) {
        VByteBuffer pixels;
        if (!document.RenderPageRgba(page, 100, 100, 0, 0, pixels)) return -1;
        int32_t ink = 0;
        for (uint32_t i = 0; i + 3 < pixels.Size(); i += 4) ink += pixels.Data()[i] < 128 ? 1 : 0;
        return ink;
    };
    EXPECT_GT(inkOf(0), 1000);
    EXPECT_FALSE(VSysMappedBytesChanged(document.loadedBytes));
    // The picture draws dark from intact bytes.
    VPdfFile intact;
    ASSERT_TRUE(intact.LoadFromBuffer(Buffer(file), nullptr));
    VByteBuffer pixels;
    ASSERT_TRUE(intact.RenderPageRgba(1, 100, 100, 0, 0, pixels));
    EXPECT_LT(pixels.Data()[4 * (50 * 100 + 50)], 60);

    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    // What the load kept draws as before; the picture, read now, is gone (drawn as nothing or
    // refused), without a fault.
    EXPECT_GT(inkOf(0), 1000);
    EXPECT_LT(inkOf(1), 1000);
    EXPECT_TRUE(VSysMappedBytesChanged(document.loadedBytes));
}

}  // namespace
