// HKDF and Expand-Label against the RFC 5869 vectors, Wycheproof, and OpenSSL's TLS 1.3 KDF.
#include "Net/Tls/VHkdf.h"

#include "Crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

// One HKDF run (Extract, then Expand) with the twin of the given hash length.
Bytes HkdfRun(int hashLength, const Bytes& salt, const Bytes& ikm, const Bytes& info, int size) {
    // Sized for the longer hash, since the SHA-256 twin fills just the first 32 bytes and Expand
    // is told to use 32.
    uint8_t prk[48];
    const bool sha384 = hashLength == 48;
    const bool ok =
        sha384
            ? VHkdf::ExtractSha384(salt.data(), int32_t(salt.size()), ikm.data(), int32_t(ikm.size()), prk)
            : VHkdf::ExtractSha256(salt.data(), int32_t(salt.size()), ikm.data(), int32_t(ikm.size()), prk);
    EXPECT_TRUE(ok);
    // A size of 0 or less still gets one byte of storage, so out.data() stays usable while Expand
    // receives the size unchanged.
    Bytes out(size_t(size > 0 ? size : 1), 0xEE);
    const int32_t n =
        sha384 ? VHkdf::Expand512(kVHashSha384, 48, prk, info.data(), int32_t(info.size()), out.data(), size)
               : VHkdf::Expand(kVHashSha256, 32, prk, info.data(), int32_t(info.size()), out.data(), size);
    // Any count other than the requested size becomes an empty result, which is how HkdfWycheproof
    // recognises a refusal.
    if (n != size) return {};
    return out;
}

// Runs each test of each group through HkdfRun. A hashLength of 48 picks SHA-384 and any other
// value SHA-256, so it has to agree with the file named.
void HkdfWycheproof(const char* file, int hashLength) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    ctest::Json doc;
    ASSERT_TRUE(ctest::LoadJson(dir + "/" + file, doc));
    int checked = 0;
    for (size_t g = 0; g < doc["testGroups"].size(); ++g) {
        const auto& tests = doc["testGroups"][g]["tests"];
        for (size_t i = 0; i < tests.size(); ++i) {
            const auto& t = tests[i];
            SCOPED_TRACE("tcId " + std::to_string(int(t["tcId"].number)));
            const Bytes okm = HkdfRun(hashLength, FromHex(t["salt"].text), FromHex(t["ikm"].text),
                                      FromHex(t["info"].text), int(t["size"].number));
            // A test not marked valid must be refused by Expand, which HkdfRun reports as empty
            // bytes.
            if (t["result"].text == "valid") EXPECT_EQ(ToHex(okm), t["okm"].text);
            else EXPECT_TRUE(okm.empty());
            ++checked;
        }
    }
    // Without a minimum, a file that parses but yields no groups would pass with nothing compared.
    EXPECT_GT(checked, 50);
}

}  // namespace

TEST(Hkdf, Rfc5869Sha256Vectors) {
    CTEST_REQUIRE_VECTORS(dir);
    const auto& records = ctest::ReadRecords(dir + "/KDF/rfc-5869-HKDF-SHA256.txt");
    ASSERT_FALSE(records.empty());
    // Some cases put a blank line between their inputs and outputs, so fields carry over from the
    // records before until an OKM closes the case.
    std::map<std::string, std::string> f;
    // Counts closed cases, not records, because one case can span several records.
    int cases = 0;
    for (const auto& r : records) {
        // COUNT opens a new case. Clearing here keeps a case that lacks a field from inheriting
        // the previous case's value.
        if (r.Has("COUNT")) f.clear();
        for (const auto& kv : r.fields) f[kv.first] = kv.second;
        if (!r.Has("OKM")) continue;
        ++cases;
        // An absent field reads as an empty string and so becomes a zero-length input. L has to be
        // present, as std::stoi throws on empty text.
        auto field = [&f](const char* name) { return f.count(name) ? f.at(name) : std::string(); };
        SCOPED_TRACE(field("COUNT"));
        const Bytes salt = FromHex(field("salt"));
        const Bytes ikm = FromHex(field("IKM"));
        uint8_t prk[32];
        ASSERT_TRUE(
            VHkdf::ExtractSha256(salt.data(), int32_t(salt.size()), ikm.data(), int32_t(ikm.size()), prk));
        // Checking the PRK on its own tells an Extract failure from an Expand failure, which the
        // OKM comparison alone could not.
        EXPECT_EQ(ToHex(prk, 32), field("PRK"));
        EXPECT_EQ(ToHex(HkdfRun(32, salt, ikm, FromHex(field("info")), std::stoi(field("L")))), field("OKM"));
    }
    EXPECT_EQ(cases, 3);
}

