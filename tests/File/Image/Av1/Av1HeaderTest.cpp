// The AV1 stream entry and headers: LEB128, OBU headers and the header bit reader; a table of
// crafted streams that must be refused or accepted by the OBU and tile-group walk; derived values
// of crafted frame headers; and every fixture stream in tests/fixtures/av1 compared field by field
// with the reference parser's trace kept beside it.
#include "Av1Fixtures.h"
#include "File/Image/Av1/VAv1BitReader.h"
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1Obu.h"
#include "File/Image/Av1/VAv1PixelLimit.h"
#include "File/Image/Av1/VAv1SequenceHeader.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

// MSB-first bit writer for crafted headers.
class Av1HdrBits {
public:
    // Writes the low n bits of value, highest first: Put(5, 3) appends 1, 0, 1. Higher bits of
    // value are dropped without notice, so the caller has to pick a width that fits.
    Av1HdrBits& Put(uint64_t value, int n) {
        for (int i = n - 1; i >= 0; --i) PutBit(int((value >> i) & 1));
        return *this;
    }
    Av1HdrBits& PutBit(int bit) {
        // A new byte starts at zero, so a 0 bit needs no write and a 1 bit is ORed in. The first
        // bit of a byte lands on 0x80 and the eighth on 0x01.
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
        ++bits_;
        return *this;
    }
    // trailing_bits: a 1 and zeros to the byte boundary.
    Bytes Trailing() const {
        // Works on a copy, so the writer itself stays unterminated and can still be extended. Bits
        // that already end on a byte boundary gain a whole 0x80 byte.
        Av1HdrBits copy = *this;
        copy.PutBit(1);
        while (copy.bits_ % 8) copy.PutBit(0);
        return copy.bytes_;
    }
    // byte_alignment with the given padding bit.
    Av1HdrBits& Align(int padBit = 0) {
        while (bits_ % 8) PutBit(padBit);
        return *this;
    }
    // The last byte may be partly filled; its unused low bits are zero.
    const Bytes& Data() const { return bytes_; }

private:
    Bytes bytes_;
    // Bits written so far. bytes_ holds this count divided by eight, rounded up, and PutBit relies
    // on that to know when to grow.
    uint64_t bits_ = 0;
};

