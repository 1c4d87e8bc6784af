// Comic archives: pictures drawn by ImageMagick in several formats, packed by zip (stored and
// deflated) and tar with folders, a resource-fork folder, a text file and a thumbnail database;
// the pages must follow natural order with the sizes and skips of the conversion rules, and JPEG
// pages must be written with the file's own stream (pdfimages -j gives back the same bytes).
#include "Apps/OVPDF/core/convert/PDFComicConverter.h"
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Data/Archive/VZipFile.h"
#include "File/Image/VImageDecoder.h"
#include "File/Image/VJpegFile.h"
#include "support/TestSupport.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

using vtest::Str;

bool ConvertComic(const Bytes& archive, VPdfFile& pdf, const char* label) {
    return ConvertComicArchiveToPdf(archive.data(), int64_t(archive.size()), VString("comic"), VString(label),
                                    pdf);
}

// Runs a shell line in folder (the archivers store paths relative to their working folder).
void Shell(const std::string& folder, const std::string& line) {
    const auto r = vtest::RunTool({"sh", "-c", "cd \"$0\" && " + line, folder});
    ASSERT_EQ(r.exitCode, 0) << line << ": " << r.err;
}

struct Picture {
    const char* name;  // entry name inside the archive
    int width, height;
    const char* colour;
};

// In archive order. Sorted naturally: P1.JPG, p2.png, p3.gif, p4.bmp, p5.webp, p10.png, vol/p11.jpeg;
// "wide.png" (8193 pixels) is skipped when decoded.
const Picture kPictures[] = {
    {"p10.png", 150, 100, "red"},    {"p2.png", 300, 400, "blue"},       {"P1.JPG", 320, 480, "orange"},
    {"p4.bmp", 1000, 150, "green"},  {"vol/p11.jpeg", 240, 360, "navy"}, {"p3.gif", 250, 350, "yellow"},
    {"wide.png", 8193, 10, "black"}, {"p5.webp", 260, 300, "purple"},
};

