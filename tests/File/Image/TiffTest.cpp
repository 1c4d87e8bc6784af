/*
 * Checks the TIFF reader from two sides. The first test has external tools write real files,
 * decodes them and queues the pixels for one batch comparison at the end, sending every third file
 * through a rebuild as well. The other tests need no tools: Image() fills a TiffBuilder with the
 * basic tags, the test adds strips or odd entries, Build() lays out the bytes, and Decode() or a
 * direct Parse() shows whether they are accepted. Decode() creates a fresh reader for each call,
 * while the structure test reuses one reader, so state left from an earlier parse would show
 * there.
 */
#include "File/Image/VTiffFile.h"

#include "Base/Container/VVariantMap.h"
#include "CodecsTestSupport.h"
#include "Data/Compress/VDeflate.h"

#include <cstring>

namespace {

using vtest::Bytes;

using vtest::ToBytes;

// Files made by ImageMagick and re-encoded by tiffcp in each compression, layout and byte order
// decode to the RGBA ImageMagick reads from them; refused kinds decode to nothing.
TEST(TiffTest, MatchesImageMagick) {
    VTEST_REQUIRE_TOOL("convert");
    VTEST_REQUIRE_TOOL("tiffcp");
    vtest::TempDir dir;
    // Neither side is a multiple of 16, so tiled cases have partial tiles at the right and bottom:
    // 37 is 2 x 16 + 5 and 21 is 16 + 5. Bilevel rows end inside a byte, and strips of 4, 5 or 2
    // rows leave a last strip of a single row.
    const int w = 37, h = 21;
    struct Source {
        const char* name;
        bool alpha;
        std::vector<std::string> options;
    } sources[] = {
        {"rgb8", false, {"-type", "TrueColor", "-depth", "8"}},
        {"rgba8", true, {"-type", "TrueColorAlpha", "-depth", "8"}},
        // 8-bit values widened to 16 bits (v x 257), so the high byte and ImageMagick's scaling agree.
        {"rgb16", false, {"-type", "TrueColor", "-depth", "16"}},
        {"rgba16", true, {"-type", "TrueColorAlpha", "-depth", "16"}},
        {"grey8", false, {"-colorspace", "Gray", "-type", "Grayscale", "-depth", "8"}},
        {"greya8", true, {"-colorspace", "Gray", "-type", "GrayscaleAlpha", "-depth", "8"}},
        {"grey16", false, {"-colorspace", "Gray", "-type", "Grayscale", "-depth", "16"}},
        {"white8",
         false,
         {"-colorspace", "Gray", "-type", "Grayscale", "-depth", "8", "-define",
          "quantum:polarity=min-is-white"}},
        {"bilevel", false, {"-monochrome"}},
        {"palette", false, {"-type", "Palette", "-colors", "30"}},
        {"cmyk", false, {"-colorspace", "CMYK"}},
    };
    // Each source gets its own seed and is written uncompressed, so the compression and layout
    // under test come from the tiffcp step alone.
    for (size_t i = 0; i < std::size(sources); ++i) {
        const Bytes picture = codecs_test::TestPicture(w, h, 90 + i, sources[i].alpha);
        const std::string pam = dir.File(std::string(sources[i].name) + ".pam");
        ASSERT_TRUE(codecs_test::WritePam(pam, w, h, picture, sources[i].alpha));
        std::vector<std::string> argv = {"convert", pam};
        argv.insert(argv.end(), sources[i].options.begin(), sources[i].options.end());
        argv.insert(argv.end(), {"-compress", "None", dir.File(std::string(sources[i].name) + ".tif")});
        ASSERT_TRUE(codecs_test::Run(argv)) << sources[i].name;
    }
    // With decodes false the file must still probe and parse; only ToRgba() may come back empty.
    // That keeps an unsupported pixel layout apart from a damaged file.
    struct Case {
        const char* source;
        std::vector<std::string> tiffcp;
        bool decodes;
    } cases[] = {
        {"rgb8", {"-c", "none", "-s", "-r", "4"}, true},
        {"rgb8", {"-c", "lzw:2", "-s", "-r", "5", "-B"}, true},
        {"rgba8", {"-c", "zip:2", "-t", "-w", "16", "-l", "16"}, true},
        {"rgba8", {"-c", "packbits", "-s", "-r", "3"}, true},
        {"rgb16", {"-c", "packbits", "-L"}, true},
        {"rgb16", {"-c", "lzw:2", "-B", "-t", "-w", "16", "-l", "32"}, true},
        {"rgba16", {"-c", "zip:2", "-L", "-s", "-r", "7"}, true},
        {"grey8", {"-c", "zip:2", "-t", "-w", "32", "-l", "16"}, true},
        {"greya8", {"-c", "packbits", "-B"}, true},
        {"grey16", {"-c", "lzw:2", "-B", "-s", "-r", "2"}, true},
        {"white8", {"-c", "lzw"}, true},
        {"bilevel", {"-c", "none"}, true},
        {"bilevel", {"-c", "packbits", "-t", "-w", "16", "-l", "16"}, true},
        {"palette", {"-c", "lzw"}, false},
        {"cmyk", {"-c", "none"}, false},
        {"rgb8", {"-c", "none", "-p", "separate"}, false},
    };
    // Filled by the loop and handed over once after it, so a mismatch is reported outside the
    // loop's trace scope. This is why each check carries its own label.
    std::vector<codecs_test::PendingCheck> checks;
    int n = 0;
    for (const Case& c : cases) {
        std::string label = std::string(c.source);
        for (const std::string& o : c.tiffcp) label += " " + o;
        SCOPED_TRACE(label);
        // n is raised here, so for the rest of the pass it is one more than the number in the file
        // name: case2.tif goes with n = 3.
        const std::string out = dir.File("case" + std::to_string(n++) + ".tif");
        std::vector<std::string> argv = {"tiffcp"};
        argv.insert(argv.end(), c.tiffcp.begin(), c.tiffcp.end());
        argv.insert(argv.end(), {dir.File(std::string(c.source) + ".tif"), out});
        ASSERT_TRUE(codecs_test::Run(argv));
        Bytes file;
        ASSERT_TRUE(vtest::ReadFile(out, file));
        VTiffFile tiff;
        ASSERT_TRUE(tiff.ProbeBytes(file.data(), int32_t(file.size())));
        ASSERT_TRUE(tiff.Parse(file.data(), int32_t(file.size()))) << tiff.ErrorMessage().Data();
        const VByteBuffer ours = tiff.ToRgba();
        if (!c.decodes) {
            EXPECT_TRUE(ours.IsEmpty());
            continue;
        }
        ASSERT_FALSE(ours.IsEmpty());
        // ImageMagick makes grey from RGB at 16-bit precision, so those samples are not v x 257 and
        // its rounding to 8 bits may be one above our high byte.
        const int tolerance = std::string(c.source) == "grey16" ? 1 : 0;
        checks.push_back({label, out, ToBytes(ours), w, tolerance});
        // The rebuilt single-IFD file reads back to the same pixels.
        if (n % 3 == 0) {
            // Reached for n = 3, 6, 9 and 12, which are the tiled rgba8 and rgb16 cases, greya8
            // and the uncompressed bilevel one. The rebuilt file is checked twice: on disk through
            // the batch, and in memory by parsing it again, both against the pixels of the first
            // decode.
            const VByteBuffer rebuilt = tiff.Rebuild();
            ASSERT_FALSE(rebuilt.IsEmpty());
            const std::string back = dir.File("back" + std::to_string(n) + ".tif");
            ASSERT_TRUE(vtest::WriteFile(back, rebuilt.Data(), rebuilt.Size()));
            checks.push_back({label + " rebuilt", back, ToBytes(ours), w, tolerance});
            VTiffFile again;
            ASSERT_TRUE(again.Parse(rebuilt.Data(), int32_t(rebuilt.Size())));
            EXPECT_EQ(ToBytes(again.ToRgba()), ToBytes(ours));
        }
    }
    codecs_test::CheckAll(checks);
}

// A little- or big-endian TIFF built entry by entry; values longer than four bytes go after the IFD.
class TiffBuilder {
public:
    explicit TiffBuilder(bool be) : be_(be) {}
    void Add(uint16_t tag, uint16_t type, std::vector<uint32_t> values) {
        entries_.push_back({tag, type, values, {}});
    }
    void AddBytes(uint16_t tag, uint16_t type, uint32_t count, Bytes raw) {
        entries_.push_back({tag, type, {}, raw});
        entries_.back().count = count;
    }
    // Strips of the given bytes; their offsets and byte counts as LONG lists.
    void Strips(const std::vector<Bytes>& strips) { strips_ = strips; }
    uint32_t next = 0;  // next-IFD offset
    // The layout is an 8-byte header, the IFD at offset 8, the strips, then the long values. It
    // works on a copy of the entries, so a test can change next and call it again on the same
    // builder.
    Bytes Build() const {
        std::vector<Entry> entries = entries_;
        const bool haveStrips = !strips_.empty();
        if (haveStrips) {
            std::vector<uint32_t> counts;
            for (const Bytes& s : strips_) counts.push_back(uint32_t(s.size()));
            // The zero offsets hold the place, because the size of the IFD must be known before a
            // strip can be positioned; the entry loop puts the real offsets in. Both entries go
            // after the caller's, so tags are not in ascending order (277 comes before 273), and
            // the tests rely on the reader accepting that.
            entries.push_back({273, 4, std::vector<uint32_t>(strips_.size(), 0), {}});
            entries.push_back({279, 4, counts, {}});
        }
        // Entry count, 12 bytes per entry and the next-IFD offset. Six image tags plus the two
        // strip tags give 2 + 96 + 4 = 102 bytes, so the first strip starts at 110.
        const size_t ifdSize = 2 + 12 * entries.size() + 4;
        Bytes f(8 + ifdSize, 0);
        f[0] = f[1] = be_ ? 'M' : 'I';
        Put16(f, 2, 42);
        Put32(f, 4, 8);
        Put16(f, 8, uint16_t(entries.size()));
        Put32(f, 8 + 2 + 12 * entries.size(), next);
        // Strip data first after the IFD, then out-of-line values.
        std::vector<uint32_t> stripOffsets;
        for (const Bytes& s : strips_) {
            stripOffsets.push_back(uint32_t(f.size()));
            f.insert(f.end(), s.begin(), s.end());
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            Entry e = entries[i];
            if (haveStrips && e.tag == 273) e.values = stripOffsets;
            // Entries start after the 8-byte header and the 2-byte entry count.
            const size_t at = 10 + 12 * i;
            Put16(f, at, e.tag);
            Put16(f, at + 2, e.type);
            Bytes raw = e.raw;
            uint32_t count = e.count;
            if (raw.empty()) {
                count = uint32_t(e.values.size());
                // SHORT (3) takes two bytes and BYTE (1) one; any other type passed through Add()
                // is written as four.
                const size_t size = e.type == 3 ? 2 : e.type == 1 ? 1 : 4;
                raw.assign(size * count, 0);
                for (size_t k = 0; k < count; ++k) {
                    if (size == 1) raw[k] = uint8_t(e.values[k]);
                    if (size == 2) Put16(raw, 2 * k, uint16_t(e.values[k]));
                    if (size == 4) Put32(raw, 4 * k, e.values[k]);
                }
            }
            Put32(f, at + 4, count);
            // Short values fill the field from its first byte in either byte order, and the bytes
            // behind them stay zero from the initial fill. Three SHORTs need 6 bytes, so the bit
            // depths of an RGB image go out of line.
            if (raw.size() <= 4) {
                std::copy(raw.begin(), raw.end(), f.begin() + long(at + 8));
            } else {
                // The offset has to be taken before the insert, while the file's end is still
                // where the list will start. Nothing is padded: after a 3-byte strip at 110 the
                // list starts at the odd offset 113.
                Put32(f, at + 8, uint32_t(f.size()));
                f.insert(f.end(), raw.begin(), raw.end());
            }
        }
        return f;
    }

private:
    // Values are encoded in the builder's byte order, whereas raw bytes are copied as they stand.
    struct Entry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
        Bytes raw;
        uint32_t count = 0;
    };
    // Overwrites bytes that are already there, so the buffer must reach at + 2. The value 42
    // becomes 42, 0 in little-endian order and 0, 42 in big-endian.
    void Put16(Bytes& b, size_t at, uint16_t v) const {
        b[at + (be_ ? 1 : 0)] = uint8_t(v);
        b[at + (be_ ? 0 : 1)] = uint8_t(v >> 8);
    }
    void Put32(Bytes& b, size_t at, uint32_t v) const {
        for (int i = 0; i < 4; ++i) b[at + (be_ ? 3 - i : i)] = uint8_t(v >> (8 * i));
    }
    bool be_;
    std::vector<Entry> entries_;
    std::vector<Bytes> strips_;
};

