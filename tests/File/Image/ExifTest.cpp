// EXIF reader and RAW previews against exiftool, plus hand-built blocks for the walk's edge cases.
#include "File/Image/VExifReader.h"
#include "support/TestSupport.h"

#include <cstring>
#include <iterator>
#include <memory>

namespace {

using vtest::Bytes;

// A non-zero exit is recorded as a failure without stopping the test, so callers still get the
// output and must check its shape themselves.
std::string Tool(const std::vector<std::string>& argv) {
    auto r = vtest::RunTool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string s(r.out.begin(), r.out.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Gives 0 both for a missing tag and for one whose value cannot be read inline, so a stored 0
// looks the same as either.
uint32_t Inline(const VExifEntry* entries, int32_t count, uint16_t tag, bool be) {
    const VExifEntry* e = VExifReader::FindTag(entries, count, tag);
    uint32_t v = 0;
    return e && VExifReader::ReadInlineValue(*e, be, &v) ? v : 0;
}

void Le16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
using vtest::AppendLe32;

// A little-endian IFD of (tag, type, count, value) at the end of b; returns its offset.
struct Ent {
    uint16_t tag, type;
    uint32_t count, value;
};
// An IFD takes 2 + 12 * entries + 4 bytes, 42 for three entries. The offset returned counts from
// the start of b, so b must begin with the TIFF header. A short value is written as 32 bits, which
// in little-endian order puts it in the first two bytes, where it belongs.
uint32_t AppendIfd(Bytes& b, const std::vector<Ent>& es, uint32_t next) {
    uint32_t at = uint32_t(b.size());
    Le16(b, uint32_t(es.size()));
    for (auto& e : es) {
        Le16(b, e.tag);
        Le16(b, e.type);
        AppendLe32(b, e.count);
        AppendLe32(b, e.value);
    }
    AppendLe32(b, next);
    return at;
}

}  // namespace

TEST(Exif, AgreesWithExiftool) {
    VTEST_REQUIRE_TOOL("exiftool");
    VTEST_REQUIRE_TOOL("convert");
    vtest::TempDir dir;
    struct Case {
        const char* ext;
        const char* colorSpace;
        const char* orientation;
        bool gps;
    } cases[] = {{"jpg", "2", "6", true},
                 {"jpg", "1", "1", false},
                 {"tif", "2", "3", true},
                 {"tif", "65535", "8", false}};
    // One exiftool process writes every file and then reads the fields back (-execute batches).
    std::string argfile;
    std::vector<std::string> files;
    // One ImageMagick run writes the plain files.
    std::vector<std::string> make = {"convert", "-size", "8x8", "xc:gray"};
    for (const Case& c : cases) {
        std::string file = dir.File("x" + std::to_string(files.size()) + "." + c.ext);
        files.push_back(file);
        // files already counts this one, so all but the last name get -write; the last is
        // convert's own output argument.
        if (files.size() < std::size(cases)) make.push_back("-write");
        make.push_back(file);
        // Each -execute ends one command in the argument file, so options have to be given again
        // for each picture. -n makes exiftool take the values as numbers, not as descriptions.
        argfile += "-q\n-overwrite_original\n-n\n-ExifIFD:ColorSpace=" + std::string(c.colorSpace) +
                   "\n-IFD0:Orientation=" + c.orientation + "\n-Make=Velmor\n";
        if (c.gps) argfile += "-GPSLatitude=12.5\n-GPSLatitudeRef=N\n";
        argfile += file + "\n-execute\n";
    }
    auto made = vtest::RunTool(make);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // -s3 prints bare values and -f prints "-" for a missing tag, so each file gives four lines in
    // the order asked for, with or without GPS.
    for (const std::string& file : files)
        argfile +=
            "-n\n-s3\n-f\n-ColorSpace\n-IFD0:Orientation\n-GPSLatitudeRef\n-Make\n" + file + "\n-execute\n";
    ASSERT_TRUE(vtest::WriteFile(dir.File("args"), argfile));
    std::string out = Tool({"exiftool", "-@", dir.File("args")});
    std::vector<std::string> lines;
    // Splits at newlines, dropping empty lines and exiftool's "=====" file headings. For a last
    // line without a newline, nl becomes the size and at moves past it, which ends the loop.
    for (size_t at = 0; at <= out.size();) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(at, nl - at);
        if (!line.empty() && line.compare(0, 5, "=====") != 0) lines.push_back(line);
        at = nl + 1;
    }
    // Has to hold before lines is indexed in groups of four; one line too few would shift every
    // later file's values.
    ASSERT_EQ(lines.size(), 4 * files.size()) << out;
    for (size_t i = 0; i < files.size(); ++i) {
        const Case& c = cases[i];
        const std::string* want = &lines[4 * i];
        Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(files[i], bytes));
        auto reader = std::make_unique<VExifReader>();
        bool jpeg = std::string(c.ext) == "jpg";
        ASSERT_TRUE(jpeg ? reader->ParseJpeg(bytes.data(), int32_t(bytes.size()))
                         : reader->ParseTiff(bytes.data(), int32_t(bytes.size())))
            << files[i];
        EXPECT_EQ(std::to_string(reader->GetColorSpace()), want[0]) << files[i];
        // 274 is the orientation tag, a short that fits inside the entry itself.
        EXPECT_EQ(std::to_string(Inline(reader->Ifd0(), reader->Ifd0Count(), 274, reader->IsBigEndian())),
                  want[1])
            << files[i];
        EXPECT_EQ(reader->GpsCount() > 0, want[2] != "-") << files[i];
        const VExifEntry* make = VExifReader::FindTag(reader->Ifd0(), reader->Ifd0Count(), 271);
        ASSERT_NE(make, nullptr);
        // 271 is the make tag. Its text with the closing NUL takes 7 bytes, more than the 4 an
        // entry can hold, so value is an offset into Data(). The sum is done in 64 bits so that it
        // cannot wrap round and pass the check.
        ASSERT_LE(uint64_t(make->value) + make->count, reader->Data().Size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader->Data().Data() + make->value)), want[3]);
    }
}