class ComicArchives : public ::testing::Test {
protected:
    void SetUp() override {
        VTEST_REQUIRE_TOOL("convert");
        VTEST_REQUIRE_TOOL("zip");
        VTEST_REQUIRE_TOOL("tar");
        Shell(dir.Path(), "mkdir -p src/vol src/__MACOSX");
        for (const Picture& p : kPictures) {
            const std::string size = std::to_string(p.width) + "x" + std::to_string(p.height);
            const std::string target = dir.File("src/" + std::string(p.name));
            // "JPG:" makes ImageMagick write JPEG whatever the suffix's case.
            const std::string format = std::string(p.name).find("JPG") != std::string::npos ? "JPG:" : "";
            const auto r =
                vtest::RunTool({"convert", "-size", size, "xc:" + std::string(p.colour), format + target});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        // A resource fork named like a picture, a text file and a thumbnail database.
        ASSERT_TRUE(vtest::WriteFile(dir.File("src/__MACOSX/._p2.png"),
                                     std::string("\0\5\x16\7\0\2\0\0Mac OS X", 16)));
        ASSERT_TRUE(vtest::WriteFile(dir.File("src/readme.txt"), std::string("scanned by nobody\n")));
        ASSERT_TRUE(vtest::WriteFile(dir.File("src/Thumbs.db"), vtest::RandomBytes(600, 7)));
        const std::string list = "__MACOSX/._p2.png readme.txt p10.png p2.png P1.JPG p4.bmp vol/ "
                                 "vol/p11.jpeg Thumbs.db p3.gif wide.png p5.webp";
        Shell(dir.File("src"), "zip -q -0 ../stored.cbz " + list);
        Shell(dir.File("src"), "zip -q -9 ../deflated.cbz " + list);
        Shell(dir.File("src"), "tar -cf ../comic.cbt --no-recursion " + list);
    }
    Bytes Read(const std::string& name) {
        Bytes b;
        EXPECT_TRUE(vtest::ReadFile(dir.File(name), b)) << name;
        return b;
    }
    vtest::TempDir dir;
};

TEST_F(ComicArchives, PagesFollowNaturalOrderWithTheirSizes) {
    struct Case {
        const char* file;
        const char* label;
        bool zip;
    };
    for (const Case& c : {Case{"stored.cbz", "CBZ", true}, Case{"deflated.cbz", "CBZ", true},
                          Case{"comic.cbt", "CBT", false}, Case{"stored.cbz", "CBT", true}}) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.label);
        VPdfFile pdf;
        ASSERT_TRUE(ConvertComic(Read(c.file), pdf, c.label));
        EXPECT_EQ(Str(pdf.info.title), "comic");
        EXPECT_EQ(Str(pdf.info.author), "Comic Archive");
        EXPECT_EQ(Str(pdf.info.subject), std::string("Comic Book Archive (") + c.label + ")");
        struct Expected {
            const char* title;
            float width, height;
            int pixelWidth, pixelHeight;
        };
        // A picture narrower than 200 (in a ZIP also one lower than 200) gets a page 600 wide.
        std::vector<Expected> expected = {
            {"P1.JPG", 320, 480, 320, 480},
            {"p2.png", 300, 400, 300, 400},
            {"p3.gif", 250, 350, 250, 350},
            {"p4.bmp", c.zip ? 600.f : 1000.f, c.zip ? 90.f : 150.f, 1000, 150},
            {"p5.webp", 260, 300, 260, 300},
            {"p10.png", 600, 400, 150, 100},
            {"p11.jpeg", 240, 360, 240, 360},
        };
        ASSERT_EQ(pdf.PageCount(), int32_t(expected.size()));
        EXPECT_EQ(pdf.outline.Count(), c.zip ? int32_t(expected.size()) : 0);
        for (int32_t i = 0; i < pdf.PageCount(); ++i) {
            const VPdfPage& page = *pdf.GetPage(i);
            EXPECT_FLOAT_EQ(page.width, expected[i].width) << i;
            EXPECT_FLOAT_EQ(page.height, expected[i].height) << i;
            ASSERT_EQ(page.images.Count(), 1);
            const VPdfImage& image = page.images[0];
            EXPECT_EQ(image.pixelWidth, expected[i].pixelWidth);
            EXPECT_EQ(image.pixelHeight, expected[i].pixelHeight);
            EXPECT_EQ(image.x, 0);
            EXPECT_EQ(image.y, 0);
            EXPECT_FLOAT_EQ(image.width, page.width);
            EXPECT_FLOAT_EQ(image.height, page.height);
            EXPECT_EQ(int64_t(image.pixels.Size()), int64_t(image.pixelWidth) * image.pixelHeight * 4);
            const bool jpeg = i == 0 || i + 1 == pdf.PageCount();
            EXPECT_EQ(image.jpeg.IsEmpty(), !jpeg) << i;
            if (c.zip) {
                EXPECT_EQ(Str(pdf.GetOutlineEntry(i)->title), expected[i].title);
                EXPECT_EQ(pdf.GetOutlineEntry(i)->pageIndex, i);
            }
        }
        // Blue PNG page: its pixels are the picture's.
        const uint8_t* px = pdf.GetPage(1)->images[0].pixels.Data();
        EXPECT_EQ(px[0], 0);
        EXPECT_EQ(px[2], 255);
        EXPECT_EQ(px[3], 255);
    }
}

TEST_F(ComicArchives, JpegPagesKeepTheirBytesWhenSaved) {
    VTEST_REQUIRE_TOOL("pdfimages");
    VPdfFile pdf;
    ASSERT_TRUE(ConvertComic(Read("deflated.cbz"), pdf, "CBZ"));
    const VByteBuffer saved = pdf.Serialize();
    ASSERT_FALSE(saved.IsEmpty());
    ASSERT_TRUE(vtest::WriteFile(dir.File("comic.pdf"), saved.Data(), saved.Size()));
    Shell(dir.Path(), "pdfimages -j comic.pdf img");
    // Images in page order: the two JPEG pages are the first and the last.
    EXPECT_EQ(Read("img-000.jpg"), Read("src/P1.JPG"));
    EXPECT_EQ(Read("img-006.jpg"), Read("src/vol/p11.jpeg"));
    // The PNG page is written from its pixels, not as a JPEG.
    Bytes none;
    EXPECT_FALSE(vtest::ReadFile(dir.File("img-001.jpg"), none));
}

