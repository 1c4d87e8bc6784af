#include "Base/Buffer/VBase64.h"
#include "Base/Platform/VCpu.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

namespace {

// Runs the encoder with SSSE3 allowed or masked off.
std::string Encode(const uint8_t* data, size_t n, bool vector) {
    const uint32_t previous = VCpuSetFeatureMaskForTesting(vector ? 0 : (1u << kVCpuSsse3));
    std::string out(VBase64EncodedLength(n), '\0');
    const uint64_t written = VBase64Encode(data, n, out.data());
    VCpuSetFeatureMaskForTesting(previous);
    EXPECT_EQ(written, out.size());
    return out;
}

std::string OpenSslEncode(const uint8_t* data, size_t n) {
    std::string out(VBase64EncodedLength(n) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
    out.resize(size_t(written));
    return out;
}

std::string CoreutilsEncode(const vtest::Bytes& data) {
    const vtest::ToolResult r = vtest::RunTool({"base64", "-w0"}, data);
    EXPECT_EQ(r.exitCode, 0);
    return std::string(r.out.begin(), r.out.end());
}

TEST(Base64, Rfc4648Vectors) {
    // RFC 4648 section 10.
    const struct {
        const char* in;
        const char* out;
    } rows[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}};
    for (const auto& row : rows) {
        const std::string in = row.in;
        for (bool vector : {false, true}) {
            EXPECT_EQ(Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), vector), row.out)
                << row.in;
        }
    }
}

TEST(Base64, EveryLengthAgreesWithReferences) {
    if (!VCpuHasFeature(kVCpuSsse3)) GTEST_SKIP() << "no SSSE3 on this processor: only one path to compare";
    vtest::Bytes allInputs;
    std::string allEncoded;
    for (size_t n = 0; n <= 4096; ++n) {
        const vtest::Bytes data = vtest::RandomBytes(n, 0x5EED0000 + n);
        const std::string scalar = Encode(data.data(), n, false);
        const std::string vector = Encode(data.data(), n, true);
        ASSERT_EQ(scalar, OpenSslEncode(data.data(), n)) << "length " << n;
        ASSERT_EQ(vector, scalar) << "length " << n;
        allInputs.insert(allInputs.end(), data.begin(), data.end());
        allEncoded += vector;
    }
    // coreutils decodes the padded pieces one after another: one run checks every length.
    VTEST_REQUIRE_TOOL("base64");
    const vtest::ToolResult decoded =
        vtest::RunTool({"base64", "-d"}, vtest::Bytes(allEncoded.begin(), allEncoded.end()));
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    EXPECT_TRUE(decoded.out == allInputs);
}

TEST(Base64, CoreutilsAroundTheKernelThresholds) {
    VTEST_REQUIRE_TOOL("base64");
    const size_t lengths[] = {0,  1,  2,  3,  4,  5,  11,   12,   13,   15,
                              16, 17, 27, 28, 29, 40, 4094, 4095, 4096, 1 << 20};
    for (size_t n : lengths) {
        const vtest::Bytes data = vtest::RandomBytes(n, 0xBA5E + n);
        const std::string expected = CoreutilsEncode(data);
        EXPECT_EQ(Encode(data.data(), n, false), expected) << "length " << n;
        EXPECT_EQ(Encode(data.data(), n, true), expected) << "length " << n;
    }
}

TEST(Base64, KernelConsumesWholeStepsAndNeverReadsPastTheInput) {
    if (!VCpuHasFeature(kVCpuSsse3)) GTEST_SKIP() << "no SSSE3 on this processor";
    for (uint64_t n : {0, 4, 15, 16, 27, 28, 29, 100}) {
        // An exact-size heap copy lets AddressSanitizer catch a load past the end.
        const vtest::Bytes data = vtest::RandomBytes(n, n);
        uint8_t* exact = new uint8_t[n ? n : 1];
        std::copy(data.begin(), data.end(), exact);
        std::string out(VBase64EncodedLength(n) + 16, '\0');
        const uint64_t consumed = VBase64EncodeSsse3(exact, out.data(), n);
        EXPECT_EQ(consumed, n > 15 ? 12 * ((n - 4) / 12) : 0) << n;
        delete[] exact;
    }
}

TEST(Base64, Padding) {
    const uint8_t bytes[3] = {0xFF, 0xEE, 0xDD};
    EXPECT_EQ(Encode(bytes, 1, false), "/w==");
    EXPECT_EQ(Encode(bytes, 2, false), "/+4=");
    EXPECT_EQ(Encode(bytes, 3, false), "/+7d");
}

}  // namespace

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"
#include "support/VFaultAllocator.h"

namespace {

TEST(ByteBufferBase64, MatchesTheEncoderOnBothPaths) {
    for (uint32_t n : {1u, 2u, 3u, 15u, 16u, 27u, 28u, 100u, 4097u}) {
        const vtest::Bytes data = vtest::RandomBytes(n, 77 + n);
        const VByteBuffer buffer = VByteBuffer::FromBytes(data.data(), n);
        const std::string expected = OpenSslEncode(data.data(), n);
        for (bool vector : {false, true}) {
            const uint32_t previous = VCpuSetFeatureMaskForTesting(vector ? 0 : (1u << kVCpuSsse3));
            const VString text = buffer.ToBase64();
            VCpuSetFeatureMaskForTesting(previous);
            ASSERT_EQ(text.Length(), int32_t(expected.size()));
            EXPECT_EQ(std::string(text.Data(), size_t(text.Length())), expected) << n;
            EXPECT_EQ(text.Data()[text.Length()], '\0');
        }
    }
    const VByteBuffer one = VByteBuffer::FromBytes("a", 1), two = VByteBuffer::FromBytes("ab", 2),
                      three = VByteBuffer::FromBytes("abc", 3);
    EXPECT_TRUE(one.ToBase64() == "YQ==");
    EXPECT_TRUE(two.ToBase64() == "YWI=");
    EXPECT_TRUE(three.ToBase64() == "YWJj");
}

TEST(ByteBufferBase64, EmptyAndOutOfMemory) {
    EXPECT_TRUE(VByteBuffer().ToBase64().IsSharedEmpty());
    const VByteBuffer buffer = VByteBuffer::FromBytes("abcdef", 6);
    vtest::VScopedAllocFailure fail(0);
    EXPECT_TRUE(buffer.ToBase64().IsSharedEmpty());
}

}  // namespace