// Wraps a payload in a one-byte OBU header, with the type in bits 3 to 6 and the has-size flag
// (2), followed by the payload length as LEB128. Type 6 gives 0x32; a payload of 200 bytes gives
// the length bytes 0xc8, 0x01. The do-while loop makes an empty payload still write its one zero
// length byte.
Bytes Av1HdrObu(int type, const Bytes& payload) {
    Bytes out = {uint8_t((type << 3) | 2)};
    uint64_t v = payload.size();
    do {
        uint8_t b = uint8_t(v & 0x7f);
        v >>= 7;
        out.push_back(v ? uint8_t(b | 0x80) : b);
    } while (v);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Joins whole OBUs, or loose bytes standing in for damaged ones, in stream order.
Bytes Av1HdrCat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The smallest k with block << k >= target.
int Av1HdrLog2Ceil(int target, int block) {
    // With target 1024 and block 64 the loop stops at k = 4, and with target 3 and block 1 at k =
    // 2. A block of zero would never reach a positive target.
    int k = 0;
    while ((block << k) < target) ++k;
    return k;
}

// Knobs of a crafted stream: one still picture with one or two tiles.
struct Av1HdrCraft {
    // Selects the short still-picture headers. Both header writers branch on it, because the
    // reduced form leaves out many fields that the parser then infers.
    bool reduced = true;
    int profile = 0;
    int stillPicture = 1;
    int width = 64;
    int height = 48;
    bool mono = false;
    int colorPrimaries = -1;  // -1: no colour description
    // Transfer and matrix are written only when colorPrimaries is not negative.
    int transfer = 2;
    int matrix = 2;
    bool frameIds = false;  // delta_frame_id_length_minus_2 12, additional_frame_id_length_minus_1 0
    bool superres = false;
    // The denominator is this value plus 9, so the 3-bit range 0 to 7 means 9 to 16. It is written
    // only when superres is set.
    int codedDenom = 0;
    bool screenContent = false;  // allow_screen_content_tools, then allow_intrabc 0 where it is read
    bool frameSizeOverride = false;
    // Takes effect only in the full header, since the reduced form has no such bit.
    int showExisting = 0;
    // 0 is a key frame, 1 an inter frame and 2 an intra-only frame. The field is coded only in the
    // full header.
    int frameType = 0;
    int showFrame = 1;
    // Zero makes the frame lossless, which also removes the loop filter and transform mode fields
    // from the header.
    int baseQ = 100;
    bool twoTiles = false;  // 128 wide, 64x64 superblocks, two tile columns
    // Bytes in each tile size field, 1 to 4, because the header codes it minus one in two bits.
    int tileSizeBytes = 1;
    int firstTileSizeMinus1 = 2;  // tile 0 of two: three bytes follow its size field, then four
    // Value of the bits between the frame header and the tile data; a stream with 1 here must be
    // refused.
    int padBit = 0;
};

// Writes the fields in the order the parser reads them. One bit too many or too few would shift
// everything after it, so each condition here has to mirror the syntax exactly. The frame header
// writer depends on the choices made here, such as the frame id lengths, superres and the single
// pair of chroma quantizer offsets.
Bytes Av1HdrSequenceHeader(const Av1HdrCraft& c) {
    Av1HdrBits b;
    b.Put(uint64_t(c.profile), 3).PutBit(c.stillPicture).PutBit(c.reduced);
    if (c.reduced) {
        b.Put(0, 5);  // seq_level_idx
    } else {
        // Timing and display delay flags, operating point count, operating_point_idc and level.
        // Level 0 is low enough that no tier bit follows.
        b.PutBit(0).PutBit(0).Put(0, 5).Put(0, 12).Put(0, 5);  // no timing, one operating point
    }
    // Sixteen-bit size fields, stored minus one, so a width of 65536 still fits as 65535.
    b.Put(15, 4).Put(15, 4).Put(uint64_t(c.width - 1), 16).Put(uint64_t(c.height - 1), 16);
    if (!c.reduced) b.PutBit(c.frameIds);
    // These code id lengths of 12 + 2 = 14 and 0 + 1 = 1. frameIds goes with reduced = false,
    // since the reduced form carries no flag to announce the two lengths.
    if (c.frameIds) b.Put(12, 4).Put(0, 3);
    b.PutBit(0).PutBit(1).PutBit(1);  // 64x64 superblocks, filter intra, intra edge
    if (!c.reduced) {
        // Four inter tool flags, then the order hint flag. With order hints off, the fields that
        // depend on them are absent.
        b.Put(0, 4).PutBit(0);  // no inter tools, no order hints
        // Leaving both choices to the frame is what puts allow_screen_content_tools and, when that
        // is set, force_integer_mv in the frame header. The reduced form implies the same choice
        // without these bits.
        b.PutBit(1).PutBit(1);  // screen content tools and integer MVs chosen per frame
    }
    b.PutBit(c.superres).PutBit(0).PutBit(0);  // superres, no CDEF, no restoration
    b.PutBit(0);                               // high_bitdepth
    // Profile 1 has no monochrome form, so the bit does not exist there.
    if (c.profile != 1) b.PutBit(c.mono);
    b.PutBit(c.colorPrimaries >= 0);
    if (c.colorPrimaries >= 0)
        b.Put(uint64_t(c.colorPrimaries), 8).Put(uint64_t(c.transfer), 8).Put(uint64_t(c.matrix), 8);
    // These three codes together mean sRGB. The parser then infers full range and 4:4:4, so
    // neither color_range nor a chroma position is written.
    const bool srgb = c.colorPrimaries == 1 && c.transfer == 13 && c.matrix == 0;
    if (c.mono) {
        // Only color_range is coded for monochrome; the chroma position and the
        // separate_uv_delta_q flag below are left out.
        b.PutBit(0);
    } else if (!srgb) {
        b.PutBit(0);                      // color_range
        if (c.profile == 0) b.Put(0, 2);  // chroma_sample_position
    }
    // Zero here means U and V share their quantizer offsets, so the frame header codes one pair of
    // them and no flag for a difference.
    if (!c.mono) b.PutBit(0);  // separate_uv_delta_q
    // Without film grain the frame header ends at reduced_tx_set.
    b.PutBit(0);               // film_grain_params_present
    return b.Trailing();
}

// The frame header's bits, left unaligned.
Av1HdrBits Av1HdrFrameHeaderBits(const Av1HdrCraft& c) {
    // The bits stay unaligned because the two users finish them differently: a frame OBU pads to a
    // byte and goes straight on with tile data, while a separate frame header OBU ends in trailing
    // bits.
    Av1HdrBits b;
    // For a shown key frame the error resilient mode and the refresh of all references are
    // implied, so neither is coded. The reduced form counts as one through the defaults of
    // frameType and showFrame.
    const bool shownKey = c.frameType == 0 && c.showFrame;
    if (!c.reduced) {
        b.PutBit(c.showExisting);
        if (c.showExisting) {
            // Names the stored frame to show (slot 0). Nothing else is coded in this case, so the
            // header ends here.
            b.Put(0, 3);
            return b;
        }
        b.Put(uint64_t(c.frameType), 2).PutBit(c.showFrame);
        if (!c.showFrame) b.PutBit(1);  // showable_frame
        if (!shownKey) b.PutBit(0);     // error_resilient_mode
    }
    b.PutBit(0);                       // disable_cdf_update
    b.PutBit(c.screenContent);         // allow_screen_content_tools
    // Coded only when screen content tools are on. Intra frames end up with force_integer_mv 1
    // whatever this bit says.
    if (c.screenContent) b.PutBit(0);  // force_integer_mv
    // The width is the sum of the two lengths in the sequence header, 14 + 1.
    if (c.frameIds) b.Put(0, 15);      // current_frame_id
    if (!c.reduced) b.PutBit(c.frameSizeOverride);
    // Refreshes a single slot. An intra-only frame may not name all eight, so 0xff would not do
    // here.
    if (!shownKey) b.Put(1, 8);  // refresh_frame_flags
    // Uses the 16-bit widths the sequence header declared.
    if (c.frameSizeOverride) b.Put(uint64_t(c.width - 1), 16).Put(uint64_t(c.height - 1), 16);
    if (c.superres) {
        b.PutBit(1).Put(uint64_t(c.codedDenom), 3);
    }
    b.PutBit(0);                                      // render_and_frame_size_different
    // Left out with superres, even when the frame is so narrow that its width does not change.
    if (c.screenContent && !c.superres) b.PutBit(0);  // allow_intrabc
    if (!c.reduced) b.PutBit(0);                      // disable_frame_end_update_cdf
    b.PutBit(1);                                      // uniform_tile_spacing_flag
    if (c.twoTiles) {
        b.PutBit(1);  // increment_tile_cols_log2 up to the maximum of 1; one superblock row
        // With two tiles the tile id takes one bit.
        b.PutBit(0).Put(uint64_t(c.tileSizeBytes - 1), 2);  // context_update_tile_id, tile_size_bytes_minus_1
    } else {
        // The fewest tiles the frame allows: no increments beyond the minimum.
        const int sbCols = (c.width + 63) / 64;
        const int sbRows = (c.height + 63) / 64;
        // A tile is at most 64 superblocks wide, which sets the fewest columns. A frame 65536 wide
        // has 1024 superblock columns and needs 2^4 = 16 tiles.
        const int minCols = Av1HdrLog2Ceil(sbCols, 64);
        // A 0 stops the increments, and is coded only while the minimum is below the maximum. For
        // 65536 wide that is 4 < 6, so the bit is there; for 64 wide both are 0 and it is not.
        if (minCols < Av1HdrLog2Ceil(std::min(sbCols, 64), 1)) b.PutBit(0);
        // Same stop bit for rows, present as soon as there is more than one superblock row.
        if (Av1HdrLog2Ceil(std::min(sbRows, 64), 1) > 0) b.PutBit(0);
        // The tile id takes as many bits as the tile count's logarithm. Both fields are absent
        // when there is one tile.
        if (minCols > 0) b.Put(0, minCols).Put(0, 2);  // context_update_tile_id, one-byte tile sizes
    }
    b.Put(uint64_t(c.baseQ), 8).PutBit(0);  // base_q_idx, DeltaQYDc
    // One flag for each of the shared chroma offsets. They are zero, as is DeltaQYDc, so baseQ
    // alone decides whether the frame is lossless.
    if (!c.mono) b.PutBit(0).PutBit(0);     // DeltaQUDc, DeltaQUAc
    b.PutBit(0).PutBit(0);                  // using_qmatrix, segmentation_enabled
    if (c.baseQ > 0) {
        b.PutBit(0);                                // delta_q_present
        // Both luma levels are 0, so no chroma levels follow; then come sharpness and the delta
        // flag. A lossless frame skips this whole group.
        b.Put(0, 6).Put(0, 6).Put(0, 3).PutBit(0);  // loop filter off
    }
    // A lossless frame uses 4x4 transforms throughout, so the mode is not coded for it.
    if (c.baseQ > 0) b.PutBit(1);  // tx_mode_select
    b.PutBit(0);                   // reduced_tx_set
    return b;
}

// A frame OBU: header, alignment and a few bytes of tile data (two tiles: sizes included).
Bytes Av1HdrFrameObu(const Av1HdrCraft& c) {
    Av1HdrBits b = Av1HdrFrameHeaderBits(c);
    // A header that already ends on a byte boundary gets no padding, in which case padBit has no
    // effect.
    b.Align(c.padBit);
    Bytes payload = b.Data();
    // The tile group's header: tile_start_and_end_present_flag 0 and its alignment.
    if (c.twoTiles || c.width > 64 * 64) payload.push_back(0);
    if (c.twoTiles) {
        // Little-endian size minus one: the value sits in the first byte and any further size
        // bytes are zero. The default 2 matches the three bytes that follow.
        payload.push_back(uint8_t(c.firstTileSizeMinus1));
        for (int i = 1; i < c.tileSizeBytes; ++i) payload.push_back(0);
        payload.insert(payload.end(), {0x11, 0x22, 0x33});
    } else {
        // Wide frames have 2^k tile columns of one byte each before the last.
        const int columns = 1 << Av1HdrLog2Ceil((c.width + 63) / 64, 64);
        // A size field of 0 means one byte, here 0x11. For 65536 wide this writes 15 such tiles,
        // and the sixteenth takes the bytes appended below.
        for (int i = 1; i < columns; ++i) payload.insert(payload.end(), {0x00, 0x11});
    }
    // The last tile has no size field and owns whatever is left of the payload.
    payload.insert(payload.end(), {0x44, 0x55, 0x66, 0x77});
    return Av1HdrObu(kAv1ObuFrame, payload);
}

// The smallest complete temporal unit: delimiter, sequence header, frame. Both headers are built
// from the same knobs, which keeps their widths and flags in step.
Bytes Av1HdrStream(const Av1HdrCraft& c) {
    return Av1HdrCat({Av1HdrObu(kAv1ObuTemporalDelimiter, {}),
                      Av1HdrObu(kAv1ObuSequenceHeader, Av1HdrSequenceHeader(c)), Av1HdrFrameObu(c)});
}

// What the hooks saw of a walk.
struct Av1HdrSeen {
    // Counts finished frames. The counters and lists are not reset between walks, so a reused
    // object keeps adding up.
    int frames = 0;
    // Tile numbers in the order the walk met them; tileSizes runs parallel to it.
    std::vector<int> tiles;
    std::vector<uint64_t> tileSizes;
    // A copy of the state at the last walked frame: its scalar fields only, the arrays are freed.
    std::unique_ptr<VAv1DecoderState> last;
};

// The lambdas capture nothing and reach seen through the context pointer, so seen has to outlive
// the walk that uses these hooks.
VAv1DecodeHooks Av1HdrHooks(Av1HdrSeen& seen) {
    VAv1DecodeHooks h;
    h.context = &seen;
    h.headersOnly = true;  // the crafted tiles hold placeholder bytes
    h.onTile = [](void* ctx, const VAv1DecoderState&, int tileNum, const uint8_t*, uint64_t size) {
        static_cast<Av1HdrSeen*>(ctx)->tiles.push_back(tileNum);
        static_cast<Av1HdrSeen*>(ctx)->tileSizes.push_back(size);
    };
    h.onFrame = [](void* ctx, const VAv1DecoderState& state) {
        auto* s = static_cast<Av1HdrSeen*>(ctx);
        ++s->frames;
        // A plain copy shares its array pointers with the walk's own state. It must therefore not
        // be passed to VAv1FreeFrameBuffers, and it is held in an ordinary unique_ptr rather than
        // a StatePtr.
        s->last = std::make_unique<VAv1DecoderState>(state);
    };
    return h;
}

bool Av1HdrWalk(const Bytes& data, Av1HdrSeen& seen, const Bytes& config = {}) {
    // An empty configuration is passed as a null pointer with length 0, the form for a stream that
    // carries its own sequence header.
    return VAv1DecodeForTesting(data.data(), int64_t(data.size()), config.empty() ? nullptr : config.data(),
                                int64_t(config.size()), Av1HdrHooks(seen));
}

TEST(Av1Obu, Leb128AndObuHeader) {
    struct Case {
        Bytes bytes;
        // Longest encoding the call may accept. The same ten bytes can thus be tried under a wider
        // limit than the eight used elsewhere.
        uint32_t maxBytes;
        bool ok;
        uint64_t value;
        uint32_t count;
    };
    // 0xe7, 0x03 gives 0x67 + 3 * 128 = 487. In the eight-byte case the last 1 is shifted by 7 * 7
    // = 49. Nine full bytes hold 63 bits, so a tenth byte has room for one more: 0x01 completes
    // UINT64_MAX and 0x02 would be bit 64.
    const Case cases[] = {
        {{0x05}, 8, true, 5, 1},
        {{0xe7, 0x03}, 8, true, 487, 2},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 8, true, uint64_t(1) << 49, 8},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 8, false, 0, 0},  // nine bytes
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 16, true, UINT64_MAX, 10},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 16, false, 0, 0},  // past 64 bits
        {{0x80, 0x80}, 8, false, 0, 0},                                                   // runs out
    };
    for (const Case& c : cases) {
        // Starting from 99 exposes a successful read that forgets to set an output; no accepted
        // case expects that number.
        uint64_t value = 99;
        uint32_t count = 99;
        EXPECT_EQ(VAv1ReadLeb128(c.bytes.data(), c.bytes.size(), value, count, c.maxBytes), c.ok)
            << c.bytes.size();
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(count, c.count);
        }
    }

    VAv1ObuHeader h;
    // Type 6 with extension and size flags, then temporal id 5 and spatial id 2, then a size of 2.
    // headerLength counts the header, extension and size bytes but not the payload.
    const Bytes ext = {uint8_t((6 << 3) | 4 | 2), uint8_t((5 << 5) | (2 << 3)), 0x02, 0xaa, 0xbb};
    ASSERT_TRUE(VAv1ReadObuHeader(ext.data(), ext.size(), h));
    EXPECT_EQ(h.obu_type, 6);
    EXPECT_EQ(h.temporal_id, 5);
    EXPECT_EQ(h.spatial_id, 2);
    EXPECT_EQ(h.obu_size, 2u);
    EXPECT_EQ(h.headerLength, 3u);
    // Claims five payload bytes where one follows. The header reader reports the size as coded and
    // leaves the comparison with the buffer to its caller.
    const Bytes pastEnd = {(6 << 3) | 2, 0x05, 0x00};
    ASSERT_TRUE(VAv1ReadObuHeader(pastEnd.data(), pastEnd.size(), h)) << "the walk checks the payload";
    EXPECT_EQ(h.obu_size, 5u);
    // Without a size field the header is the single byte, and 0x01 already belongs to the payload.
    const Bytes noSize = {uint8_t(2 << 3), 0x01};
    ASSERT_TRUE(VAv1ReadObuHeader(noSize.data(), noSize.size(), h));
    EXPECT_EQ(h.headerLength, 1u);
    EXPECT_FALSE(h.obu_has_size_field);

    // In the second entry the fifth size byte is shifted by 28, so 0x08 stands for 2^31.
    const Bytes refused[] = {
        {0x80 | (2 << 3) | 2, 0x00},                   // forbidden bit
        {(6 << 3) | 2, 0x80, 0x80, 0x80, 0x80, 0x08},  // obu_size 2^31
        {(6 << 3) | 4},                                // extension byte missing
    };
    for (const Bytes& b : refused) EXPECT_FALSE(VAv1ReadObuHeader(b.data(), b.size(), h)) << int(b[1]);
}