// Archives built in memory: equal names keep archive order, entries of undecodable or oversized
// declared size are skipped, a declared-size bomb never inflates, and archives without pictures fail.
Bytes Zip(const std::vector<std::pair<std::string, Bytes>>& files, bool compress = false) {
    std::vector<VZipWriteEntry> entries;
    for (const auto& f : files)
        entries.push_back({f.first.c_str(), f.second.data(), uint32_t(f.second.size()), compress});
    const VByteBuffer b = VZipFile::BuildArchive(entries.data(), uint32_t(entries.size()));
    return Bytes(b.Data(), b.Data() + b.Size());
}

Bytes Png(int width, int height) {
    const auto r = vtest::RunTool(
        {"convert", "-size", std::to_string(width) + "x" + std::to_string(height), "xc:white", "PNG:-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

std::vector<std::string> Titles(const VPdfFile& pdf) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < pdf.outline.Count(); ++i) out.push_back(Str(pdf.GetOutlineEntry(i)->title));
    return out;
}

TEST(ComicConverter, EqualNamesKeepArchiveOrder) {
    VTEST_REQUIRE_TOOL("convert");
    const Bytes a = Png(210, 300), b = Png(220, 300);
    VPdfFile first, second;
    ASSERT_TRUE(ConvertComic(Zip({{"a01.png", a}, {"x/a1.png", b}, {"a1.png", b}}), first, "CBZ"));
    EXPECT_EQ(Titles(first), (std::vector<std::string>{"a01.png", "a1.png", "a1.png"}));
    EXPECT_FLOAT_EQ(first.GetPage(0)->width, 210);
    ASSERT_TRUE(ConvertComic(Zip({{"a1.png", b}, {"a01.png", a}}), second, "CBZ"));
    EXPECT_FLOAT_EQ(second.GetPage(0)->width, 220);
}

TEST(ComicConverter, BombsAndEmptyArchivesFailCleanly) {
    VTEST_REQUIRE_TOOL("convert");
    // 65 MiB of zeros deflate to about 64 KiB: the declared size alone skips the entry.
    const Bytes zeros(size_t(65) << 20, 0);
    VPdfFile bomb;
    ASSERT_TRUE(ConvertComic(Zip({{"a.png", zeros}, {"b.png", Png(300, 300)}}, true), bomb, "CBZ"));
    EXPECT_EQ(Titles(bomb), std::vector<std::string>{"b.png"});

    // A TAR header declaring 1 GiB of data that is not there.
    Bytes tar(1536, 0);
    const std::string name = "huge.png";
    std::copy(name.begin(), name.end(), tar.begin());
    const std::string fields[] = {"0000644", "0000000", "0000000", "10000000000", "00000000000"};
    size_t at = 100;
    for (const std::string& f : fields) {
        std::copy(f.begin(), f.end(), tar.begin() + long(at));
        at += f.size() + 1;
    }
    tar[156] = '0';
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : tar[size_t(i)];
    snprintf(reinterpret_cast<char*>(&tar[148]), 8, "%06o", sum);
    VPdfFile tarBomb;
    EXPECT_FALSE(ConvertComic(tar, tarBomb, "CBT"));
    EXPECT_EQ(tarBomb.PageCount(), 0);

    VPdfFile none, text, empty;
    EXPECT_FALSE(ConvertComic(Zip({{"readme.txt", Bytes(10, 'a')}, {"bad.png", Bytes(40, 1)}}), none, "CBZ"));
    EXPECT_EQ(Str(none.info.author), "Comic Archive");
    EXPECT_FALSE(ConvertComic(Bytes(700, 'x'), text, "CBT"));
    EXPECT_FALSE(ConvertComic(Zip({}), empty, "CBZ"));
}

// Pictures decoded on worker threads must give the document a single thread makes: same pages in
// the same order, same sizes, pixels, JPEG bytes and outline, the same skips (undecodable, too
// wide, not a picture) and the same budget cut, which ends the walk at the first picture that does
// not fit even when a later, smaller one would.
Bytes Jpeg(int width, int height, int seed) {
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t((i * 7 + size_t(seed) * 31 + i / 997) & 0xFF);
    const VByteBuffer b = VJpegFile::EncodeRgba(rgba.data(), width, height, 80, 1);
    EXPECT_FALSE(b.IsEmpty());
    return Bytes(b.Data(), b.Data() + b.Size());
}

void ExpectSameDocument(const VPdfFile& a, const VPdfFile& b) {
    ASSERT_EQ(a.PageCount(), b.PageCount());
    EXPECT_EQ(Titles(a), Titles(b));
    EXPECT_EQ(a.imageBudget.used, b.imageBudget.used);
    for (int32_t i = 0; i < a.PageCount(); ++i) {
        SCOPED_TRACE(i);
        const VPdfPage& p = *a.GetPage(i);
        const VPdfPage& q = *b.GetPage(i);
        EXPECT_EQ(p.width, q.width);
        EXPECT_EQ(p.height, q.height);
        ASSERT_EQ(p.images.Count(), 1);
        ASSERT_EQ(q.images.Count(), 1);
        const VPdfImage& x = p.images[0];
        const VPdfImage& y = q.images[0];
        EXPECT_EQ(x.pixelWidth, y.pixelWidth);
        EXPECT_EQ(x.pixelHeight, y.pixelHeight);
        ASSERT_EQ(x.pixels.Size(), y.pixels.Size());
        EXPECT_EQ(memcmp(x.pixels.Data(), y.pixels.Data(), x.pixels.Size()), 0);
        ASSERT_EQ(x.jpeg.Size(), y.jpeg.Size());
        EXPECT_EQ(memcmp(x.jpeg.Data(), y.jpeg.Data(), x.jpeg.Size()), 0);
    }
}

TEST(ComicConverter, ParallelDecodingMakesTheSerialDocument) {
    VTEST_REQUIRE_TOOL("convert");
    std::vector<std::pair<std::string, Bytes>> files;
    int64_t bytesBeforeCut = 0;
    for (int i = 1; i <= 24; ++i) {
        const std::string name = "p" + std::to_string(i);
        if (i == 3) files.push_back({name + ".png", Bytes(90, 0x42)});      // undecodable
        else if (i == 5) files.push_back({name + ".txt", Bytes(10, 'a')});  // not a picture
        else if (i == 7) files.push_back({name + ".png", Png(8193, 4)});    // wider than a page may be
        else if (i % 4 == 0) files.push_back({name + ".png", Png(200 + i, 210)});
        else files.push_back({name + ".jpg", Jpeg(150 + 13 * i, 230 + 7 * i, i)});
        if (i == 18) files.back() = {name + ".jpg", Jpeg(700, 700, i)};  // does not fit: the cut
        if (i == 19) files.back() = {name + ".jpg", Jpeg(20, 20, i)};    // would fit, never reached
    }
    // Archive order is not natural order: the walk sorts, the workers follow it.
    std::reverse(files.begin(), files.end());
    for (const auto& f : files) {
        if (f.first == "p18.jpg") continue;
        int32_t w = 0, h = 0;
        VByteBuffer pixels;
        const int n = std::stoi(f.first.substr(1));
        if (n < 18 && IsComicImageName(VString(f.first.c_str())) &&
            VImageDecoder::Decode(f.second.data(), int32_t(f.second.size()), VString(), &w, &h, &pixels) &&
            w <= kComicMaxPictureSide)
            bytesBeforeCut += int64_t(w) * h * 4;
    }
    const int64_t budget = bytesBeforeCut + 700 * 700 * 4 - 1;
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "deflated" : "stored");
        const Bytes archive = Zip(files, compress);
        VPdfFile serial;
        ASSERT_TRUE(ConvertComicArchiveToPdf(archive.data(), int64_t(archive.size()), VString("c"),
                                             VString("CBZ"), serial, 1, budget));
        // 17 pictures before the cut, less the undecodable, the text and the too wide one.
        EXPECT_EQ(serial.PageCount(), 14);
        EXPECT_EQ(serial.imageBudget.used, bytesBeforeCut);
        EXPECT_EQ(Titles(serial).back(), "p17.jpg");
        for (int workers : {2, 4}) {
            VPdfFile parallel;
            ASSERT_TRUE(ConvertComicArchiveToPdf(archive.data(), int64_t(archive.size()), VString("c"),
                                                 VString("CBZ"), parallel, workers, budget));
            ExpectSameDocument(serial, parallel);
        }
        // Without a cut every picture is there, in both walks.
        VPdfFile all, allParallel;
        ASSERT_TRUE(ConvertComicArchiveToPdf(archive.data(), int64_t(archive.size()), VString("c"),
                                             VString("CBZ"), all, 1, -1));
        ASSERT_TRUE(ConvertComicArchiveToPdf(archive.data(), int64_t(archive.size()), VString("c"),
                                             VString("CBZ"), allParallel, 3, -1));
        EXPECT_EQ(all.PageCount(), 21);
        ExpectSameDocument(all, allParallel);
    }
}

