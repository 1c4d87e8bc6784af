// Deflate in pieces: the joined stream inflates back with zlib to the input whatever the piece size
// and number of workers, stays within a few bytes per piece of the one-pass stream, stores pieces
// that would grow, and reports failures instead of a broken stream.
#include "Data/Compress/VDeflateStream.h"

#include "Data/Compress/VDeflate.h"
#include "InflateZlibReference.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace {

using vtest::Bytes;
using ztest::Wrap;

struct Streamed {
    bool ok = false;
    Bytes stream;
    uint32_t crc = 0;
    int64_t length = 0;
};

// The input handed over in pieces of at most `piece` bytes (an empty input as one empty piece).
Streamed Stream(const Bytes& data, int32_t piece, int32_t workers) {
    Streamed r;
    VDeflateStream stream(6, workers, piece);
    size_t at = 0;
    do {
        uint8_t* room = stream.NextPiece();
        if (!room) return r;
        const size_t n = data.size() - at < size_t(piece) ? data.size() - at : size_t(piece);
        if (n) std::memcpy(room, data.data() + at, n);
        at += n;
        if (!stream.Submit(int32_t(n), at == data.size())) return r;
    } while (at < data.size());
    r.ok = stream.Finish();
    if (r.ok) r.stream.assign(stream.Data(), stream.Data() + stream.Size());
    r.crc = stream.Crc32();
    r.length = stream.Length();
    return r;
}

// Spreadsheet-like markup, the kind of text the stream is made for.
Bytes MakeMarkup(int rows) {
    std::string s = "<sheetData>";
    for (int r = 1; r <= rows; ++r) {
        s += "<row r=\"" + std::to_string(r) + "\">";
        for (int c = 0; c < 6; ++c)
            s += "<c r=\"" + std::string(1, char('A' + c)) + std::to_string(r) + "\" t=\"n\"><v>" +
                 std::to_string(r * 7 + c * 0.25) + "</v></c>";
        s += "</row>";
    }
    return Bytes(s.begin(), s.end());
}

TEST(DeflateStream, InflatesBackWithZlibForEveryPieceSizeAndWorkerCount) {
    Bytes mixed = ztest::MakeText(400000, 21);
    const Bytes noise = vtest::RandomBytes(150000, 22);
    mixed.insert(mixed.begin() + 100000, noise.begin(), noise.end());
    const struct {
        const char* name;
        Bytes data;
    } inputs[] = {
        {"empty", {}}, {"one byte", {0x41}}, {"markup", MakeMarkup(6000)}, {"text and noise", mixed}};
    for (const auto& input : inputs) {
        for (int32_t piece : {1000, 65536, 200000}) {
            for (int32_t workers : {0, 3}) {
                if (piece == 1000 && input.data.size() > 300000) continue;  // a thousand pieces say no more
                const Streamed s = Stream(input.data, piece, workers);
                ASSERT_TRUE(s.ok) << input.name << " " << piece << " " << workers;
                const ztest::ZResult z = ztest::ZlibInflate(s.stream.data(), s.stream.size(), Wrap::Raw);
                EXPECT_TRUE(z.ok && z.consumed == s.stream.size())
                    << input.name << " " << piece << ": " << z.message;
                EXPECT_TRUE(z.out == input.data) << input.name << " " << piece << " " << workers;
                EXPECT_EQ(s.crc, uint32_t(crc32(0, input.data.data(), uInt(input.data.size()))))
                    << input.name;
                EXPECT_EQ(s.length, int64_t(input.data.size()));
                // The threads change nothing but the speed.
                if (workers == 3) {
                    EXPECT_TRUE(s.stream == Stream(input.data, piece, 0).stream) << input.name;
                }
            }
        }
    }
}

// The zlib stream made on workers: zlib checks its header and Adler-32 while inflating it.
TEST(DeflateStream, ZlibStreamOnWorkersInflatesBackWithZlib) {
    const Bytes markup = MakeMarkup(3000);
    for (const int32_t workers : {0, 1, 4})
        for (const int32_t piece : {1 << 12, 1 << 16, 1 << 24}) {
            const VByteBuffer z =
                VZlibCompressOnWorkers(markup.data(), int32_t(markup.size()), 6, workers, piece);
            ASSERT_FALSE(z.IsEmpty()) << workers << " " << piece;
            const ztest::ZResult back = ztest::ZlibInflate(z.Data(), z.Size(), Wrap::Zlib);
            EXPECT_TRUE(back.ok && back.out == markup) << workers << " " << piece << back.message;
        }
    const VByteBuffer empty = VZlibCompressOnWorkers(nullptr, 0, 6, 4, 1 << 16);
    ASSERT_FALSE(empty.IsEmpty());
    EXPECT_TRUE(ztest::ZlibInflate(empty.Data(), empty.Size(), Wrap::Zlib).out.empty());
    EXPECT_TRUE(VZlibCompressOnWorkers(nullptr, 5, 6, 4, 1 << 16).IsEmpty());
}

