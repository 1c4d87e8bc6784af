// Deterministic ECDSA nonces and signatures against the worked examples of RFC 6979 (appendix
// A.2.5 to A.2.7, read from the RFC's text in the shared folder), and the argument rules of the
// nonce generator.
#include "Crypto/VEcdsaNonce.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"

#include "CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

// One "With SHA-..." block of a section. The hex stays text as printed, so it can be compared
// without conversion.
struct Rfc6979Row {
    std::string hash;     // "SHA-256"
    std::string message;  // "sample" or "test"
    std::string k, r, s;  // upper-case hex
};

// The key pair and order of one section, with its rows. The digits are kept as printed: a 521-bit
// value has 131 of them and must pass through Rfc6979Even before FromHex.
struct Rfc6979Curve {
    std::string q, x, ux, uy;
    std::vector<Rfc6979Row> rows;
};

// One appendix section ("A.2.5." up to the next one) of the RFC's text.
bool Rfc6979ReadSection(const std::string& path, const std::string& title, const std::string& next,
                        Rfc6979Curve* out) {
    std::ifstream in(path);
    if (!in) return false;
    // target points at the string still being filled, so that a value broken over several lines
    // can grow. Null means that hex-looking lines are ignored.
    std::string line, field, *target = nullptr;
    bool inside = false;
    while (std::getline(in, line)) {
        // getline leaves the carriage return of a CRLF text in place; it would make a blank line
        // look filled and spoil the hex test of a continuation line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // rfind with position 0 is a prefix test, so an indented mention of the title, as in a
        // table of contents, does not open the section.
        if (line.rfind(title, 0) == 0) inside = true;
        else if (inside && line.rfind(next, 0) == 0) break;
        if (!inside) continue;
        size_t b = line.find_first_not_of(' ');
        if (b == std::string::npos) {
            target = nullptr;
            continue;
        }
        std::string t = line.substr(b);
        // Tested before the " = " case because such a line contains " = " too, as in: With
        // SHA-256, message = "sample":
        if (t.rfind("With SHA-", 0) == 0) {
            Rfc6979Row row;
            // "With " is 5 characters, so the name runs from there to the comma; the message is
            // what stands between the two quotes.
            row.hash = t.substr(5, t.find(',') - 5);
            const size_t q1 = t.find('"');
            row.message = t.substr(q1 + 1, t.find('"', q1 + 1) - q1 - 1);
            out->rows.push_back(row);
            // push_back may move the rows, so a target inside an earlier row must not be used
            // again.
            target = nullptr;
            continue;
        }
        const size_t eq = t.find(" = ");
        if (eq != std::string::npos) {
            const std::string name = t.substr(0, eq);
            std::string value = t.substr(eq + 3);
            target = nullptr;
            // k, r and s go to the latest row, so they are accepted only once a "With" line has
            // opened one. A name not listed leaves target null, and its continuation lines are
            // dropped too.
            if (name == "q") target = &out->q;
            else if (name == "x") target = &out->x;
            else if (name == "Ux") target = &out->ux;
            else if (name == "Uy") target = &out->uy;
            else if (!out->rows.empty() && name == "k") target = &out->rows.back().k;
            else if (!out->rows.empty() && name == "r") target = &out->rows.back().r;
            else if (!out->rows.empty() && name == "s") target = &out->rows.back().s;
            // Anything after the first space is dropped; without a space find gives npos and
            // substr keeps the whole value.
            if (target) *target = value.substr(0, value.find(' '));
            continue;
        }
        // A continuation line of hex digits.
        if (target && t.find_first_not_of("0123456789ABCDEF") == std::string::npos) *target += t;
        else target = nullptr;
    }
    // A section that was not found or holds no rows fails here, so a caller never loops over
    // nothing and passes.
    return !out->rows.empty();
}

// Other names, such as the SHA-1 and SHA-224 rows of the same sections, give an empty result. Both
// callers skip those rows before they hash.
Bytes Rfc6979Hash(const std::string& name, const std::string& message) {
    Bytes out;
    if (name == "SHA-256") {
        out.resize(32);
        VSha256::Hash(message.data(), message.size(), out.data());
    } else if (name == "SHA-384") {
        out.resize(48);
        VSha384::Hash(message.data(), message.size(), out.data());
    } else if (name == "SHA-512") {
        out.resize(64);
        VSha512::Hash(message.data(), message.size(), out.data());
    }
    return out;
}

// The RFC writes 521-bit numbers with an odd count of digits.
std::string Rfc6979Even(const std::string& hex, size_t bytes) {
    // For 131 digits and 66 bytes this puts one 0 in front. The comparison comes first because the
    // subtraction is unsigned and would wrap for a longer input.
    return std::string(2 * bytes > hex.size() ? 2 * bytes - hex.size() : 0, '0') + hex;
}

std::string Rfc6979Path() { return vtest::SharedPath("rfc") + "/rfc6979.txt"; }