// One bit depth per channel, so the samples-per-pixel tag follows from the length of bits. No
// strips and no rows-per-strip tag are set; callers add the strips, and each image decoded here
// keeps its pixels in a single one.
TiffBuilder Image(bool be, uint32_t w, uint32_t h, uint32_t photometric, std::vector<uint32_t> bits,
                  uint32_t compression = 1) {
    TiffBuilder b(be);
    b.Add(256, 3, {w});
    b.Add(257, 3, {h});
    b.Add(258, 3, bits);
    b.Add(259, 3, {compression});
    b.Add(262, 3, {photometric});
    b.Add(277, 3, {uint32_t(bits.size())});
    return b;
}

// A failed parse and a refused decode both give an empty result. Tests that must tell them apart
// call Parse() themselves.
Bytes Decode(const Bytes& file) {
    VTiffFile tiff;
    if (!tiff.Parse(file.data(), int32_t(file.size()))) return {};
    return ToBytes(tiff.ToRgba());
}

TEST(TiffTest, SampleRules) {
    // 16-bit RGB: the high byte is the second in a little-endian file, the first in a big-endian one.
    for (bool be : {false, true}) {
        TiffBuilder b = Image(be, 1, 1, 2, {16, 16, 16});
        // Build() copies strip bytes untouched, so the samples have to be given in the file's own
        // byte order here.
        b.Strips(
            {be ? Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC} : Bytes{0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}});
        EXPECT_EQ(Decode(b.Build()), (Bytes{0x12, 0x56, 0x9A, 255})) << be;
    }
    // WhiteIsZero 8-bit 0 is white; 1-bit WhiteIsZero set bits are black.
    TiffBuilder white = Image(false, 2, 1, 0, {8});
    white.Strips({{0, 255}});
    EXPECT_EQ(Decode(white.Build()), (Bytes{255, 255, 255, 255, 0, 0, 0, 255}));
    TiffBuilder bits = Image(true, 3, 1, 0, {1});
    // 0xA0 is 1010 0000: the three pixels are 1, 0, 1, giving black, white, black, and the other
    // five bits are row padding.
    bits.Strips({{0xA0}});
    EXPECT_EQ(Decode(bits.Build()), (Bytes{0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}));
    // Predictor 2 on a 1-bit image is refused.
    TiffBuilder pred = Image(true, 3, 1, 1, {1});
    pred.Add(317, 3, {2});
    pred.Strips({{0xA0}});
    EXPECT_TRUE(Decode(pred.Build()).empty());

    // Uncompressed strips shorter than the image cannot fill it: refused, not made up of zeros.
    TiffBuilder rgb = Image(false, 1, 2, 2, {8, 8, 8});
    // Two RGB pixels need 6 bytes and the strip has 3; the RGBA case below needs 8 and has 4.
    rgb.Strips({{1, 2, 3}});
    EXPECT_TRUE(Decode(rgb.Build()).empty());
    TiffBuilder rgba = Image(false, 1, 2, 2, {8, 8, 8, 8});
    rgba.Strips({{1, 2, 3, 4}});
    EXPECT_TRUE(Decode(rgba.Build()).empty());

    // Deflate without the zlib header goes through the raw fallback.
    const Bytes pixels = {10, 20, 30, 40, 50, 60};
    const VByteBuffer raw = VDeflateRaw(pixels.data(), int32_t(pixels.size()), 6);
    ASSERT_FALSE(raw.IsEmpty());
    TiffBuilder deflate = Image(false, 2, 1, 2, {8, 8, 8}, 8);
    deflate.Strips({ToBytes(raw)});
    EXPECT_EQ(Decode(deflate.Build()), (Bytes{10, 20, 30, 255, 40, 50, 60, 255}));

    // PackBits: a 128 header between runs is skipped; a literal past the input empties the strip.
    EXPECT_EQ(ToBytes(VTiffFile::DecompressStrip(VByteBuffer::FromBytes("\x01\x07\x08\x80\xFE\x09", 6), 32773,
                                                 100)),
              (Bytes{7, 8, 9, 9, 9}));
    // Header 5 announces six literal bytes where only two follow.
    EXPECT_TRUE(VTiffFile::DecompressStrip(VByteBuffer::FromBytes("\x05\x07\x08", 3), 32773, 100).IsEmpty());
    // Header 0xFE repeats the 7 three times, one more than the limit of 2, and the whole strip is
    // emptied instead of being cut to two bytes.
    EXPECT_TRUE(VTiffFile::DecompressStrip(VByteBuffer::FromBytes("\xFE\x07", 2), 32773, 2).IsEmpty());
    // A compression number the function does not handle also gives an empty buffer.
    EXPECT_TRUE(VTiffFile::DecompressStrip(VByteBuffer::FromBytes("\x01", 1), 7, 2).IsEmpty());

    // Inline readers leave short values where the byte order puts them.
    VTiffEntry e{258, 3, 1, 0x00080000};
    uint32_t v = 0;
    EXPECT_TRUE(VTiffFile::ReadInlineValue(e, true, &v));
    EXPECT_EQ(v, 8u);
    e.value = 8;
    EXPECT_TRUE(VTiffFile::ReadInlineValue(e, false, &v));
    EXPECT_EQ(v, 8u);
    // A RATIONAL takes eight bytes, so the four-byte field cannot hold it.
    e.type = 5;
    EXPECT_FALSE(VTiffFile::ReadInlineValue(e, false, &v));
    EXPECT_EQ(VTiffFile::TypeSize(12), 8u);
    EXPECT_EQ(VTiffFile::TypeSize(13), 0u);
}