TEST(Av1Obu, HeaderBitReader) {
    // ns(5): w = 3, m = 3; values 0..2 take two bits, 3 and 4 three bits.
    const struct {
        // The bits to write, how many, the value expected and the bits consumed. Checking the last
        // catches a reader that takes the third bit when it should not.
        uint64_t bits;
        int n;
        uint32_t value;
        uint64_t used;
    } ns[] = {{0b10, 2, 2, 2}, {0b110, 3, 3, 3}, {0b111, 3, 4, 3}, {0b00, 2, 0, 2}};
    for (const auto& c : ns) {
        Av1HdrBits b;
        b.Put(c.bits, c.n);
        VAv1BitReader r;
        VAv1InitBitReader(r, b.Data().data(), b.Data().size());
        // For 0b110 the first two bits give 3, which is not below m, so a third bit is read: 2 * 3
        // - 3 + 0 = 3. With 0b111 the result is 4.
        EXPECT_EQ(VAv1ReadHeaderNs(r, 5), c.value);
        EXPECT_EQ(r.bitPos, c.used);
    }
    Av1HdrBits b;
    b.Put(0b1000001, 7).Put(0b0001011, 7);  // su(7) = -63, then uvlc() = 10
    VAv1BitReader r;
    VAv1InitBitReader(r, b.Data().data(), b.Data().size());
    // The seven bits read as 65; the top bit is the sign, so 65 - 128 = -63.
    EXPECT_EQ(VAv1ReadHeaderSu(r, 7), -63);
    EXPECT_EQ(VAv1ReadHeaderUvlc(r), 10u);  // 000 1 011: 2^3 - 1 + 3
    // Fourteen bits of the two bytes are used so far, so the reader has not yet run past its data.
    EXPECT_FALSE(r.overrun);
    EXPECT_EQ(VAv1ReadHeaderBits(r, 8), 0u);  // two bits left, the rest reads as zeros
    EXPECT_TRUE(r.overrun);
    // A run of zeros to the end ends uvlc without hanging.
    const Bytes zeros(3, 0);
    VAv1InitBitReader(r, zeros.data(), zeros.size());
    (void)VAv1ReadHeaderUvlc(r);
    EXPECT_TRUE(r.overrun);
}