std::string Rfc6979Upper(const uint8_t* p, size_t n) {
    std::string h = ToHex(p, n);
    // toupper is defined only for unsigned char values and EOF, hence the cast.
    for (char& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
    return h;
}

TEST(EcdsaNonce, Rfc6979NoncesForEveryHashAndCurve) {
    VTEST_REQUIRE_SHARED(dir, "rfc");
    const struct {
        const char* title;
        const char* next;
    } sections[] = {{"A.2.5.", "A.2.6."}, {"A.2.6.", "A.2.7."}, {"A.2.7.", "A.2.8."}};
    int checked = 0;
    for (const auto& sec : sections) {
        SCOPED_TRACE(sec.title);
        Rfc6979Curve curve;
        ASSERT_TRUE(Rfc6979ReadSection(Rfc6979Path(), sec.title, sec.next, &curve));
        // Rounds an odd digit count up: 64 digits give 32 bytes, 96 give 48 and 131 give 66.
        const size_t rlen = (curve.q.size() + 1) / 2;
        const Bytes q = FromHex(Rfc6979Even(curve.q, rlen)), x = FromHex(Rfc6979Even(curve.x, rlen));
        for (const auto& row : curve.rows) {
            // The selector is the generator's number for the HMAC hash; here it always matches the
            // hash that digests the message.
            const int selector = row.hash == "SHA-256"   ? 0
                                 : row.hash == "SHA-384" ? 1
                                 : row.hash == "SHA-512" ? 2
                                                         : -1;
            if (selector < 0) continue;
            SCOPED_TRACE(row.hash + " " + row.message);
            const Bytes h = Rfc6979Hash(row.hash, row.message);
            Bytes k(q.size());
            ASSERT_TRUE(VEcdsaNonce::Generate(selector, q.data(), int32_t(q.size()), x.data(),
                                              int32_t(x.size()), h.data(), int32_t(h.size()), k.data()));
            EXPECT_EQ(Rfc6979Upper(k.data(), k.size()), Rfc6979Even(row.k, rlen));
            ++checked;
        }
    }
    // 3 curves, 3 hashes and 2 messages. The exact count makes rows lost by the parser a failure
    // instead of a quieter pass.
    EXPECT_EQ(checked, 18);
}

// Runs one curve class through key derivation, signing and verification for the rows of a single
// hash. A failed ASSERT returns from this function only, not from the test that calls it.
template <class Curve> void Rfc6979CheckSigner(const char* title, const char* next, const char* hash) {
    Rfc6979Curve curve;
    ASSERT_TRUE(Rfc6979ReadSection(Rfc6979Path(), title, next, &curve));
    // No padding is needed here: the private keys of the two curves used have 64 and 96 digits.
    const Bytes x = FromHex(curve.x);
    ASSERT_EQ(int(x.size()), Curve::kBytes);
    uint8_t pub[Curve::kPublicKeySize];
    ASSERT_TRUE(Curve::PublicKeyFromPrivate(x.data(), pub));
    // The public key is x followed by y with no format byte in front, and the signature below is r
    // followed by s in the same way.
    EXPECT_EQ(Rfc6979Upper(pub, sizeof pub), curve.ux + curve.uy);
    int rows = 0;
    for (const auto& row : curve.rows) {
        if (row.hash != hash) continue;
        SCOPED_TRACE(row.message);
        const Bytes h = Rfc6979Hash(row.hash, row.message);
        uint8_t sig[Curve::kSignatureSize], again[Curve::kSignatureSize];
        ASSERT_TRUE(Curve::EcdsaSign(x.data(), h.data(), sig));
        EXPECT_EQ(Rfc6979Upper(sig, sizeof sig), row.r + row.s);
        // A second signature over the same input must be identical, since the nonce comes from key
        // and hash and not from a random source.
        ASSERT_TRUE(Curve::EcdsaSign(x.data(), h.data(), again));
        EXPECT_EQ(0, std::memcmp(sig, again, sizeof sig));
        EXPECT_TRUE(Curve::EcdsaVerify(pub, h.data(), sig));
        ++rows;
    }
    // The two messages, "sample" and "test".
    EXPECT_EQ(rows, 2);
}

TEST(EcdsaNonce, Rfc6979SignaturesOnP256AndP384) {
    VTEST_REQUIRE_SHARED(dir, "rfc");
    {
        SCOPED_TRACE("P-256");
        Rfc6979CheckSigner<VP256>("A.2.5.", "A.2.6.", "SHA-256");
    }
    {
        SCOPED_TRACE("P-384");
        Rfc6979CheckSigner<VP384>("A.2.6.", "A.2.7.", "SHA-384");
    }
}

// The argument rules: what is refused, what is zeroed, and which inputs give the same nonce.
TEST(EcdsaNonce, ArgumentRules) {
    const uint8_t* q = VP256::Params::nBytes;
    // The first byte stays 0, which keeps the key below q, whose first byte is FF.
    Bytes key(32, 0);
    key[31] = 7;
    key[5] = 0x42;
    const Bytes hash(32, 0xAB);
    uint8_t base[32], k[32];
    ASSERT_TRUE(VEcdsaNonce::Generate(0, q, 32, key.data(), 32, hash.data(), 32, base));
    ASSERT_TRUE(VEcdsaNonce::Generate(0, q, 32, key.data(), 32, hash.data(), 32, k));
    EXPECT_EQ(ToHex(k, 32), ToHex(base, 32));
    ASSERT_TRUE(VEcdsaNonce::GenerateWithExtra(0, q, 32, key.data(), 32, hash.data(), 32, nullptr, 0, k));
    EXPECT_EQ(ToHex(k, 32), ToHex(base, 32)) << "empty additional input";
    const uint8_t extra[1] = {0};
    // A single zero byte still counts as input: the presence of extra data changes the nonce, not
    // only its value.
    ASSERT_TRUE(VEcdsaNonce::GenerateWithExtra(0, q, 32, key.data(), 32, hash.data(), 32, extra, 1, k));
    EXPECT_NE(ToHex(k, 32), ToHex(base, 32)) << "additional input";
    // A longer key with zeros in front is the same key; a nonzero extra byte is refused.
    Bytes longKey(1, 0);
    longKey.insert(longKey.end(), key.begin(), key.end());
    ASSERT_TRUE(VEcdsaNonce::Generate(0, q, 32, longKey.data(), 33, hash.data(), 32, k));
    EXPECT_EQ(ToHex(k, 32), ToHex(base, 32));
    // A hash of length 0 is allowed.
    EXPECT_TRUE(VEcdsaNonce::Generate(0, q, 32, key.data(), 32, hash.data(), 0, k));

    Bytes badLong = longKey;
    badLong[0] = 1;
    // Keys must lie in 1 to q - 1, so 0 and q are the two nearest values outside the range.
    const Bytes zero(32, 0), order(q, q + 32);
    // The same number as q in 33 bytes. The order has to start with a nonzero byte, while a key
    // may carry zeros in front.
    Bytes padded(1, 0);
    padded.insert(padded.end(), q, q + 32);
    const struct {
        const char* what;
        int selector;
        const uint8_t* order;
        int32_t orderLength;
        const Bytes* key;
    } refused[] = {
        {"nonzero byte beyond the order's width", 0, q, 32, &badLong},
        {"key equal to q", 0, q, 32, &order},
        {"zero key", 0, q, 32, &zero},
        {"order with a leading zero byte", 0, padded.data(), 33, &key},
        {"selector 3", 3, q, 32, &key},
    };
    for (const auto& c : refused) {
        // 33 bytes, because the padded order makes the nonce 33 bytes wide; the cleared range
        // follows orderLength and not the key length.
        uint8_t out[33];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_FALSE(VEcdsaNonce::Generate(c.selector, c.order, c.orderLength, c.key->data(),
                                           int32_t(c.key->size()), hash.data(), 32, out))
            << c.what;
        EXPECT_EQ(ToHex(out, size_t(c.orderLength)), std::string(size_t(2 * c.orderLength), '0')) << c.what;
    }
    // An order longer than 72 bytes: refused, output untouched.
    const Bytes big(73, 0xFF);
    uint8_t out[73];
    std::memset(out, 0xAA, sizeof out);
    // The rows above expect a cleared output; here the length itself is out of range, so nothing
    // may be written, neither at the first byte nor at the last.
    EXPECT_FALSE(VEcdsaNonce::Generate(0, big.data(), 73, key.data(), 32, hash.data(), 32, out));
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[72], 0xAA);
}

// bits2int keeps the leftmost qlen bits: a 66-byte hash moves right by 7 bits under a 521-bit
// order, a 64-byte one does not move, and SHA-512 under a 256-bit order keeps its first half.
TEST(EcdsaNonce, Bits2IntTakesTheLeftmostBits) {
    Bytes h(66, 0xFF);
    h[0] = 0x80;
    uint8_t out[66];
    // 528 - 521 = 7 bits go. The input starts 80 FF, and 0x80FF >> 7 = 0x0101 gives the first two
    // output bytes; from there on the ones continue.
    VEcdsaNonce::Bits2Int(h.data(), 66, 521, 66, out);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0xFF);
    // 512 bits are fewer than 521, so the value is kept whole and right-aligned: 66 - 64 = 2 zero
    // bytes in front.
    VEcdsaNonce::Bits2Int(h.data(), 64, 521, 66, out);
    EXPECT_EQ(ToHex(out, 66), "0000" + ToHex(h.data(), 64));
    VEcdsaNonce::Bits2Int(h.data(), 64, 256, 32, out);
    EXPECT_EQ(ToHex(out, 32), ToHex(h.data(), 32));
}

}  // namespace