TEST(DeflateStream, SizeStaysWithinBytesPerPieceOfTheOnePassStream) {
    const Bytes markup = MakeMarkup(12000);
    const VByteBuffer one = VDeflateCompress(markup.data(), int64_t(markup.size()), 6);
    for (int32_t piece : {65536, 262144}) {
        const Streamed s = Stream(markup, piece, 2);
        ASSERT_TRUE(s.ok);
        const int64_t pieces = (int64_t(markup.size()) + piece - 1) / piece;
        // The history keeps the matches: a join costs a sync flush and a block header, not a restart.
        EXPECT_LE(int64_t(s.stream.size()), int64_t(one.Size()) + 96 * pieces) << piece;
        EXPECT_GE(int64_t(s.stream.size()), int64_t(one.Size()) - 16 * pieces) << piece;
    }
    // Without the history every piece would start cold and cost far more.
    Bytes cold;
    for (size_t at = 0; at < markup.size(); at += 65536) {
        const size_t n = std::min<size_t>(65536, markup.size() - at);
        const VByteBuffer part = VDeflateCompress(markup.data() + at, int64_t(n), 6);
        cold.insert(cold.end(), part.Data(), part.Data() + part.Size());
    }
    EXPECT_LT(Stream(markup, 65536, 0).stream.size() + 2000, cold.size());
}

TEST(DeflateStream, PiecesThatWouldGrowAreStored) {
    const Bytes noise = vtest::RandomBytes(300000, 23);
    const Streamed s = Stream(noise, 100000, 2);
    ASSERT_TRUE(s.ok);
    // Three pieces of two stored blocks each: five bytes per block.
    EXPECT_EQ(s.stream.size(), noise.size() + 6 * 5);
    // Each piece: a block of 65535 bytes and one of 34465; only the very last block is final.
    for (size_t piece = 0; piece < 3; ++piece) {
        EXPECT_EQ(s.stream[piece * 100010], 0x00) << piece;
        EXPECT_EQ(s.stream[piece * 100010 + 65540], piece == 2 ? 0x01 : 0x00) << piece;
    }
    EXPECT_TRUE(ztest::ZlibInflate(s.stream.data(), s.stream.size(), Wrap::Raw).out == noise);
    // An empty last piece after full ones closes the stream with an empty final block.
    VDeflateStream stream(6, 0, 10);
    std::memcpy(stream.NextPiece(), "0123456789", 10);
    ASSERT_TRUE(stream.Submit(10, false));
    ASSERT_NE(stream.NextPiece(), nullptr);
    ASSERT_TRUE(stream.Submit(0, true));
    ASSERT_TRUE(stream.Finish());
    const ztest::ZResult z = ztest::ZlibInflate(stream.Data(), size_t(stream.Size()), Wrap::Raw);
    EXPECT_TRUE(z.ok && z.out == Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
}

TEST(DeflateStream, MisuseAndAllocationFailureFailTheStream) {
    {
        VDeflateStream stream(6, 0, 100);
        EXPECT_FALSE(stream.Submit(1, true));    // no piece handed out
        EXPECT_EQ(stream.NextPiece(), nullptr);  // failed for good
        EXPECT_FALSE(stream.Finish());
        EXPECT_EQ(stream.Data(), nullptr);
    }
    {
        VDeflateStream stream(6, 0, 100);
        ASSERT_NE(stream.NextPiece(), nullptr);
        EXPECT_FALSE(stream.Submit(101, false));  // more than the piece holds
    }
    {
        VDeflateStream stream(6, 2, 100);
        ASSERT_NE(stream.NextPiece(), nullptr);
        ASSERT_TRUE(stream.Submit(100, false));
        EXPECT_FALSE(stream.Finish());  // the input has not ended
        EXPECT_EQ(stream.Size(), 0);
    }
    const Bytes markup = MakeMarkup(3000);
    for (int32_t workers : {0, 2}) {
        int failures = 0;
        for (int budget = 0; budget < 40; ++budget) {
            Streamed s;
            {
                vtest::VScopedAllocFailure fail(budget);
                s = Stream(markup, 20000, workers);
            }
            if (!s.ok) {
                ++failures;
                continue;
            }
            EXPECT_TRUE(ztest::ZlibInflate(s.stream.data(), s.stream.size(), Wrap::Raw).out == markup)
                << budget;
        }
        EXPECT_GT(failures, 0) << workers;
    }
}

}  // namespace