// Each crafted stream with whether the walk must reach a frame.
TEST(Av1Decode, CraftedStreamsRefusedOrAccepted) {
    // One row of the table: how to build the stream, whether a walk accepts it, and an optional
    // separate configuration. make is a function because the loop builds each stream twice, so it
    // has to return the same bytes each time.
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        bool accepted;
        Bytes config = {};
    };
    const Av1HdrCraft base;
    // The full header form, needed for the cases about frame type, hidden frames and
    // show_existing_frame, which the reduced form cannot express.
    Av1HdrCraft full;
    full.reduced = false;
    full.stillPicture = 0;
    // Takes the knobs by value, so a case changes its own copy and base, full and twoTiles stay as
    // they are for the others.
    auto with = [](Av1HdrCraft c, const std::function<void(Av1HdrCraft&)>& f) {
        f(c);
        return c;
    };
    // Two tile columns need two superblock columns, hence the width of 128 along with the flag.
    const Av1HdrCraft twoTiles = with(base, [](Av1HdrCraft& c) {
        c.twoTiles = true;
        c.width = 128;
    });
    const std::vector<Case> cases = {
        {"reduced still picture", [&] { return Av1HdrStream(base); }, true},
        {"full header", [&] { return Av1HdrStream(full); }, true},
        {"INTRA_ONLY frame",
         [&] { return Av1HdrStream(with(full, [](Av1HdrCraft& c) { c.frameType = 2; })); }, true},
        {"forbidden bit",
         [&] {
             // The first byte is the temporal delimiter's header, and its top bit must be zero.
             Bytes s = Av1HdrStream(base);
             s[0] |= 0x80;
             return s;
         },
         false},
        {"obu_size of 2^31",
         [&] {
             return Av1HdrCat({Av1HdrStream(base), {(5 << 3) | 2, 0x80, 0x80, 0x80, 0x80, 0x08}});
         },
         true},  // after a shown frame the walk has ended
        {"obu_size of 2^31 first", [&] { return Bytes{(5 << 3) | 2, 0x80, 0x80, 0x80, 0x80, 0x08}; }, false},
        {"payload past the end after the frame",
         [&] {
             // Claims five bytes with one left, but the shown frame has already ended the walk and
             // this OBU is not examined.
             return Av1HdrCat({Av1HdrStream(base), {(5 << 3) | 2, 0x05, 0x00}});
         },
         true},
        {"payload past the end first",
         [&] {
             return Av1HdrCat({Bytes{(5 << 3) | 2, 0x05, 0x00}, Av1HdrStream(base)});
         },
         false},
        {"nine-byte LEB128",
         [&] { return Bytes{(5 << 3) | 2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}; }, false},
        {"seq_profile 3", [&] { return Av1HdrStream(with(base, [](Av1HdrCraft& c) { c.profile = 3; })); },
         false},
        {"reduced header without still_picture",
         [&] { return Av1HdrStream(with(base, [](Av1HdrCraft& c) { c.stillPicture = 0; })); }, false},
        {"identity matrix with 4:2:0",
         [&] {
             // Primaries 2 keep this from being the sRGB triple, so profile 0 means 4:2:0, while
             // the identity matrix needs full chroma.
             return Av1HdrStream(with(base, [](Av1HdrCraft& c) {
                 c.colorPrimaries = 2;
                 c.matrix = 0;
             }));
         },
         false},
        {"identity matrix in sRGB form (4:4:4 in profile 0)",
         [&] {
             // The same matrix passes here because the sRGB triple implies 4:4:4.
             return Av1HdrStream(with(base, [](Av1HdrCraft& c) {
                 c.colorPrimaries = 1;
                 c.transfer = 13;
                 c.matrix = 0;
             }));
         },
         true},
        {"INTER frame", [&] { return Av1HdrStream(with(full, [](Av1HdrCraft& c) { c.frameType = 1; })); },
         false},
        {"show_existing_frame",
         [&] { return Av1HdrStream(with(full, [](Av1HdrCraft& c) { c.showExisting = 1; })); }, false},
        {"65536 wide",
         [&] {
             // The largest width the 16-bit field can code. It also forces 16 tile columns, so the
             // walk has to follow 15 tile size fields.
             return Av1HdrStream(with(base, [](Av1HdrCraft& c) {
                 c.width = 65536;
                 c.height = 8;
             }));
         },
         true},
        {"16384 x 16385, over 2^28 pixels",
         [&] {
             // 16384 * 16384 is exactly 2^28, and the extra row puts the frame 16384 pixels over.
             return Av1HdrStream(with(base, [](Av1HdrCraft& c) {
                 c.width = 16384;
                 c.height = 16385;
             }));
         },
         false},
        {"a 1 bit in the alignment padding",
         [&] { return Av1HdrStream(with(base, [](Av1HdrCraft& c) { c.padBit = 1; })); }, false},
        {"two tiles", [&] { return Av1HdrStream(twoTiles); }, true},
        // Seven bytes follow tile 0's size field: three of tile 0 and four of the last tile.
        {"tile size field equal to the bytes after it",
         [&] { return Av1HdrStream(with(twoTiles, [](Av1HdrCraft& c) { c.firstTileSizeMinus1 = 7; })); },
         false},
        {"tile size field leaving the last tile one byte",
         [&] { return Av1HdrStream(with(twoTiles, [](Av1HdrCraft& c) { c.firstTileSizeMinus1 = 5; })); },
         true},
        {"tile size field leaving the last tile nothing",
         [&] { return Av1HdrStream(with(twoTiles, [](Av1HdrCraft& c) { c.firstTileSizeMinus1 = 6; })); },
         false},
        {"two-byte tile size field",
         [&] { return Av1HdrStream(with(twoTiles, [](Av1HdrCraft& c) { c.tileSizeBytes = 2; })); }, true},
        {"tile group without a frame header",
         [&] {
             // The sequence header is present, so the missing frame header is the one reason for
             // refusal.
             return Av1HdrCat({Av1HdrObu(kAv1ObuSequenceHeader, Av1HdrSequenceHeader(base)),
                               Av1HdrObu(kAv1ObuTileGroup, {0x11, 0x22})});
         },
         false},
        {"frame without any sequence header", [&] { return Av1HdrFrameObu(base); }, false},
        {"sequence header only in the configuration", [&] { return Av1HdrFrameObu(base); }, true,
         Av1HdrObu(kAv1ObuSequenceHeader, Av1HdrSequenceHeader(base))},
        {"hidden frame then an unreadable OBU",
         [&] {
             // A hidden frame does not end the walk, so the next byte is read as an OBU header and
             // its forbidden bit refuses the stream.
             return Av1HdrCat({Av1HdrStream(with(full, [](Av1HdrCraft& c) { c.showFrame = 0; })), {0x80}});
         },
         false},
        {"shown frame then an unreadable OBU",
         [&] {
             // The same stray byte does no harm here, as the walk stops at the shown frame.
             return Av1HdrCat({Av1HdrStream(full), {0x80}});
         },
         true},
        {"hidden frame alone",
         [&] { return Av1HdrStream(with(full, [](Av1HdrCraft& c) { c.showFrame = 0; })); }, true},
    };
    for (const Case& c : cases) {
        Av1HdrSeen seen;
        EXPECT_EQ(Av1HdrWalk(c.make(), seen, c.config), c.accepted) << c.what;
        // Every crafted header codes base_q_idx 100: a misread bit count before it shows here.
        if (c.accepted && seen.last) {
            EXPECT_EQ(seen.last->base_q_idx, 100) << c.what;
        }
        // The public entry also decodes tiles, which the header walk skips. The placeholder tile
        // bytes must not yield a picture, and a failed call has to leave the picture empty, also
        // where the headers alone are accepted.
        VAv1Picture picture;
        const Bytes data = c.make();
        EXPECT_FALSE(VAv1Decode(data.data(), int64_t(data.size()), &picture, c.config.data(),
                                int64_t(c.config.size())))
            << "no picture before tiles decode: " << c.what;
        EXPECT_EQ(picture.width, 0u);
    }
}