TEST(Exif, PreviewsAgreeWithExiftool) {
    VTEST_REQUIRE_TOOL("exiftool");
    struct Case {
        const char* fixture;
        const char* tag;  // what exiftool calls the largest preview in this layout
    } cases[] = {{"imaging/preview_ifd0.dng", "-PreviewImage"},
                 {"imaging/preview_subifd.dng", "-JpgFromRaw"}};
    for (const Case& c : cases) {
        std::string path = vtest::FixturePath(c.fixture);
        Bytes file;
        ASSERT_TRUE(vtest::ReadFile(path, file));
        VByteBuffer preview;
        ASSERT_TRUE(VExifReader::ExtractRawPreviewJpeg(file.data(), int32_t(file.size()), preview))
            << c.fixture;
        Bytes ours(preview.Data(), preview.Data() + preview.Size());
        // -b writes the tag's raw bytes to standard output, so they can be compared directly with
        // the extracted JPEG.
        auto ref = vtest::RunTool({"exiftool", "-b", c.tag, path});
        ASSERT_EQ(ref.exitCode, 0);
        EXPECT_EQ(ours, ref.out) << c.fixture;
    }
}

// The big-endian block has IFD0 at 8 with one entry, 0x8769, pointing to the Exif IFD at 26, since
// 8 + 2 + 12 + 4 = 26. That IFD holds colour space 2 under 0xA001.
TEST(Exif, JpegWalk) {
    // A damaged first APP1 "Exif" segment is passed over; the second one is read.
    Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0,    8,    0, 1, 0x87, 0x69, 0, 4, 0, 0, 0, 1, 0, 0, 0, 26,
                  0,   0,   0, 0,  0, 1, 0xA0, 0x01, 0, 3, 0,    0,    0, 1, 0, 2, 0, 0, 0, 0, 0, 0};
    // A segment's length counts its own 2 bytes and the 6 of the Exif signature but not the
    // marker: 44 bytes of TIFF give 52.
    auto app1 = [](const Bytes& body) {
        Bytes b = {0xFF, 0xE1, uint8_t((body.size() + 8) >> 8), uint8_t(body.size() + 8), 'E', 'x', 'i', 'f',
                   0,    0};
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    // A comment segment and then FF D0, a restart marker, which has no length field; the walk must
    // step over both to reach the APP1 segments.
    Bytes jpg = {0xFF, 0xD8, 0xFF, 0xFE, 0, 4, 'h', 'i', 0xFF, 0xD0};
    Bytes bad = tiff;
    // Turns the TIFF magic number 42 into 0x072A.
    bad[2] = 7;
    for (auto& seg : {app1(bad), app1(tiff)}) jpg.insert(jpg.end(), seg.begin(), seg.end());
    jpg.insert(jpg.end(), {0xFF, 0xD9});
    auto reader = std::make_unique<VExifReader>();
    ASSERT_TRUE(reader->ParseJpeg(jpg.data(), int32_t(jpg.size())));
    EXPECT_EQ(reader->GetColorSpace(), 2);
    // Truncations fail cleanly and leave the reader empty.
    for (size_t cut = 0; cut + 3 < jpg.size(); ++cut) {
        // The reader still holds colour space 2 from the full parse, so reading 0 after a failed
        // cut shows that failure clears the earlier result. A cut that still parses is passed
        // over.
        if (reader->ParseJpeg(jpg.data(), int32_t(cut))) continue;
        EXPECT_EQ(reader->GetColorSpace(), 0);
    }
    // IFD0 of 257 entries is refused; the colour space then reads as absent.
    Bytes big = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::vector<Ent> many(257, Ent{1, 3, 1, 1});
    // All 257 entries are really present, so the refusal comes from their number and not from
    // missing data.
    AppendIfd(big, many, 0);
    EXPECT_FALSE(reader->ParseTiff(big.data(), int32_t(big.size())));
    EXPECT_EQ(reader->GetColorSpace(), 0);
    EXPECT_EQ(reader->Ifd0Count(), 0);
}