TEST(Hkdf, WycheproofSha256) { HkdfWycheproof("hkdf_sha256_test.json", 32); }
TEST(Hkdf, WycheproofSha384) { HkdfWycheproof("hkdf_sha384_test.json", 48); }

TEST(Hkdf, ExpandLengthBounds) {
    // The secret is passed without a length, so the buffer is as long as the larger hash needs.
    const Bytes secret = vtest::RandomBytes(48, 7);
    struct Case {
        bool sha384;
        int32_t length;
        int32_t expected;
    };
    // HKDF numbers its blocks with one byte, so it can give at most 255 of them: 255 * 32 = 8160
    // bytes for SHA-256 and 255 * 48 = 12240 for SHA-384. One byte more, zero and a negative
    // length must all return 0.
    for (const Case c : {Case{false, 8160, 8160}, Case{false, 8161, 0}, Case{true, 12240, 12240},
                         Case{true, 12241, 0}, Case{false, 0, 0}, Case{true, -1, 0}}) {
        SCOPED_TRACE(std::to_string(c.length));
        Bytes out(size_t(c.length > 0 ? c.length : 1), 0xAB);
        const int32_t n =
            c.sha384 ? VHkdf::ExpandLabelSha384(secret.data(), "key", nullptr, 0, out.data(), c.length)
                     : VHkdf::ExpandLabelSha256(secret.data(), "key", nullptr, 0, out.data(), c.length);
        // For an accepted length, the check below looks at the last 48 bytes: at least one must
        // differ from the fill, so the write reached the tail.
        EXPECT_EQ(n, c.expected);
        // A refused length leaves the output untouched.
        if (c.expected == 0) EXPECT_EQ(out[0], 0xAB);
        else EXPECT_NE(Bytes(out.end() - 48, out.end()), Bytes(48, 0xAB));
    }
}

TEST(Hkdf, LabelAndContextLimits) {
    const Bytes secret = vtest::RandomBytes(32, 8);
    // One byte longer than the largest accepted context, so the 256 case still points at real
    // memory.
    const Bytes context = vtest::RandomBytes(256, 9);
    struct Case {
        size_t labelLength;
        int32_t contextLength;
        bool accepted;
    };
    // The label's length byte also counts the 6-byte prefix "tls13 ": 249 + 6 = 255 fits, 250 + 6
    // = 256 does not. The context has a length byte of its own, hence 255 against 256. An empty
    // label is refused too.
    for (const Case c : {Case{249, 0, true}, Case{250, 0, false}, Case{0, 0, false}, Case{5, 255, true},
                         Case{5, 256, false}, Case{5, -1, false}}) {
        SCOPED_TRACE(std::to_string(c.labelLength) + "/" + std::to_string(c.contextLength));
        const std::string label(c.labelLength, 'x');
        uint8_t out[32];
        // A nonzero fill lets the check tell a wiped buffer from one that was never touched.
        std::memset(out, 0xAB, sizeof out);
        const int32_t n =
            VHkdf::ExpandLabelSha256(secret.data(), label.c_str(), context.data(), c.contextLength, out, 32);
        EXPECT_EQ(n, c.accepted ? 32 : 0);
        // A refused label or context wipes the output.
        if (!c.accepted) {
            EXPECT_TRUE(vtest::AllZero(out, sizeof out));
        }
    }
    uint8_t info[VHkdf::kMaxLabelSize];
    // The 13 bytes are the output length 16 as 0010, the label length 6 + 3 = 09, "tls13 "
    // followed by "key", and 00 for the empty context: 2 + 1 + 9 + 1.
    EXPECT_EQ(VHkdf::BuildLabel(16, "key", nullptr, 0, info), 13);
    EXPECT_EQ(ToHex(info, 13), "001009746c73313320"
                               "6b657900");
}

// HMAC pads a short key with zeros up to its block size, so no salt and 48 zero bytes give the
// same key and must give the same PRK.
TEST(Hkdf, EmptySaltIsZeroSalt) {
    const Bytes ikm = vtest::RandomBytes(40, 10);
    const Bytes zeros(48, 0);
    uint8_t a[48], b[48];
    ASSERT_TRUE(VHkdf::ExtractSha384(nullptr, 0, ikm.data(), 40, a));
    ASSERT_TRUE(VHkdf::ExtractSha384(zeros.data(), 48, ikm.data(), 40, b));
    EXPECT_EQ(ToHex(a, 48), ToHex(b, 48));
    // A null salt with a nonzero length is refused. The buffer still holds the SHA-384 result, so
    // the zero check proves that the failed call wiped its 32 bytes.
    EXPECT_FALSE(VHkdf::ExtractSha256(nullptr, 4, ikm.data(), 40, a));
    EXPECT_TRUE(vtest::AllZero(a, 32));
}