// Split frames: header OBUs, redundant copies and tile groups that finish a frame in steps.
TEST(Av1Decode, HeaderAndTileGroupObus) {
    Av1HdrCraft c;
    c.twoTiles = true;
    c.width = 128;
    const Bytes seq = Av1HdrObu(kAv1ObuSequenceHeader, Av1HdrSequenceHeader(c));
    Av1HdrBits fh = Av1HdrFrameHeaderBits(c);
    // A frame header in its own OBU ends in trailing bits, unlike the one inside a frame OBU,
    // which is only padded.
    const Bytes header = Av1HdrObu(kAv1ObuFrameHeader, fh.Trailing());
    // A redundant copy that would be refused if it were parsed (an INTER frame type is not there
    // in a reduced header, so garbage bits stand in for it: a forbidden 2^28+ size).
    const Bytes garbage =
        Av1HdrObu(kAv1ObuRedundantFrameHeader, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    // Tile groups naming tiles 0..0 and 1..1 (tileBits 1), each aligned after its header.
    Av1HdrBits g0;
    // Flag 1, tg_start 0, tg_end 0: one byte, 0x80. The flag says that the group names its own
    // tile range.
    g0.PutBit(1).PutBit(0).PutBit(0).Align();
    Bytes tg0 = g0.Data();
    // A group's last tile has no size field, so with one tile per group these two bytes are the
    // whole of tile 0.
    tg0.insert(tg0.end(), {0x11, 0x22});
    Av1HdrBits g1;
    // Flag 1, start 1, end 1, giving 0xe0. Its tile has three bytes, so the recorded sizes tell
    // the two tiles apart.
    g1.PutBit(1).PutBit(1).PutBit(1).Align();
    Bytes tg1 = g1.Data();
    tg1.insert(tg1.end(), {0x33, 0x44, 0x55});
    const Bytes obu0 = Av1HdrObu(kAv1ObuTileGroup, tg0);
    const Bytes obu1 = Av1HdrObu(kAv1ObuTileGroup, tg1);

    Av1HdrSeen seen;
    // The redundant header is passed over because a frame header is already in force. The frame is
    // counted once, after the group holding its last tile.
    EXPECT_TRUE(Av1HdrWalk(Av1HdrCat({seq, header, garbage, obu0, obu1}), seen));
    EXPECT_EQ(seen.frames, 1);
    EXPECT_EQ(seen.tiles, (std::vector<int>{0, 1}));
    EXPECT_EQ(seen.tileSizes, (std::vector<uint64_t>{2, 3}));

    Av1HdrSeen half;
    EXPECT_FALSE(Av1HdrWalk(Av1HdrCat({seq, header, obu0}), half)) << "tile 1 never came";
    EXPECT_EQ(half.frames, 0);
    // Tile 0 is reported as its group is walked, before it is known whether the frame will be
    // completed. A hook can therefore see tiles of a frame that never finishes.
    EXPECT_EQ(half.tiles, (std::vector<int>{0}));

    // The delimiter drops the pending header, so the second group arrives with no frame to belong
    // to.
    Av1HdrSeen afterDelimiter;
    EXPECT_FALSE(Av1HdrWalk(Av1HdrCat({seq, header, obu0, Av1HdrObu(kAv1ObuTemporalDelimiter, {}), obu1}),
                            afterDelimiter))
        << "a temporal delimiter ends the frame header";

    // tg_end beyond the frame's tiles, and a garbage redundant header with no header before it.
    Av1HdrBits bad;
    // The bits are flag 1, tg_start 1 and tg_end 0. The range ends before it starts, and it also
    // begins at tile 1 while tile 0 is still due.
    bad.PutBit(1).PutBit(1).PutBit(0).Align();
    Bytes tgBad = bad.Data();
    tgBad.push_back(0x11);
    Av1HdrSeen refused;
    EXPECT_FALSE(Av1HdrWalk(Av1HdrCat({seq, header, Av1HdrObu(kAv1ObuTileGroup, tgBad)}), refused));
    // With no earlier header to repeat, the redundant copy cannot stand in for one, and the walk
    // fails although both tile groups are well formed.
    EXPECT_FALSE(Av1HdrWalk(Av1HdrCat({seq, garbage, obu0, obu1}), refused));
}

// Values the frame header derives, on crafted headers.
TEST(Av1FrameHeader, DerivedValues) {
    {
        Av1HdrCraft c;
        c.superres = true;
        // Denominator 7 + 9 = 16, which halves the width: (1000 * 8 + 8) / 16 = 500.
        c.codedDenom = 7;
        c.width = 1000;
        c.height = 16;
        Av1HdrSeen seen;
        ASSERT_TRUE(Av1HdrWalk(Av1HdrStream(c), seen));
        const VAv1DecoderState& s = *seen.last;
        EXPECT_EQ(s.SuperresDenom, 16);
        EXPECT_EQ(s.UpscaledWidth, 1000);
        EXPECT_EQ(s.FrameWidth, 500);
        // From the coded width, not the upscaled one: 2 * ((500 + 7) >> 3) = 126. The height gives
        // 2 * (23 >> 3) = 4.
        EXPECT_EQ(s.MiCols, 126);
        EXPECT_EQ(s.MiRows, 4);
        EXPECT_EQ(s.RenderWidth, 1000);
        // The expected sizes equal the unit counts rounded up to a multiple of 32 plus 8: 126
        // becomes 128 + 8, and 4 rows become 32 + 8.
        EXPECT_EQ(s.MiStride, 136);
        EXPECT_EQ(s.MiRowsAlloc, 40);
        EXPECT_EQ(s.PlaneStride[0], 1000 + 64) << "the upscaled width is wider than 4 x MiStride";
        EXPECT_EQ(s.PlaneStride[1], 500 + 64);
        // Forty rows of units are 160 luma lines and 80 chroma lines, plus 64.
        EXPECT_EQ(s.PlaneAllocHeight[1], 80 + 64);
        EXPECT_EQ(s.AllLossless, 0);
    }
    {
        // At most 16 wide, superres keeps the width. allow_intrabc is still absent (it would take
        // the tile spacing bit and shift base_q_idx), and a lossless frame is not all lossless.
        for (const int baseQ : {100, 0}) {
            Av1HdrCraft c;
            c.superres = true;
            c.codedDenom = 7;
            c.width = 8;
            c.screenContent = true;
            c.baseQ = baseQ;
            Av1HdrSeen seen;
            ASSERT_TRUE(Av1HdrWalk(Av1HdrStream(c), seen)) << baseQ;
            const VAv1DecoderState& s = *seen.last;
            EXPECT_EQ(s.FrameWidth, 8);
            EXPECT_EQ(s.allow_screen_content_tools, 1);
            EXPECT_EQ(s.allow_intrabc, 0);
            EXPECT_EQ(s.base_q_idx, baseQ);
            EXPECT_EQ(s.CodedLossless, baseQ == 0);
            // Zero even for base_q_idx 0, where the coded width is still 8. Using superres is
            // enough to rule it out; the widths need not differ.
            EXPECT_EQ(s.AllLossless, 0);
        }
    }
    {
        Av1HdrCraft c;
        c.baseQ = 0;
        Av1HdrSeen seen;
        ASSERT_TRUE(Av1HdrWalk(Av1HdrStream(c), seen));
        const VAv1DecoderState& s = *seen.last;
        EXPECT_EQ(s.CodedLossless, 1);
        EXPECT_EQ(s.AllLossless, 1);
        // Not coded in a lossless frame, so the parser has to set it itself.
        EXPECT_EQ(s.TxMode, kAv1Only4x4);
        // The default deltas must be in place although a lossless header carries no loop filter
        // fields.
        EXPECT_EQ(s.loop_filter_ref_deltas[0], 1);
        EXPECT_EQ(s.loop_filter_ref_deltas[7], -1);
        for (int seg = 0; seg < 8; ++seg) EXPECT_EQ(s.LosslessArray[seg], 1);
    }
    {
        // With frame ids, current_frame_id takes 12 + 0 + 3 = 15 bits; a wrong count would shift
        // every later field, among them the explicit frame size.
        Av1HdrCraft c;
        c.reduced = false;
        c.stillPicture = 0;
        c.frameIds = true;
        c.frameSizeOverride = true;
        c.width = 40;
        c.height = 24;
        Av1HdrSeen seen;
        ASSERT_TRUE(Av1HdrWalk(Av1HdrStream(c), seen));
        EXPECT_EQ(seen.last->UpscaledWidth, 40);
        EXPECT_EQ(seen.last->FrameHeight, 24);
        EXPECT_EQ(seen.last->base_q_idx, 100);
        // The coded values 12 and 0 are stored with their offsets of 2 and 1 added.
        EXPECT_EQ(seen.last->seq.delta_frame_id_length, 14);
        EXPECT_EQ(seen.last->seq.additional_frame_id_length, 1);
    }
    {
        // sRGB: full range and no subsampling without reading them.
        Av1HdrCraft c;
        c.colorPrimaries = 1;
        c.transfer = 13;
        c.matrix = 0;
        // Only the payload, since the parser is called directly and expects no OBU header.
        Bytes payload = Av1HdrSequenceHeader(c);
        VAv1SequenceHeader s;
        ASSERT_TRUE(VAv1ParseSequenceHeader(payload.data(), payload.size(), s));
        EXPECT_EQ(s.color_range, 1);
        EXPECT_EQ(s.subsampling_x, 0);
        EXPECT_EQ(s.subsampling_y, 0);
        // A short payload is refused and leaves the output as it was.
        VAv1SequenceHeader untouched;
        // No real bit depth, so a parser that wrote to its output before failing would show.
        untouched.BitDepth = 77;
        // Three bytes are 24 bits. The reduced header reaches the width field after 18, so the
        // data ends in the middle of it.
        EXPECT_FALSE(VAv1ParseSequenceHeader(payload.data(), 3, untouched));
        EXPECT_EQ(untouched.BitDepth, 77);
    }
}

TEST(Av1FrameHeader, PixelLimitIsCheckedBeforeBuffers) {
    Av1HdrCraft c;
    // 4096 * 1025 is 4,198,400, one row more than 2^22 = 4,194,304.
    c.width = 4096;
    c.height = 1025;
    const Bytes stream = Av1HdrStream(c);
    Av1HdrSeen seen;
    EXPECT_TRUE(Av1HdrWalk(stream, seen));
    // The limit is state shared by the whole process. The old value is kept and put back at the
    // end, or later tests would run under this one.
    const int64_t old = VAv1SetPixelLimitForTesting(int64_t(1) << 22);
    EXPECT_EQ(VAv1PixelLimit(), int64_t(1) << 22);
    EXPECT_FALSE(Av1HdrWalk(stream, seen)) << "4096 x 1025 is over 2^22";
    c.height = 1024;
    // The stream is rebuilt, as the earlier bytes still code 1025 rows. A frame at the limit
    // passes, so the comparison is strict.
    EXPECT_TRUE(Av1HdrWalk(Av1HdrStream(c), seen)) << "exactly 2^22";
    (void)VAv1SetPixelLimitForTesting(0);
    // Setting 0 brings back the default limit.
    EXPECT_EQ(VAv1PixelLimit(), int64_t(1) << 28);
    (void)VAv1SetPixelLimitForTesting(old);
}

TEST(Av1FrameBuffers, LimitsAndLayout) {
    // Too many MI positions, then too many samples in a plane: both refused before anything is
    // allocated.
    {
        auto s = std::make_unique<VAv1DecoderState>();
        // 8192 * 8192 is 2^26 positions, four samples each way, which matches the 32768 below.
        s->MiCols = 8192;
        s->MiRows = 8192;
        s->UpscaledWidth = s->FrameWidth = s->FrameHeight = 32768;
        EXPECT_FALSE(VAv1AllocFrameBuffers(*s));
        // Still null, so the refusal came before the first array was made.
        EXPECT_EQ(s->MiSizes, nullptr);
        // No header reaches the sample limit (65,536 wide frames stay below it); a hand-made
        // layout does: 2^22 + 64 samples a row, 224 rows.
        s->MiCols = s->MiRows = 8;
        // Eight unit rows become 40, hence 160 + 64 = 224 lines; times 2^22 + 64 samples that is
        // about 939 million in the luma plane.
        s->UpscaledWidth = 1 << 22;
        s->FrameWidth = s->FrameHeight = 32;
        EXPECT_FALSE(VAv1AllocFrameBuffers(*s));
        EXPECT_EQ(s->MiSizes, nullptr);
        EXPECT_EQ(s->CurrFrame[0], nullptr);
    }
    auto s = std::make_unique<VAv1DecoderState>();
    s->UpscaledWidth = 1000;
    s->FrameWidth = 500;
    s->FrameHeight = 100;
    s->MiCols = 126;
    s->MiRows = 26;
    s->use_superres = 1;
    s->allow_screen_content_tools = 1;
    s->UsesLr = 1;
    // Restoration is set for planes 0 and 2 only, so that plane 1 shows what a plane without it
    // gets.
    s->FrameRestorationType[0] = kAv1RestoreWiener;
    s->LoopRestorationSize[0] = 64;
    s->FrameRestorationType[2] = kAv1RestoreSgrproj;
    s->LoopRestorationSize[2] = 32;
    ASSERT_TRUE(VAv1AllocFrameBuffers(*s));
    EXPECT_EQ(s->MiStride, 136);
    EXPECT_EQ(s->MiRowsAlloc, 40);
    EXPECT_EQ(s->PlaneStride[0], 1064);
    // 4 * 40 + 64 lines for luma; the chroma planes have half the 160, 80 + 64 = 144.
    EXPECT_EQ(s->PlaneAllocHeight[0], 224);
    EXPECT_EQ(s->PlaneAllocHeight[2], 144);
    // count_units_in_frame rounds to the nearest unit: 100 / 64 -> 2, 1000 / 64 -> 16; the
    // chroma plane counts its own (rounded-up) size: 50 / 32 -> 2, 500 / 32 -> 16.
    EXPECT_EQ(s->LrUnitRows[0], 2);
    // Columns are counted on the upscaled width: (1000 + 32) / 64 = 16, where the coded 500 would
    // give 8.
    EXPECT_EQ(s->LrUnitCols[0], 16);
    // No restoration on this plane, so it gets no arrays and users must check before reading.
    EXPECT_EQ(s->LrType[1], nullptr);
    EXPECT_EQ(s->LrUnitRows[2], 2);
    EXPECT_EQ(s->LrUnitCols[2], 16);
    ASSERT_NE(s->LrWiener[0], nullptr);
    EXPECT_NE(s->FilteredFrame[0], nullptr) << "superres filters into a second frame";
    EXPECT_NE(s->PaletteColors[1], nullptr);
    // The whole allocated grid, 136 * 40 = 5440 entries, margins included. CdefIdx has to start at
    // 0xff there and SegmentIds at 0.
    const int64_t mis = int64_t(s->MiStride) * s->MiRowsAlloc;
    EXPECT_TRUE(std::all_of(s->CdefIdx, s->CdefIdx + mis, [](uint8_t v) { return v == 0xff; }));
    EXPECT_TRUE(vtest::AllZero(s->SegmentIds, size_t(mis)));
    // Made again without superres, restoration, CDEF or screen content: one frame per plane.
    s->use_superres = 0;
    s->UsesLr = 0;
    s->FrameRestorationType[0] = s->FrameRestorationType[2] = kAv1RestoreNone;
    s->allow_screen_content_tools = 0;
    // A second allocation on the same state must not leave pointers from the first layout behind:
    // what the new flags do not need has to be null again.
    ASSERT_TRUE(VAv1AllocFrameBuffers(*s));
    EXPECT_EQ(s->FilteredFrame[0], nullptr);
    EXPECT_EQ(s->PaletteSizes[0], nullptr);
    EXPECT_EQ(s->LrType[0], nullptr);
    VAv1FreeFrameBuffers(*s);
    // Freeing also clears the pointers, so the state does not keep addresses of released arrays.
    EXPECT_EQ(s->CurrFrame[0], nullptr);
    EXPECT_EQ(s->FrameCdfs, nullptr);
}

// ---- The fixture streams against the reference parser's trace ----

std::string Av1HdrFixtureDir() { return vtest::FixturePath("av1"); }

struct Av1HdrTraceLine {
    // Text of the latest "# " line before the element; used in failure messages only.
    std::string section;
    std::string name;
    int64_t value;
};

// Reads lines of the form "name value" under "# section" headings. A line that does not yield a
// name and an integer is dropped, and text after the integer is ignored. A missing file gives an
// empty list, which the caller notices through its minimum number of matches.
std::vector<Av1HdrTraceLine> Av1HdrReadTrace(const std::string& path) {
    std::ifstream in(path);
    std::vector<Av1HdrTraceLine> out;
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            section = line.substr(2);
            continue;
        }
        std::istringstream ls(line);
        Av1HdrTraceLine t;
        t.section = section;
        if (ls >> t.name >> t.value) out.push_back(t);
    }
    return out;
}