TEST(Exif, PreviewWalk) {
    // JPEG-looking blobs of chosen sizes, then IFDs pointing at them.
    auto blob = [](Bytes& b, uint32_t size, bool soi) {
        // size includes the two leading bytes, so it must be at least 2 for the resize to add
        // filler and not cut them off.
        uint32_t at = uint32_t(b.size());
        b.push_back(soi ? 0xFF : 0x00);
        b.push_back(soi ? 0xD8 : 0x00);
        b.resize(at + size, 0x55);
        return at;
    };
    // The first IFD's offset stays 0 until the blobs and the third IFD have fixed where it lands.
    Bytes b = {'I', 'I', 42, 0, 0, 0, 0, 0};
    uint32_t a = blob(b, 40, true), c = blob(b, 40, true), notJpeg = blob(b, 400, false),
             small = blob(b, 10, true);
    // IFD chain: first -> second -> first again (a loop), second has SubIFDs [third, first].
    uint32_t third = AppendIfd(b, {{259, 3, 1, 7}, {273, 4, 1, notJpeg}, {279, 4, 1, 400}}, 0);
    uint32_t subs = uint32_t(b.size());
    AppendLe32(b, third);
    AppendLe32(b, 8);  // patched below to the first IFD
    uint32_t firstAt = uint32_t(b.size());
    // The first IFD has three entries and must name the second before that is written, so the
    // offset is worked out from its size: 2 + 3 * 12 + 4 = 42 bytes further on.
    uint32_t secondAt = firstAt + 2 + 3 * 12 + 4;
    // With a count of 1, the value of tag 330 is itself the sub-IFD's offset. Here it lands on a
    // JPEG blob, whose FF D8 would read as 55551 entries, and the walk has to survive that.
    AppendIfd(b, {{513, 4, 1, a}, {514, 4, 1, 40}, {330, 4, 1, small}}, secondAt);
    // With a count of 2, the value of tag 330 points to an array of offsets. The next link goes
    // back to the first IFD, so the walk must end despite the loop.
    AppendIfd(b, {{259, 3, 1, 6}, {273, 4, 1, c}, {279, 4, 1, 40}, {330, 4, 2, subs}}, firstAt);
    std::memcpy(&b[subs + 4], &firstAt, 4);
    std::memcpy(&b[4], &firstAt, 4);
    VByteBuffer out;
    ASSERT_TRUE(VExifReader::ExtractRawPreviewJpeg(b.data(), int32_t(b.size()), out));
    // Equal sizes: the one met first (IFD0's 513) wins; the larger blob without FF D8 is ignored.
    ASSERT_EQ(out.Size(), 40u);
    EXPECT_EQ(Bytes(out.Data(), out.Data() + 40), Bytes(b.begin() + a, b.begin() + a + 40));
    // Nothing found: false and the output untouched.
    Bytes none = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // This IFD sits at 8 and names 8 as its successor, so a walk that kept no check on repeats
    // would never finish.
    AppendIfd(none, {{256, 3, 1, 1}}, 8);
    VByteBuffer keep = VByteBuffer::FromBytes("xy", 2);
    EXPECT_FALSE(VExifReader::ExtractRawPreviewJpeg(none.data(), int32_t(none.size()), keep));
    EXPECT_EQ(keep.Size(), 2u);
}