// Once the budget is spent nothing more is decoded, by the walk or by the workers: a picture whose
// header declares more pixels than the budget has left ends the conversion undecoded, and workers
// ahead of the walk decode only what fits beside the pixels kept, waiting and in flight (with the
// decoder's scratch). Twenty 8192 x 8192 pictures under a 512 MiB budget make two pages from two
// decodes.
TEST(ComicConverter, DecodingStopsAtTheBudget) {
    VTEST_REQUIRE_TOOL("convert");
    std::vector<std::pair<std::string, Bytes>> small, huge;
    const Bytes picture = Png(300, 300);
    for (int i = 1; i <= 12; ++i) small.push_back({"s" + std::to_string(i) + ".png", picture});
    // A grey 8192 x 8192 PNG (ImageMagick would need far more memory to draw it).
    const auto made = vtest::RunTool(
        {"/usr/bin/python3", "-c",
         "import sys, zlib, struct\n"
         "def chunk(t, d):\n"
         "    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
         "raw = zlib.compress(bytes(8193) * 8192, 9)\n"
         "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 8192, "
         "8192, 8, 0, 0, 0, 0)) + chunk(b'IDAT', raw) + chunk(b'IEND', b''))\n"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const Bytes& giant = made.out;
    for (int i = 1; i <= 20; ++i) huge.push_back({"h" + std::to_string(i) + ".png", giant});
    const Bytes smallArchive = Zip(small, true), hugeArchive = Zip(huge, true);
    struct Case {
        const Bytes& archive;
        int64_t budget;
        int32_t pages;
    } cases[] = {
        {smallArchive, int64_t(300) * 300 * 4 * 2, 2},  // budget of two pictures
        {smallArchive, int64_t(300) * 300 * 4 * 5 - 1, 4},
        {hugeArchive, -1, 2},  // the document's own 512 MiB
    };
    for (const Case& c : cases) {
        for (int workers : {1, 4}) {
            SCOPED_TRACE(std::to_string(c.budget) + " bytes, workers " + std::to_string(workers));
            VPdfFile pdf;
            int32_t decoded = -1;
            ASSERT_TRUE(ConvertComicArchiveToPdf(c.archive.data(), int64_t(c.archive.size()), VString("c"),
                                                 VString("CBZ"), pdf, workers, c.budget, &decoded));
            EXPECT_EQ(pdf.PageCount(), c.pages);
            EXPECT_EQ(decoded, c.pages);
            // The pictures left out are reported like the pages of a PDF cut at its page limit,
            // and the document is not written as if it were whole.
            EXPECT_EQ(pdf.info.cutAtLimit, uint32_t(kVPdfCutPictures));
            EXPECT_EQ(pdf.info.declaredPageCount, int32_t(c.archive.data() == smallArchive.data() ? 12 : 20));
            EXPECT_TRUE(pdf.Serialize().IsEmpty());
            const std::string notice = Str(DescribeCutDocument(pdf));
            EXPECT_NE(notice.find(std::to_string(pdf.info.declaredPageCount)), std::string::npos) << notice;
            EXPECT_NE(notice.find(std::to_string(c.pages)), std::string::npos) << notice;
        }
    }
    // Within the budget nothing is cut.
    VPdfFile whole;
    ASSERT_TRUE(ConvertComicArchiveToPdf(smallArchive.data(), int64_t(smallArchive.size()), VString("c"),
                                         VString("CBZ"), whole, 2, -1));
    EXPECT_EQ(whole.PageCount(), 12);
    EXPECT_EQ(whole.info.cutAtLimit, 0u);
    EXPECT_FALSE(whole.Serialize().IsEmpty());
}

// WebP pages of 60 bytes declaring 16383 x 16383 pixels: the declared size is past the side
// limit, so none is decoded at all, on one thread or several.
TEST(ComicConverter, PicturesPastTheSideLimitAreNeverDecoded) {
    std::vector<uint8_t> webp = {'R', 'I', 'F', 'F', 52,  0,   0,  0, 'W', 'E',
                                 'B', 'P', 'V', 'P', '8', ' ', 40, 0, 0,   0};
    const uint32_t tag = 30u << 5 | 0x10;
    const std::vector<uint8_t> frame = {
        uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f};
    webp.insert(webp.end(), frame.begin(), frame.end());
    webp.resize(60, 0);
    // A picture named like a PNG is found by its content.
    const Bytes archive = Zip({{"p1.webp", webp}, {"p2.webp", webp}, {"p3.png", webp}});
    for (int workers : {1, 3}) {
        VPdfFile pdf;
        int32_t decoded = -1;
        EXPECT_FALSE(ConvertComicArchiveToPdf(archive.data(), int64_t(archive.size()), VString("c"),
                                              VString("CBZ"), pdf, workers, -1, &decoded));
        EXPECT_EQ(decoded, 0) << workers;
        EXPECT_EQ(pdf.PageCount(), 0);
    }
}

TEST(ComicConverter, NaturalCompareTable) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"page1.png", "page2.png", -1},
        {"page2.png", "page10.png", -1},
        {"page10.png", "page2.png", 1},
        {"Page2.JPG", "page10.png", -1},
        {"PAGE1", "page1", 0},
        {"7", "07", 0},
        {"007", "7", 0},
        {"a01.png", "a1.png", 0},
        {"a0", "a", 1},
        {"a", "a0", -1},
        {"a", "a", 0},
        {"", "", 0},
        {"", "a", -1},
        {"b", "", 1},
        {"dir\\p1", "dir/p1", 0},
        {"x9", "x10", -1},
        {"x123", "x124", -1},
        {"x99y", "x99z", -1},
        {"_a", "a", -1},
        {"\xC3\xA9", "z", 1},
        {"p1b", "p1a", 1},
        {"2.png", "10.png", -1},
        {"ch2/p1", "ch10/p1", -1},
        {"v00", "v0", 0},
    };
    for (const Case& c : cases) {
        const int r = NaturalCompare(VString(c.a), VString(c.b));
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(ComicConverter, PictureNames) {
    for (const char* yes : {"a.png", "B.JPG", "c.jpeg", "d.Bmp", "e.gif", "f.webp", "g.qoi", "h.TGA", ".png"})
        EXPECT_TRUE(IsComicImageName(VString(yes))) << yes;
    for (const char* no : {"", "png", "a.avif", "a.png.txt", "Thumbs.db", "a.pn", "folder/", "a.tiff"})
        EXPECT_FALSE(IsComicImageName(VString(no))) << no;
}

}  // namespace