int Av1HdrLog2(int v) {
    // Rounds down: 64 gives 6 and 100 also gives 6. Values of 1 or less give 0.
    int k = 0;
    while ((1 << (k + 1)) <= v) ++k;
    return k;
}

// Our value for a syntax element of the trace, by the element's name; false for elements the
// decoder reads past and does not keep.
bool Av1HdrOurValue(const VAv1DecoderState& s, const std::string& name, int64_t& v) {
    const VAv1SequenceHeader& q = s.seq;
    // Stays -1 for names without an index; table entries that use i or j belong to elements the
    // trace prints with one.
    int i = -1;
    int j = -1;
    std::string base = name;
    const size_t br = name.find('[');
    if (br != std::string::npos) {
        // "feature_value[3][1]" splits into the base "feature_value", i = 3 and j = 1.
        base = name.substr(0, br);
        i = std::stoi(name.substr(br + 1));
        const size_t br2 = name.find('[', br + 1);
        if (br2 != std::string::npos) j = std::stoi(name.substr(br2 + 1));
    }
    // Restoration size as steps above 64: 64, 128 and 256 give 0, 1 and 2, and no restoration
    // gives 0. With 64x64 superblocks a size of 256 is then reported as lr_unit_shift 1 and
    // lr_unit_extra_shift 1.
    const int lrs = s.LoopRestorationSize[0] ? Av1HdrLog2(s.LoopRestorationSize[0]) - 6 : 0;
    // Built once and shared by all calls, so entries take the state as an argument instead of
    // capturing it. The state holds derived values while the trace holds coded ones, so many
    // entries undo the derivation: SuperresDenom 16 returns coded_denom 7, and a secondary CDEF
    // strength of 4 returns 3.
    static const std::map<std::string, std::function<int64_t(const VAv1DecoderState&, int, int, int)>> table = {
        {"seq_profile", [](auto& s, int, int, int) { return s.seq.seq_profile; }},
        {"still_picture", [](auto& s, int, int, int) { return s.seq.still_picture; }},
        {"reduced_still_picture_header", [](auto& s, int, int, int) { return s.seq.reduced_still_picture_header; }},
        {"operating_points_cnt_minus_1", [](auto& s, int, int, int) { return s.seq.operating_points_cnt_minus_1; }},
        {"operating_point_idc", [](auto& s, int i, int, int) { return s.seq.operating_point_idc[i]; }},
        {"frame_width_bits_minus_1", [](auto& s, int, int, int) { return s.seq.frame_width_bits - 1; }},
        {"frame_height_bits_minus_1", [](auto& s, int, int, int) { return s.seq.frame_height_bits - 1; }},
        {"max_frame_width_minus_1", [](auto& s, int, int, int) { return int64_t(s.seq.max_frame_width) - 1; }},
        {"max_frame_height_minus_1", [](auto& s, int, int, int) { return int64_t(s.seq.max_frame_height) - 1; }},
        {"frame_id_numbers_present_flag", [](auto& s, int, int, int) { return s.seq.frame_id_numbers_present_flag; }},
        {"delta_frame_id_length_minus_2", [](auto& s, int, int, int) { return s.seq.delta_frame_id_length - 2; }},
        {"additional_frame_id_length_minus_1",
         [](auto& s, int, int, int) { return s.seq.additional_frame_id_length - 1; }},
        {"use_128x128_superblock", [](auto& s, int, int, int) { return s.seq.use_128x128_superblock; }},
        {"enable_filter_intra", [](auto& s, int, int, int) { return s.seq.enable_filter_intra; }},
        {"enable_intra_edge_filter", [](auto& s, int, int, int) { return s.seq.enable_intra_edge_filter; }},
        {"enable_interintra_compound", [](auto& s, int, int, int) { return s.seq.enable_interintra_compound; }},
        {"enable_masked_compound", [](auto& s, int, int, int) { return s.seq.enable_masked_compound; }},
        {"enable_warped_motion", [](auto& s, int, int, int) { return s.seq.enable_warped_motion; }},
        {"enable_dual_filter", [](auto& s, int, int, int) { return s.seq.enable_dual_filter; }},
        {"enable_order_hint", [](auto& s, int, int, int) { return s.seq.enable_order_hint; }},
        {"enable_jnt_comp", [](auto& s, int, int, int) { return s.seq.enable_jnt_comp; }},
        {"enable_ref_frame_mvs", [](auto& s, int, int, int) { return s.seq.enable_ref_frame_mvs; }},
        {"seq_choose_screen_content_tools",
         [](auto& s, int, int, int) { return s.seq.seq_force_screen_content_tools == 2; }},
        {"seq_force_screen_content_tools", [](auto& s, int, int, int) { return s.seq.seq_force_screen_content_tools; }},
        {"seq_choose_integer_mv", [](auto& s, int, int, int) { return s.seq.seq_force_integer_mv == 2; }},
        {"seq_force_integer_mv", [](auto& s, int, int, int) { return s.seq.seq_force_integer_mv; }},
        {"order_hint_bits_minus_1", [](auto& s, int, int, int) { return s.seq.OrderHintBits - 1; }},
        {"enable_superres", [](auto& s, int, int, int) { return s.seq.enable_superres; }},
        {"enable_cdef", [](auto& s, int, int, int) { return s.seq.enable_cdef; }},
        {"enable_restoration", [](auto& s, int, int, int) { return s.seq.enable_restoration; }},
        {"high_bitdepth", [](auto& s, int, int, int) { return s.seq.BitDepth > 8; }},
        {"twelve_bit", [](auto& s, int, int, int) { return s.seq.BitDepth == 12; }},
        {"mono_chrome", [](auto& s, int, int, int) { return s.seq.mono_chrome; }},
        {"color_primaries", [](auto& s, int, int, int) { return s.seq.color_primaries; }},
        {"transfer_characteristics", [](auto& s, int, int, int) { return s.seq.transfer_characteristics; }},
        {"matrix_coefficients", [](auto& s, int, int, int) { return s.seq.matrix_coefficients; }},
        {"color_range", [](auto& s, int, int, int) { return s.seq.color_range; }},
        {"subsampling_x", [](auto& s, int, int, int) { return s.seq.subsampling_x; }},
        {"subsampling_y", [](auto& s, int, int, int) { return s.seq.subsampling_y; }},
        {"chroma_sample_position", [](auto& s, int, int, int) { return s.seq.chroma_sample_position; }},
        {"separate_uv_delta_q", [](auto& s, int, int, int) { return s.seq.separate_uv_delta_q; }},
        {"film_grain_params_present", [](auto& s, int, int, int) { return s.seq.film_grain_params_present; }},
        {"equal_picture_interval", [](auto& s, int, int, int) { return s.seq.equal_picture_interval; }},
        {"decoder_model_info_present_flag",
         [](auto& s, int, int, int) { return s.seq.decoder_model_info_present_flag; }},
        {"buffer_removal_time_length_minus_1",
         [](auto& s, int, int, int) { return s.seq.buffer_removal_time_length_minus_1; }},
        {"frame_presentation_time_length_minus_1",
         [](auto& s, int, int, int) { return s.seq.frame_presentation_time_length_minus_1; }},
        {"decoder_model_present_for_this_op",
         [](auto& s, int i, int, int) { return s.seq.decoder_model_present_for_this_op[i]; }},
        {"frame_type", [](auto& s, int, int, int) { return s.frame_type; }},
        {"show_frame", [](auto& s, int, int, int) { return s.show_frame; }},
        {"showable_frame", [](auto& s, int, int, int) { return s.showable_frame; }},
        {"disable_cdf_update", [](auto& s, int, int, int) { return s.disable_cdf_update; }},
        {"allow_screen_content_tools", [](auto& s, int, int, int) { return s.allow_screen_content_tools; }},
        {"disable_frame_end_update_cdf", [](auto& s, int, int, int) { return s.disable_frame_end_update_cdf; }},
        {"allow_intrabc", [](auto& s, int, int, int) { return s.allow_intrabc; }},
        {"frame_width_minus_1", [](auto& s, int, int, int) { return s.UpscaledWidth - 1; }},
        {"frame_height_minus_1", [](auto& s, int, int, int) { return s.FrameHeight - 1; }},
        {"use_superres", [](auto& s, int, int, int) { return s.use_superres; }},
        {"coded_denom", [](auto& s, int, int, int) { return s.SuperresDenom - 9; }},
        {"render_width_minus_1", [](auto& s, int, int, int) { return s.RenderWidth - 1; }},
        {"render_height_minus_1", [](auto& s, int, int, int) { return s.RenderHeight - 1; }},
        {"tile_cols_log2", [](auto& s, int, int, int) { return s.TileColsLog2; }},
        {"tile_rows_log2", [](auto& s, int, int, int) { return s.TileRowsLog2; }},
        {"context_update_tile_id", [](auto& s, int, int, int) { return s.context_update_tile_id; }},
        {"tile_size_bytes_minus1", [](auto& s, int, int, int) { return s.TileSizeBytes - 1; }},
        {"base_q_idx", [](auto& s, int, int, int) { return s.base_q_idx; }},
        {"delta_q_y_dc.delta_q", [](auto& s, int, int, int) { return s.DeltaQYDc; }},
        {"delta_q_u_dc.delta_q", [](auto& s, int, int, int) { return s.DeltaQUDc; }},
        {"delta_q_u_ac.delta_q", [](auto& s, int, int, int) { return s.DeltaQUAc; }},
        {"delta_q_v_dc.delta_q", [](auto& s, int, int, int) { return s.DeltaQVDc; }},
        {"delta_q_v_ac.delta_q", [](auto& s, int, int, int) { return s.DeltaQVAc; }},
        {"using_qmatrix", [](auto& s, int, int, int) { return s.using_qmatrix; }},
        {"qm_y", [](auto& s, int, int, int) { return s.qm_y; }},
        {"qm_u", [](auto& s, int, int, int) { return s.qm_u; }},
        {"qm_v", [](auto& s, int, int, int) { return s.qm_v; }},
        {"segmentation_enabled", [](auto& s, int, int, int) { return s.segmentation_enabled; }},
        {"feature_enabled", [](auto& s, int i, int j, int) { return s.FeatureEnabled[i][j]; }},
        {"feature_value", [](auto& s, int i, int j, int) { return s.FeatureData[i][j]; }},
        {"delta_q_present", [](auto& s, int, int, int) { return s.delta_q_present; }},
        {"delta_q_res", [](auto& s, int, int, int) { return s.delta_q_res; }},
        {"delta_lf_present", [](auto& s, int, int, int) { return s.delta_lf_present; }},
        {"delta_lf_res", [](auto& s, int, int, int) { return s.delta_lf_res; }},
        {"delta_lf_multi", [](auto& s, int, int, int) { return s.delta_lf_multi; }},
        {"loop_filter_level", [](auto& s, int i, int, int) { return s.loop_filter_level[i]; }},
        {"loop_filter_sharpness", [](auto& s, int, int, int) { return s.loop_filter_sharpness; }},
        {"loop_filter_delta_enabled", [](auto& s, int, int, int) { return s.loop_filter_delta_enabled; }},
        {"loop_filter_ref_deltas", [](auto& s, int i, int, int) { return s.loop_filter_ref_deltas[i]; }},
        {"loop_filter_mode_deltas", [](auto& s, int i, int, int) { return s.loop_filter_mode_deltas[i]; }},
        {"cdef_damping_minus_3", [](auto& s, int, int, int) { return s.CdefDamping - 3; }},
        {"cdef_bits", [](auto& s, int, int, int) { return s.cdef_bits; }},
        {"cdef_y_pri_strength", [](auto& s, int i, int, int) { return s.cdef_y_pri_strength[i]; }},
        {"cdef_y_sec_strength",
         [](auto& s, int i, int, int) { return s.cdef_y_sec_strength[i] == 4 ? 3 : s.cdef_y_sec_strength[i]; }},
        {"cdef_uv_pri_strength", [](auto& s, int i, int, int) { return s.cdef_uv_pri_strength[i]; }},
        {"cdef_uv_sec_strength",
         [](auto& s, int i, int, int) { return s.cdef_uv_sec_strength[i] == 4 ? 3 : s.cdef_uv_sec_strength[i]; }},
        {"lr_type",
         [](auto& s, int i, int, int) {
             // Indexed by the stored type, so a stored 1 compares as coded 2 and a stored 3 as
             // coded 1.
             static constexpr int kSyntax[4] = {0, 2, 3, 1};  // stored type -> coded lr_type
             return kSyntax[s.FrameRestorationType[i]];
         }},
        {"lr_unit_shift",
         [](auto& s, int, int, int lrs) { return s.seq.use_128x128_superblock ? lrs : (lrs > 0 ? 1 : 0); }},
        {"lr_unit_extra_shift", [](auto&, int, int, int lrs) { return lrs - (lrs > 0 ? 1 : 0); }},
        {"lr_uv_shift",
         [](auto& s, int, int, int) { return Av1HdrLog2(s.LoopRestorationSize[0] / s.LoopRestorationSize[1]); }},
        {"tx_mode", [](auto& s, int, int, int) { return s.TxMode; }},
        {"reduced_tx_set", [](auto& s, int, int, int) { return s.reduced_tx_set; }},
    };
    (void)q;
    // A name listed in full wins over its part before the bracket.
    const auto it = table.find(table.count(name) ? name : base);
    // Reports an element without an entry, so the caller can skip it rather than compare a made-up
    // value.
    if (it == table.end()) return false;
    v = it->second(s, i, j, lrs);
    return true;
}