TEST(Hkdf, InfoOverlappingOutput) {
    // The info is read through all blocks, so an info that the output overwrites must be copied.
    const Bytes prk = vtest::RandomBytes(32, 11);
    // 200 output bytes take seven SHA-256 blocks. They cover all of the 100-byte info but just the
    // first 200 bytes of the 700-byte one.
    for (int32_t infoLength : {100, 700}) {
        SCOPED_TRACE(infoLength);
        Bytes buffer = vtest::RandomBytes(size_t(infoLength) + 200, 12);
        Bytes expected(200);
        // The reference run has to come first, because the second run overwrites the info in the
        // buffer.
        ASSERT_EQ(
            VHkdf::Expand(kVHashSha256, 32, prk.data(), buffer.data(), infoLength, expected.data(), 200),
            200);
        ASSERT_EQ(VHkdf::Expand(kVHashSha256, 32, prk.data(), buffer.data(), infoLength, buffer.data(), 200),
                  200);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 200), expected);
    }
}

namespace {

// Our Expand-Label against `openssl kdf ... TLS13-KDF` over random secrets, labels and contexts.
void HkdfAgainstOpenSsl(int cases, uint64_t seed) {
    VTEST_REQUIRE_TOOL("openssl");
    for (int i = 0; i < cases; ++i) {
        // Odd cases use SHA-384 and even ones SHA-256, so an even number of cases splits equally.
        const bool sha384 = i % 2 == 1;
        const int hashLength = sha384 ? 48 : 32;
        // Each of the four bytes steers one choice: label length, first letter, context length and
        // output length.
        const Bytes r = vtest::RandomBytes(4, seed + uint64_t(i));
        const Bytes secret = vtest::RandomBytes(size_t(hashLength), seed * 31 + uint64_t(i));
        std::string label;
        // Gives 1 to 20 lowercase letters, stepping by 7 through the alphabet. With r[0] = 23 and
        // r[1] = 25 the label has 1 + 3 = 4 letters: "zgnu".
        for (int k = 0; k < 1 + r[0] % 20; ++k) label += char('a' + (r[1] + k * 7) % 26);
        const Bytes context = vtest::RandomBytes(r[2] % 65, seed * 17 + uint64_t(i));
        // 1 to 100 bytes, so outputs range from part of one block to four SHA-256 blocks or three
        // SHA-384 blocks.
        const int length = 1 + r[3] % 100;
        SCOPED_TRACE(label + " L=" + std::to_string(length));
        Bytes ours(static_cast<size_t>(length));
        const int32_t n = sha384 ? VHkdf::ExpandLabelSha384(secret.data(), label.c_str(), context.data(),
                                                            int32_t(context.size()), ours.data(), length)
                                 : VHkdf::ExpandLabelSha256(secret.data(), label.c_str(), context.data(),
                                                            int32_t(context.size()), ours.data(), length);
        ASSERT_EQ(n, length);
        // EXPAND_ONLY makes openssl take hexkey as the secret itself, with no Extract step. The
        // prefix is given separately because our functions add it to the label themselves.
        const auto res =
            vtest::RunTool({"openssl", "kdf", "-keylen", std::to_string(length), "-kdfopt",
                            sha384 ? "digest:SHA2-384" : "digest:SHA2-256", "-kdfopt", "mode:EXPAND_ONLY",
                            "-kdfopt", "hexkey:" + ToHex(secret), "-kdfopt", "prefix:tls13 ", "-kdfopt",
                            "label:" + label, "-kdfopt", "hexdata:" + ToHex(context), "TLS13-KDF"});
        ASSERT_EQ(res.exitCode, 0) << res.err;
        // Keeping just the hex digits, in lower case, drops the separators and line end of
        // openssl's output so that it compares with ToHex.
        std::string theirs;
        for (char c : vtest::OutText(res))
            if (std::isxdigit(static_cast<unsigned char>(c))) theirs += char(std::tolower(c));
        EXPECT_EQ(ToHex(ours), theirs);
    }
}

}  // namespace

TEST(Hkdf, ExpandLabelMatchesOpenSsl) { HkdfAgainstOpenSsl(24, 1000); }
TEST(HkdfLong, ExpandLabelMatchesOpenSsl) { HkdfAgainstOpenSsl(400, 5000); }
