// Progressive scan-header rules, damaged files, allocation failures and parallel decoding.
#include "File/Image/JpegTestSupport.h"

#include "File/Image/VJpegFile.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using vtest::ToBytes;

// Feeds the decoder files that are edited, cut short or starved of memory. Cjpeg makes a real file
// from a generated picture, SosOffsets finds where its scans start so that tests can patch or cut
// there, and Decodes runs parse and decode as one yes-or-no step. Depending on the test, the
// outcome must be a refusal, the reference decoder's pixels, or merely a normal return.
std::vector<uint8_t> Cjpeg(int w, int h, std::vector<std::string> args) {
    vtest::TempDir dir;
    EXPECT_TRUE(vtest::WriteFile(dir.File("in.ppm"), jpegtest::Ppm(w, h, jpegtest::MakeRgb(w, h, 11))));
    std::vector<std::string> argv = {"cjpeg"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir.File("in.ppm"));
    vtest::ToolResult r = vtest::RunTool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Offsets of the 0xFF of every SOS marker.
std::vector<size_t> SosOffsets(const std::vector<uint8_t>& f) {
    std::vector<size_t> out;
    // Starts after the two SOI bytes. Coded data cannot contain this pair, since a 0xFF there is
    // followed by a stuffed zero or a restart marker.
    for (size_t i = 2; i + 1 < f.size(); i++) {
        if (f[i] == 0xff && f[i + 1] == 0xda) out.push_back(i);
    }
    return out;
}

// Pixels are written only when both steps succeed, so a caller's vector stays as it was after a
// failure.
bool Decodes(const std::vector<uint8_t>& f, std::vector<uint8_t>* pixels = nullptr) {
    VJpegFile jpeg;
    if (!jpeg.Parse(f.data(), int32_t(f.size()))) return false;
    VByteBuffer out;
    if (!jpeg.DecodeRgba(out)) return false;
    if (pixels) *pixels = ToBytes(out);
    return true;
}

TEST(JpegProgressive, ScanHeaderRules) {
    VTEST_REQUIRE_TOOL("cjpeg");
    const std::vector<uint8_t> file = Cjpeg(40, 24, {"-progressive"});
    ASSERT_TRUE(Decodes(file));
    const size_t sos = SosOffsets(file).at(0);  // the interleaved DC scan: Ns = 3
    // Ns follows the two marker bytes and the two length bytes.
    ASSERT_EQ(file[sos + 4], 3);
    // Past Ns come two bytes for each of the three components, then Ss, Se and the Ah/Al byte at
    // ss, ss + 1 and ss + 2.
    const size_t ss = sos + 5 + 2 * 3;
    {
        std::vector<uint8_t> f = file;  // an AC band in an interleaved scan
        f[ss] = 1;
        f[ss + 1] = 63;
        EXPECT_FALSE(Decodes(f));
    }
    {
        std::vector<uint8_t> f = file;  // a DC scan with Se = 5
        // Ss is still 0 here, and a progressive scan that starts at DC may not include AC
        // coefficients.
        f[ss + 1] = 5;
        EXPECT_FALSE(Decodes(f));
    }
    {
        std::vector<uint8_t> f = file;  // Al above 13
        // The byte holds Ah in its upper half and Al in the lower, so 14 means Ah = 0 and Al = 14.
        f[ss + 2] = 14;
        EXPECT_FALSE(Decodes(f));
    }
    // Empty scans count towards the limit of 512.
    const size_t scans = SosOffsets(file).size();
    // A complete SOS header of length 8 for component 1, with Ss, Se, Ah and Al all 0 and no coded
    // data behind it.
    const std::vector<uint8_t> empty = {0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00};
    for (size_t total : {size_t(512), size_t(513)}) {
        // Drops the EOI marker so that scans can be appended; it is put back after the loop. The
        // file's own scans count as well, hence the loop starts at scans.
        std::vector<uint8_t> f(file.begin(), file.end() - 2);
        for (size_t i = scans; i < total; i++) f.insert(f.end(), empty.begin(), empty.end());
        f.push_back(0xff);
        f.push_back(0xd9);
        EXPECT_EQ(Decodes(f), total == 512) << total;
    }
}

TEST(JpegProgressive, TruncatedAfterDcScanMatchesReference) {
    VTEST_REQUIRE_TOOL("cjpeg");
    const std::vector<uint8_t> file = Cjpeg(48, 40, {"-progressive"});
    // Cuts right before the second SOS, so the first scan is whole and neither later scans nor an
    // EOI follow. Missing refinement must not make the decode fail.
    const std::vector<uint8_t> cut(file.begin(), file.begin() + long(SosOffsets(file).at(1)));
    std::vector<uint8_t> ours;
    ASSERT_TRUE(Decodes(cut, &ours));
    jpegtest::RefImage ref;
    ASSERT_TRUE(jpegtest::RefDecode(cut, ref));
    EXPECT_EQ(ours, jpegtest::ToRgba(ref));
}

TEST(JpegBaseline, NonInterleavedScansAreRefused) {
    VTEST_REQUIRE_TOOL("cjpeg");
    vtest::TempDir dir;
    // Each line of the script is one scan with a single component, which gives a sequential file
    // with three scans.
    ASSERT_TRUE(vtest::WriteFile(dir.File("scans.txt"), std::string("0;\n1;\n2;\n")));
    const std::vector<uint8_t> file = Cjpeg(16, 16, {"-scans", dir.File("scans.txt")});
    ASSERT_EQ(SosOffsets(file).size(), 3u);
    VJpegFile jpeg;
    // Parsing succeeds, as the file is well formed; the refusal comes only when pixels are asked
    // for.
    ASSERT_TRUE(jpeg.Parse(file.data(), int32_t(file.size())));
    EXPECT_EQ(jpeg.sofMarker, 0xc0);
    EXPECT_TRUE(jpeg.ToRgba().IsEmpty());
}

TEST(JpegRobustness, DamagedFilesNeverCrash) {
    VTEST_REQUIRE_TOOL("cjpeg");
    const std::vector<std::vector<uint8_t>> files = {
        Cjpeg(24, 17, {"-sample", "2x2", "-restart", "1B"}),
        Cjpeg(24, 17, {"-progressive", "-sample", "1x1"}),
        Cjpeg(19, 9, {"-grayscale", "-optimize"}),
    };
    vtest::Bytes noise = vtest::RandomBytes(4096, 99);
    size_t n = 0;
    for (const std::vector<uint8_t>& file : files) {
        // Starts with an empty file and lengthens it by 7 bytes a time, so cuts fall in headers as
        // well as in scans. The result does not matter, only that the call returns.
        for (size_t cut = 0; cut < file.size(); cut += 7) {
            std::vector<uint8_t> f(file.begin(), file.begin() + long(cut));
            (void)Decodes(f);
        }
        for (size_t i = 0; i < 300; i++) {
            std::vector<uint8_t> f = file;
            // Two noise bytes form an offset up to 65535, reduced to the file's length. The new
            // byte may equal the old one, leaving the file intact.
            size_t at = (noise[i] | noise[i + 1] << 8) % f.size();
            f[at] = noise[i + 2];
            std::vector<uint8_t> px;
            if (Decodes(f, &px)) n++;
        }
    }
    EXPECT_GT(n, 0u);  // many single-byte changes still decode
}

TEST(JpegRobustness, AllocationFailuresFailCleanly) {
    VTEST_REQUIRE_TOOL("cjpeg");
    for (const auto& args :
         {std::vector<std::string>{"-sample", "2x2"}, std::vector<std::string>{"-progressive"}}) {
        const std::vector<uint8_t> file = Cjpeg(32, 32, args);
        std::vector<uint8_t> expect;
        ASSERT_TRUE(Decodes(file, &expect));
        // Raises the budget until a decode gets through. That first success must give the full
        // pixels, so a failed allocation cannot pass as a slightly wrong picture.
        for (int64_t budget = 0; budget < 400; budget++) {
            std::vector<uint8_t> got;
            bool ok;
            {
                // The inner scope ends the forced failures before the comparison, which may
                // allocate memory of its own.
                vtest::VScopedAllocFailure fail(budget);
                ok = Decodes(file, &got);
            }
            if (ok) {
                EXPECT_EQ(got, expect);
                break;
            }
        }
        std::vector<uint8_t> rgba(32 * 32 * 4, 77);
        for (int64_t budget = 0; budget < 20; budget++) {
            // Only a normal return is asked of the encoder here, whether it delivers a file or
            // not.
            vtest::VScopedAllocFailure fail(budget);
            (void)VJpegFile::EncodeRgba(rgba.data(), 32, 32, 62, 1);
        }
    }
}

TEST(JpegRobustness, ParallelDecodesAgree) {
    VTEST_REQUIRE_TOOL("cjpeg");
    const std::vector<uint8_t> file = Cjpeg(64, 40, {"-sample", "2x1"});
    std::vector<uint8_t> results[4];
    std::vector<std::thread> threads;
    // The threads share just the constant input; each has its own VJpegFile inside Decodes and its
    // own result slot, so no lock is needed.
    for (auto& r : results) threads.emplace_back([&file, &r] { (void)Decodes(file, &r); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    // Four failed decodes would leave four equal empty vectors, so agreement alone proves nothing.
    EXPECT_FALSE(results[0].empty());
}

}  // namespace