TEST(Av1Decode, FixtureStreamsMatchReferenceTrace) {
    const std::string dir = Av1HdrFixtureDir();
    const std::vector<std::string> names = av1test::FixtureNames(dir);
    // Keeps the test from passing on an empty or wrong directory, where the loop would have
    // nothing to check.
    ASSERT_GE(names.size(), 30u) << dir;
    // Keeps each fixture's parsed state for the comparison of two of them after the loop.
    std::map<std::string, std::unique_ptr<VAv1DecoderState>> states;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Bytes unit = av1test::FirstTemporalUnit(av1test::FixtureStreamPath(dir, name));
        ASSERT_FALSE(unit.empty());
        Av1HdrSeen seen;
        ASSERT_TRUE(Av1HdrWalk(unit, seen));
        ASSERT_EQ(seen.frames, 1);
        const VAv1DecoderState& s = *seen.last;
        int matched = 0;
        // Remains -1 when the trace has no tg_end, and the check further down is then skipped.
        // With several tile groups the last value counts.
        int lastTgEnd = -1;
        for (const Av1HdrTraceLine& t : Av1HdrReadTrace(dir + "/" + name + ".trace")) {
            if (t.name == "tg_end") lastTgEnd = int(t.value);
            int64_t ours = 0;
            if (!Av1HdrOurValue(s, t.name, ours)) continue;
            EXPECT_EQ(ours, t.value) << t.section << ": " << t.name;
            ++matched;
        }
        // Unknown names are skipped silently, so a missing or renamed trace would otherwise pass
        // with nothing compared.
        EXPECT_GE(matched, 20);
        // Every tile was walked once, in order, and the trace's last group ends the frame.
        const int numTiles = s.TileCols * s.TileRows;
        // An assertion, not an expectation, because the loop below indexes tiles up to numTiles.
        ASSERT_EQ(int(seen.tiles.size()), numTiles);
        for (int k = 0; k < numTiles; ++k) EXPECT_EQ(seen.tiles[size_t(k)], k);
        if (lastTgEnd >= 0) {
            EXPECT_EQ(lastTgEnd, numTiles - 1);
        }
        // Not compared through the table: the parser sets it for intra frames regardless of the
        // coded bit.
        EXPECT_EQ(s.force_integer_mv, 1);
        EXPECT_EQ(s.FrameIsIntra, 1);
        // Moves ownership only. The state stays at the same address, but seen.last is null from
        // here on.
        states[name] = std::move(seen.last);
    }
    // The INTRA_ONLY rewrite of full_hdr parses to the same frame as the key frame.
    ASSERT_TRUE(states.count("intra_only") && states.count("full_hdr"));
    // Dereferencing relies on the check above, since operator[] on a missing name would insert a
    // null pointer.
    const VAv1DecoderState& a = *states["intra_only"];
    const VAv1DecoderState& k = *states["full_hdr"];
    EXPECT_EQ(a.frame_type, kAv1IntraOnlyFrame);
    EXPECT_EQ(k.frame_type, kAv1KeyFrame);
    EXPECT_EQ(a.UpscaledWidth, k.UpscaledWidth);
    EXPECT_EQ(a.FrameHeight, k.FrameHeight);
    EXPECT_EQ(a.MiCols, k.MiCols);
    EXPECT_EQ(a.base_q_idx, k.base_q_idx);
    EXPECT_EQ(a.CodedLossless, k.CodedLossless);
    EXPECT_EQ(a.TxMode, k.TxMode);
    // sizeof takes the whole member array, so entries the frame does not use have to agree too.
    // The same holds for the tile starts below.
    EXPECT_EQ(0, std::memcmp(a.loop_filter_level, k.loop_filter_level, sizeof a.loop_filter_level));
    EXPECT_EQ(0, std::memcmp(a.FrameRestorationType, k.FrameRestorationType, sizeof a.FrameRestorationType));
    EXPECT_EQ(0, std::memcmp(a.MiColStarts, k.MiColStarts, sizeof a.MiColStarts));
}

}  // namespace
