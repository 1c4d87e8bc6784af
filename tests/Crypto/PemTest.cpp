/*
 * Checks VPem::DecodeBlock, which turns the first BEGIN/END block of a text into bytes and returns
 * their count, or -1 when it refuses. Most tests build their text with PemBlock and decode it
 * through PemDecode, whose output buffer starts out filled with 0xEE, so bytes the decoder never
 * touched can be told from bytes it wrote or wiped. A table covers the accepted and refused forms,
 * and further tests cover capacity, wiping and bad arguments. The last test walks the system's CA
 * bundle in step with OpenSSL's reader and compares the two block by block.
 */
#include "Crypto/VPem.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using PemBytes = std::vector<uint8_t>;

// Refills the buffer before each call, so nothing from an earlier decode remains. The vector keeps
// its full capacity and is not cut to n, because callers also look at the bytes past the result.
int32_t PemDecode(const std::string& text, const char* label, PemBytes* out, int32_t capacity = 256) {
    out->assign(size_t(capacity), 0xEE);
    const int32_t n = VPem::DecodeBlock(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()),
                                        label, out->data(), capacity);
    return n;
}

// The two labels are separate so that a case can make them differ. An empty body still leaves a
// blank line between the BEGIN and END lines.
std::string PemBlock(const std::string& body, const std::string& begin = "TEST",
                     const std::string& end = "TEST") {
    return "-----BEGIN " + begin + "-----\n" + body + "\n-----END " + end + "-----\n";
}

}  // namespace

TEST(Pem, DecodesBodiesAndRefusesMalformedOnes) {
    // label is what the decoder is told to require, and null accepts any label. In expect, null
    // means a refusal while "" means success with zero bytes, so the two must not be swapped.
    struct Case {
        const char* name;
        std::string text;
        const char* label;
        const char* expect;  // decoded bytes, or null for -1
    };
    // The non-canonical cases set bits that the padding throws away. In "aGk=" the k is 36, binary
    // 100100, and its two unused low bits are zero; l is 37, 100101, so "aGl=" is refused. In
    // "aB==" the B is 1 and sets one of four unused bits, where "aA==" leaves them clear. The
    // "first block decides" case shows that a wrong label on the first block is a refusal, even
    // when a matching block follows.
    const Case cases[] = {
        {"one line", PemBlock("aGVsbG8gd29ybGQh"), nullptr, "hello world!"},
        {"split lines, CRLF, trailing spaces, tab",
         "-----BEGIN TEST-----\r\naGVs \r\nbG8\tgd29y\r\nbGQh  \r\n-----END TEST-----", nullptr,
         "hello world!"},
        {"two padding characters", PemBlock("aA=="), nullptr, "h"},
        {"one padding character", PemBlock("aGk="), nullptr, "hi"},
        {"required label matches", PemBlock("aGk=", "CERTIFICATE", "CERTIFICATE"), "CERTIFICATE", "hi"},
        {"label with spaces", PemBlock("aGk=", "X509 CRL", "X509 CRL"), nullptr, "hi"},
        {"text after the END line", PemBlock("aGk=") + "junk -----BEGIN", nullptr, "hi"},
        {"empty body", PemBlock(""), nullptr, ""},
        {"vertical tab", PemBlock("aGVs\vbG8h"), nullptr, nullptr},
        {"form feed", PemBlock("aGVs\fbG8h"), nullptr, nullptr},
        {"url-safe alphabet", PemBlock("aG-_"), nullptr, nullptr},
        {"padding first in group", PemBlock("=aGk"), nullptr, nullptr},
        {"padding second in group", PemBlock("a=Gk"), nullptr, nullptr},
        {"data after padding", PemBlock("aGk=aGk="), nullptr, nullptr},
        {"letter after single padding", PemBlock("aG=k"), nullptr, nullptr},
        {"incomplete last group", PemBlock("aGk"), nullptr, nullptr},
        {"non-canonical one padding", PemBlock("aGl="), nullptr, nullptr},
        {"non-canonical two padding", PemBlock("aB=="), nullptr, nullptr},
        {"END label differs", PemBlock("aGk=", "TEST", "OTHER"), nullptr, nullptr},
        {"END label longer", PemBlock("aGk=", "TEST", "TESTS"), nullptr, nullptr},
        {"END label shorter", PemBlock("aGk=", "TESTS", "TEST"), nullptr, nullptr},
        {"END line unclosed", "-----BEGIN TEST-----\naGk=\n-----END TEST", nullptr, nullptr},
        {"no END line", "-----BEGIN TEST-----\naGk=\n", nullptr, nullptr},
        {"no BEGIN line", "aGk=\n-----END TEST-----", nullptr, nullptr},
        {"BEGIN line unclosed", "-----BEGIN TEST", nullptr, nullptr},
        {"empty label", PemBlock("aGk=", "", ""), nullptr, nullptr},
        {"label with a dash", PemBlock("aGk=", "A-B", "A-B"), nullptr, nullptr},
        {"label of 64", PemBlock("aGk=", std::string(64, 'L'), std::string(64, 'L')), nullptr, "hi"},
        {"label of 65", PemBlock("aGk=", std::string(65, 'L'), std::string(65, 'L')), nullptr, nullptr},
        {"label with a control byte", PemBlock("aGk=", "A\x01", "A\x01"), nullptr, nullptr},
        {"required label is case-sensitive", PemBlock("aGk=", "certificate", "certificate"), "CERTIFICATE",
         nullptr},
        {"required label is a prefix", PemBlock("aGk=", "CERTIFICATES", "CERTIFICATES"), "CERTIFICATE",
         nullptr},
        {"first block decides",
         PemBlock("aGk=", "KEY", "KEY") + PemBlock("aGk=", "CERTIFICATE", "CERTIFICATE"), "CERTIFICATE",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PemBytes out;
        const int32_t n = PemDecode(c.text, c.label, &out);
        // Refused cases end here, since the checks below need a non-null expect and an n that is
        // not negative.
        if (!c.expect) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_EQ(n, int32_t(std::strlen(c.expect)));
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.expect);
        // Index n is within the buffer: PemDecode's default capacity is 256 and the longest
        // expected result is 12 bytes.
        EXPECT_EQ(out[size_t(n)], 0xEE);  // nothing written past the result
    }
}