TEST(TiffTest, StructureRules) {
    VTiffFile tiff;
    // 200 entries parse, 201 are over the limit.
    for (int count : {200, 201}) {
        TiffBuilder b(false);
        // None of these tags describes an image, so a successful parse does not depend on width,
        // height or strips being present.
        for (int i = 0; i < count; ++i) b.Add(uint16_t(1000 + i), 3, {1});
        const Bytes f = b.Build();
        EXPECT_EQ(tiff.Parse(f.data(), int32_t(f.size())), count == 200);
        if (count == 201) {
            EXPECT_EQ(tiff.ErrorCode(), VFormatFile::kErrorLimit);
            EXPECT_STREQ(tiff.ErrorMessage().Data(), "TIFF IFD entry count > kMaxEntries (200)");
        }
    }
    // An IFD chain pointing back at the first IFD fails; an unreadable next IFD ends the chain.
    TiffBuilder loop = Image(false, 1, 1, 1, {8});
    loop.Strips({{5}});
    // 8 is the offset of this very IFD.
    loop.next = 8;
    Bytes f = loop.Build();
    EXPECT_FALSE(tiff.Parse(f.data(), int32_t(f.size())));
    EXPECT_STREQ(tiff.ErrorMessage().Data(), "additional IFD chain parse failed");
    loop.next = 0x7FFFFFF0;
    f = loop.Build();
    EXPECT_TRUE(tiff.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(tiff.FurtherIfdCount(), 0);
    // A second IFD whose next offset points at itself.
    f = loop.Build();
    // The new IFD goes at the current end of the file, offset 111 here: 110 bytes of header and
    // IFD plus the one-byte strip.
    const uint32_t second = uint32_t(f.size());
    // One little-endian entry: tag 256, SHORT, count 1, value 1. The line below adds the next
    // offset that leads back to this IFD.
    const Bytes ifd2 = {1, 0, 0, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    f.insert(f.end(), ifd2.begin(), ifd2.end());
    f.insert(f.end(), {uint8_t(second), uint8_t(second >> 8), uint8_t(second >> 16), uint8_t(second >> 24)});
    // The first IFD has eight entries, six from Image() and two for the strip, so its next offset
    // is at 106. The value Build() wrote there is replaced.
    const size_t nextAt = 8 + 2 + 12 * 8;
    for (int i = 0; i < 4; ++i) f[nextAt + i] = uint8_t(second >> (8 * i));
    EXPECT_FALSE(tiff.Parse(f.data(), int32_t(f.size())));

    // StripOffsets with 3 values and StripByteCounts with 2 fail; neither tag parses but does not decode.
    TiffBuilder mismatch = Image(false, 1, 1, 1, {8});
    // Added by hand because Strips() would give both lists the same length. The offsets lie inside
    // the 130-byte file, so the differing lengths are what is refused, not the range.
    mismatch.Add(273, 4, {100, 101, 102});
    mismatch.Add(279, 4, {1, 1});
    f = mismatch.Build();
    EXPECT_FALSE(tiff.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(tiff.ErrorCode(), VFormatFile::kErrorCorrupt);
    EXPECT_STREQ(tiff.ErrorMessage().Data(), "strip/tile offsets invalid or truncated");
    f = Image(false, 1, 1, 1, {8}).Build();
    ASSERT_TRUE(tiff.Parse(f.data(), int32_t(f.size())));
    EXPECT_TRUE(tiff.ToRgba().IsEmpty());
    // A strip outside the file fails.
    TiffBuilder outside = Image(false, 1, 1, 1, {8});
    outside.Add(273, 4, {1000});
    outside.Add(279, 4, {1});
    f = outside.Build();
    EXPECT_FALSE(tiff.Parse(f.data(), int32_t(f.size())));

    // A value list outside the file is emptied, not fatal.
    TiffBuilder wild = Image(true, 1, 1, 1, {8});
    wild.Strips({{7}});
    wild.AddBytes(270, 2, 0x100000, {});
    f = wild.Build();
    ASSERT_TRUE(tiff.Parse(f.data(), int32_t(f.size())));
    EXPECT_EQ(Decode(f), (Bytes{7, 7, 7, 255}));

    // Serialize hands back the loaded bytes; the header fields describe the first IFD.
    EXPECT_EQ(ToBytes(tiff.Serialize()), f);
    VVariantMap* fields = tiff.HeaderFields();
    ASSERT_NE(fields, nullptr);
    // This counts header fields, not IFD entries, of which the file has nine.
    EXPECT_EQ(fields->Count(), 8);
    EXPECT_EQ(fields->GetBytes(8).Size(), f.size());
    // The caller has to release the map that HeaderFields() returns.
    VVariantMap::Release(fields);

    // In order: four bytes with a correct signature but too short, a wrong magic number in a full
    // 8-byte header, an IFD offset of 4 that points into the header, and an IFD with no entries.
    struct Refusal {
        Bytes data;
        int code;
        const char* message;
    } refusals[] = {
        {Bytes{'I', 'I', 42, 0}, VFormatFile::kErrorNotThisFormat, "not TIFF (too small or NULL)"},
        {Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}, VFormatFile::kErrorNotThisFormat, "not TIFF (magic mismatch)"},
        {Bytes{'I', 'I', 42, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, VFormatFile::kErrorCorrupt,
         "TIFF header parse failed"},
        {Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0}, VFormatFile::kErrorCorrupt,
         "TIFF IFD parse failed"},
    };
    // The reader still holds the file parsed successfully above, so the first pass also shows that
    // a failed parse drops the earlier contents.
    for (const Refusal& r : refusals) {
        EXPECT_FALSE(tiff.Parse(r.data.data(), int32_t(r.data.size())));
        EXPECT_EQ(tiff.ErrorCode(), r.code);
        EXPECT_STREQ(tiff.ErrorMessage().Data(), r.message);
        EXPECT_FALSE(tiff.IsLoaded());
        EXPECT_EQ(tiff.EntryCount(), 0);
    }
}

}  // namespace