TEST(Pem, CapacityIsExactAndAFailureWipesWhatWasWritten) {
    const std::string text = PemBlock("aGVsbG8gd29ybGQh");  // 12 bytes
    PemBytes out;
    EXPECT_EQ(PemDecode(text, nullptr, &out, 12), 12);
    // The body's 16 characters form four groups of three bytes. With room for 11, three groups fit
    // in bytes 0 to 8 and the fourth would end at 12, so the call fails. Byte 9 still holds the
    // filler, which shows that no part of the fourth group was stored.
    EXPECT_EQ(PemDecode(text, nullptr, &out, 11), -1);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(out[i], 0) << i;  // three full groups written, then wiped
    EXPECT_EQ(out[9], 0xEE);

    // A bad byte late in the body wipes the groups before it.
    EXPECT_EQ(PemDecode(PemBlock("aGVsbG8g!d29y"), nullptr, &out, 64), -1);
    // The eight characters before the "!" are two whole groups, so six bytes had been written and
    // must now be zero. Byte 6 was never reached.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[6], 0xEE);
}

TEST(Pem, RefusesBadArguments) {
    uint8_t out[8];
    const uint8_t text[] = "-----BEGIN A-----\naGk=\n-----END A-----";
    // Leaves out the terminating zero that the string literal adds to the array.
    const int32_t length = int32_t(sizeof text - 1);
    // Each refusal changes one argument of the call that succeeds at the end of this test.
    EXPECT_EQ(VPem::DecodeBlock(nullptr, length, nullptr, out, 8), -1);
    EXPECT_EQ(VPem::DecodeBlock(text, length, nullptr, nullptr, 8), -1);
    EXPECT_EQ(VPem::DecodeBlock(text, length, nullptr, out, -1), -1);
    EXPECT_EQ(VPem::DecodeBlock(text, 0, nullptr, out, 8), -1);
    EXPECT_EQ(VPem::DecodeBlock(text, length - 1, nullptr, out, 8), -1);  // END line cut short
    // The same text with nothing altered decodes to the two bytes of "hi", so the refusals above
    // come from the changed argument alone.
    EXPECT_EQ(VPem::DecodeBlock(text, length, nullptr, out, 8), 2);
}

// Every block of the system's CA bundle decodes to what OpenSSL's PEM reader gives.
TEST(Pem, SystemBundleMatchesOpenSsl) {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    if (!in) GTEST_SKIP() << "no system CA bundle at /etc/ssl/certs/ca-certificates.crt";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bundle = ss.str();

    // The BIO reads straight from bundle's memory without copying it, so bundle must stay alive
    // and unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(bundle.data(), int(bundle.size()));
    ASSERT_NE(bio, nullptr);
    size_t from = 0;
    int blocks = 0;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long dataLength = 0;
        // Returns 0 when no further block can be read, which ends the loop. On success, name,
        // header and data are newly allocated and belong to this loop, which frees them at the end
        // of each round.
        if (!PEM_read_bio(bio, &name, &header, &data, &dataLength)) break;
        // Each round searches on from the end of the previous block, which keeps this position on
        // the same block that OpenSSL has just read.
        const size_t begin = bundle.find("-----BEGIN ", from);
        const size_t end = bundle.find("-----END ", begin);
        ASSERT_NE(end, std::string::npos);
        // "-----END " is 9 characters long. Skipping it makes the search find the dashes after the
        // label, and adding 5 takes those dashes into the block.
        const size_t close = bundle.find("-----", end + 9) + 5;
        from = close;
        PemBytes out(8192);
        // Passing OpenSSL's name as the required label checks that both readers agree on the label
        // too. A block that decodes to more than 8192 bytes would not fit in out and would fail
        // the length check.
        const int32_t n = VPem::DecodeBlock(reinterpret_cast<const uint8_t*>(bundle.data() + begin),
                                            int32_t(close - begin), name, out.data(), int32_t(out.size()));
        ASSERT_EQ(n, int32_t(dataLength)) << "block " << blocks;
        EXPECT_EQ(std::memcmp(out.data(), data, size_t(n)), 0) << "block " << blocks;
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        ++blocks;
    }
    BIO_free(bio);
    EXPECT_GT(blocks, 0);
}
