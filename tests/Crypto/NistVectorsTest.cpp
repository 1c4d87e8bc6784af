// The NIST curves against published vectors: Wycheproof ECDSA (DER and r||s forms) and ECDH, and
// the CAVP signature, public-key and key-pair files of FIPS 186-3.
#include "Crypto/VEcdsaDer.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VP521.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"

#include "CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

// An unknown name leaves the result empty. The Wycheproof loop asserts on that, while the CAVP
// test filters the hash names before it calls this.
Bytes NistVectorsHash(const std::string& name, const Bytes& msg) {
    Bytes out;
    if (name == "SHA-256") {
        out.resize(32);
        VSha256::Hash(msg.data(), msg.size(), out.data());
    } else if (name == "SHA-384") {
        out.resize(48);
        VSha384::Hash(msg.data(), msg.size(), out.data());
    } else if (name == "SHA-512") {
        out.resize(64);
        VSha512::Hash(msg.data(), msg.size(), out.data());
    }
    return out;
}

// A big-endian number at exactly width bytes: leading zero bytes dropped or added; empty when the
// value does not fit.
Bytes NistVectorsFit(Bytes v, size_t width) {
    while (v.size() > width && v[0] == 0) v.erase(v.begin());
    // The loop above removes only zero bytes, so a number still too long here has a value that
    // does not fit. At width 2, 00 01 02 becomes 01 02, 05 becomes 00 05, and 01 02 03 gives an
    // empty result. Callers that join numbers must check for empty first, or the second number
    // would land at the wrong offset.
    if (v.size() > width) return {};
    v.insert(v.begin(), width - v.size(), 0);
    return v;
}

// Hex with an odd number of digits (the CAVP files write P-521 numbers so) as bytes.
Bytes NistVectorsHex(const std::string& hex) { return FromHex(hex.size() % 2 ? "0" + hex : hex); }

// 521 bits fill 65 bytes and one bit more, hence 66. Any value other than 256 or 384 is taken as
// 521.
int NistVectorsWidth(int bits) { return bits == 256 ? 32 : bits == 384 ? 48 : 66; }

// Verification on any of the three curves; the hash goes in as the callers pass it (P-521 left-pads
// to 66 bytes first).
bool NistVectorsVerify(int bits, const uint8_t* pub, const Bytes& hash, const uint8_t* rs) {
    if (bits == 256) return VP256::EcdsaVerifyHash(pub, hash.data(), int32_t(hash.size()), rs);
    if (bits == 384) return VP384::EcdsaVerifyHash(pub, hash.data(), int32_t(hash.size()), rs);
    // VP521::EcdsaVerify takes no hash length, so the hash must already have the full 66 bytes. A
    // 64-byte SHA-512 hash gets two zero bytes in front, which leaves its value as a big-endian
    // number unchanged.
    const Bytes padded = NistVectorsFit(hash, 66);
    return VP521::EcdsaVerify(pub, padded.data(), rs);
}

// One vector file and how to read it: bits selects the curve and the number width, and p1363 tells
// plain r||s signatures from DER ones.
struct NistVectorsEcdsaFile {
    const char* file;
    int bits;
    bool p1363;
};

// Every case of the given Wycheproof ECDSA files: DER through the strict decoder at the curve's
// width, r||s straight into the verifier.
void NistVectorsWycheproofEcdsa(const std::string& dir, const std::vector<NistVectorsEcdsaFile>& files) {
    int files_read = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        ctest::Json doc;
        // A missing file is reported and passed over, so the test still succeeds on a machine that
        // holds only some of the vectors.
        if (!ctest::LoadJson(dir + "/" + f.file, doc)) {
            std::printf("note: %s is not staged; skipped\n", f.file);
            continue;
        }
        ++files_read;
        const size_t w = size_t(NistVectorsWidth(f.bits));
        int valid = 0, invalid = 0;
        for (const auto& group : doc["testGroups"].items) {
            const Bytes uncompressed = FromHex(group["publicKey"]["uncompressed"].text);
            // The uncompressed form is one marker byte followed by X and Y: 65 bytes for P-256, 97
            // for P-384 and 133 for P-521. The verifiers take X and Y without the marker, so the
            // next line drops it.
            ASSERT_EQ(uncompressed.size(), 1 + 2 * w);
            const Bytes pub(uncompressed.begin() + 1, uncompressed.end());
            const std::string sha = group["sha"].text;
            for (const auto& t : group["tests"].items) {
                SCOPED_TRACE(int(t["tcId"].number));
                const Bytes hash = NistVectorsHash(sha, FromHex(t["msg"].text));
                // Stops at a hash name that NistVectorsHash does not handle; otherwise the case
                // would be judged on an empty hash.
                ASSERT_FALSE(hash.empty()) << sha;
                const Bytes sig = FromHex(t["sig"].text);
                // r fills the first w bytes and s the next w, the layout NistVectorsVerify reads
                // for both signature forms.
                Bytes rs(2 * w);
                bool decoded;
                if (f.p1363) {
                    // A plain signature of any other length counts as refused and is not copied,
                    // so rs keeps its 2 * w bytes.
                    decoded = sig.size() == 2 * w;
                    if (decoded) rs = sig;
                } else {
                    decoded = VEcdsaDer::Decode(sig.data(), int32_t(sig.size()), rs.data(), rs.data() + w,
                                                int32_t(w));
                }
                // Refusal by the decoder and refusal by the verifier count the same. The short
                // circuit keeps the verifier from running on an rs that was not decoded.
                const bool ours = decoded && NistVectorsVerify(f.bits, pub.data(), hash, rs.data());
                const std::string& result = t["result"].text;
                // A case with any other result word still runs through the code, but it is neither
                // judged nor counted.
                if (result == "valid") {
                    EXPECT_TRUE(ours) << t["comment"].text;
                    ++valid;
                } else if (result == "invalid") {
                    EXPECT_FALSE(ours) << t["comment"].text;
                    ++invalid;
                }
            }
        }
        // These floors apply to each file. Without them, a file whose groups were empty or read
        // under the wrong names would pass with nothing checked.
        EXPECT_GT(valid, 100);
        EXPECT_GT(invalid, 50);
    }
    if (files_read == 0) std::printf("note: no Wycheproof ECDSA files staged\n");
}

// The P-256 files run in every test pass; the whole set, all curves and hashes, in the long one.
TEST(NistVectors, WycheproofEcdsaP256) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    NistVectorsWycheproofEcdsa(dir, {{"ecdsa_secp256r1_sha256_test.json", 256, false},
                                     {"ecdsa_secp256r1_sha256_p1363_test.json", 256, true}});
}

TEST(NistWycheproofLong, EcdsaEveryCurveAndHash) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    // Hash and curve widths differ in some of these files. SHA-512 gives 64 bytes against the 32
    // of P-256, and SHA-256 gives 32 against the 48 of P-384, so hashes both longer and shorter
    // than the curve's numbers reach EcdsaVerifyHash.
    NistVectorsWycheproofEcdsa(dir, {
                                        {"ecdsa_secp256r1_sha512_test.json", 256, false},
                                        {"ecdsa_secp384r1_sha256_test.json", 384, false},
                                        {"ecdsa_secp384r1_sha384_test.json", 384, false},
                                        {"ecdsa_secp384r1_sha512_test.json", 384, false},
                                        {"ecdsa_secp521r1_sha512_test.json", 521, false},
                                        {"ecdsa_secp384r1_sha384_p1363_test.json", 384, true},
                                        {"ecdsa_secp521r1_sha512_p1363_test.json", 521, true},
                                    });
}

// Takes 256 or 384 only: any other value would go to VP384, and the output buffer below has room
// for 48 bytes at most.
void NistVectorsWycheproofEcdh(const std::string& dir, int bits) {
    {
        const std::string file = "ecdh_secp" + std::to_string(bits) + "r1_ecpoint_test.json";
        SCOPED_TRACE(file);
        ctest::Json doc;
        if (!ctest::LoadJson(dir + "/" + file, doc)) {
            std::printf("note: %s is not staged; skipped\n", file.c_str());
            return;
        }
        const size_t w = size_t(NistVectorsWidth(bits));
        int valid = 0, refused = 0;
        for (const auto& group : doc["testGroups"].items) {
            for (const auto& t : group["tests"].items) {
                SCOPED_TRACE(int(t["tcId"].number));
                // Private numbers in the file may be shorter than the curve's width or carry extra
                // leading zeros. One too large for the width comes back empty and fails the size
                // check that follows.
                const Bytes priv = NistVectorsFit(FromHex(t["private"].text), w);
                ASSERT_EQ(priv.size(), w);
                const Bytes point = FromHex(t["public"].text);
                uint8_t out[48];
                // The filler makes the later zero check mean something: zeros found after a
                // refusal must have been written by Ecdh itself.
                std::memset(out, 0xAA, sizeof out);
                bool ok = false;
                // Only the uncompressed form carries X and Y; any other form is refused here.
                if (point.size() == 1 + 2 * w && point[0] == 0x04) {
                    ok = bits == 256 ? VP256::Ecdh(priv.data(), point.data() + 1, out)
                                     : VP384::Ecdh(priv.data(), point.data() + 1, out);
                    if (!ok) {
                        // A refused exchange must leave all w output bytes zero, which is 2 * w
                        // hex digits, so that no partial secret stays in the buffer.
                        EXPECT_EQ(ToHex(out, w), std::string(2 * w, '0'));
                    }
                }
                // Unlike the ECDSA loop, this one expects a refusal for each result other than
                // "valid". That includes points in another form, which never reach Ecdh and leave
                // ok false.
                if (t["result"].text == "valid") {
                    EXPECT_TRUE(ok) << t["comment"].text;
                    EXPECT_EQ(ToHex(out, w), t["shared"].text);
                    ++valid;
                } else {
                    EXPECT_FALSE(ok) << t["comment"].text;
                    ++refused;
                }
            }
        }
        // Both floors guard against a file that was loaded but yielded few or no cases.
        EXPECT_GT(valid, 100);
        EXPECT_GT(refused, 5);
    }
}

TEST(NistVectors, WycheproofEcdhP256) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    NistVectorsWycheproofEcdh(dir, 256);
}

TEST(NistWycheproofLong, EcdhP384) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    NistVectorsWycheproofEcdh(dir, 384);
}

TEST(NistVectors, CavpSigVer) {
    CTEST_REQUIRE_VECTORS(vectors);
    const auto& records = ctest::ReadRecords(vectors + "/asymmetric/ECDSA/FIPS_186-3/SigVer.rsp");
    int checked = 0, passes = 0;
    for (const auto& rec : records) {
        // Group headers here name a curve and a hash, so "P-256,SHA-256" splits into "P-256" and
        // "SHA-256". Groups without a comma and records without a message are passed over.
        const size_t comma = rec.group.find(',');
        if (comma == std::string::npos || !rec.Has("Msg")) continue;
        const std::string curve = rec.group.substr(0, comma), sha = rec.group.substr(comma + 1);
        const int bits = curve == "P-256" ? 256 : curve == "P-384" ? 384 : curve == "P-521" ? 521 : 0;
        // Curves outside the three, and hashes that NistVectorsHash cannot compute, are left out
        // before anything is counted.
        if (!bits || (sha != "SHA-256" && sha != "SHA-384" && sha != "SHA-512")) continue;
        SCOPED_TRACE(rec.group + " R=" + rec.at("R"));
        const size_t w = size_t(NistVectorsWidth(bits));
        Bytes pub = NistVectorsFit(NistVectorsHex(rec.at("Qx")), w);
        const Bytes qy = NistVectorsFit(NistVectorsHex(rec.at("Qy")), w);
        Bytes rs = NistVectorsFit(NistVectorsHex(rec.at("R")), w);
        const Bytes s = NistVectorsFit(NistVectorsHex(rec.at("S")), w);
        // Fit returns empty for a number too wide for the curve. Joining an empty half would shift
        // the other one, so the test stops here instead.
        ASSERT_FALSE(pub.empty() || qy.empty() || rs.empty() || s.empty());
        pub.insert(pub.end(), qy.begin(), qy.end());
        rs.insert(rs.end(), s.begin(), s.end());
        const Bytes hash = NistVectorsHash(sha, FromHex(rec.at("Msg")));
        // Only the first letter decides, P for a signature that must verify. The full text is used
        // just for the failure message.
        const bool want = rec.at("Result")[0] == 'P';
        EXPECT_EQ(NistVectorsVerify(bits, pub.data(), hash, rs.data()), want) << rec.at("Result");
        ++checked;
        passes += want;
    }
    // Three curves times three hashes make nine groups of 15 records, 135 in all. An exact count
    // shows if the filters above start to drop records.
    EXPECT_EQ(checked, 9 * 15);
    // Counts the records expected to verify, so the file must supply accepting cases and not just
    // refusals.
    EXPECT_GT(passes, 20);
}

TEST(NistVectors, CavpPublicKeyValidation) {
    CTEST_REQUIRE_VECTORS(vectors);
    const auto& records = ctest::ReadRecords(vectors + "/asymmetric/ECDSA/FIPS_186-3/PKV.rsp");
    int checked = 0;
    for (const auto& rec : records) {
        // In this file the group is the curve name alone, with no hash after it. Other curves give
        // 0 and are skipped.
        const int bits = rec.group == "P-256"   ? 256
                         : rec.group == "P-384" ? 384
                         : rec.group == "P-521" ? 521
                                                : 0;
        if (!bits || !rec.Has("Qx")) continue;
        SCOPED_TRACE(rec.group + " Qx=" + rec.at("Qx"));
        const size_t w = size_t(NistVectorsWidth(bits));
        Bytes pub = NistVectorsFit(NistVectorsHex(rec.at("Qx")), w);
        const Bytes qy = NistVectorsFit(NistVectorsHex(rec.at("Qy")), w);
        // Stays false when a coordinate is too wide, so such a record counts as refused and must
        // be marked as a failure in the file.
        bool ours = false;
        // A coordinate wider than the curve cannot be written in its fixed-width form at all.
        if (!pub.empty() && !qy.empty()) {
            pub.insert(pub.end(), qy.begin(), qy.end());
            // 17 words of 32 bits hold 544 bits, enough for a 521-bit coordinate, so one pair of
            // buffers serves all three curves. Only the verdict is compared; the decoded words are
            // not looked at.
            uint32_t x[17], y[17];
            ours = bits == 256   ? VP256::DecodePublicKey(pub.data(), x, y)
                   : bits == 384 ? VP384::DecodePublicKey(pub.data(), x, y)
                                 : VP521::DecodePublicKey(pub.data(), x, y);
        }
        EXPECT_EQ(ours, rec.at("Result")[0] == 'P') << rec.at("Result");
        ++checked;
    }
    // Three curves with 12 records each.
    EXPECT_EQ(checked, 3 * 12);
}

TEST(NistVectors, CavpKeyPairs) {
    CTEST_REQUIRE_VECTORS(vectors);
    const auto& records = ctest::ReadRecords(vectors + "/asymmetric/ECDSA/FIPS_186-3/KeyPair.rsp");
    int checked = 0;
    for (const auto& rec : records) {
        // Only P-256 and P-384 are checked here; P-521 groups fall through to 0 and are skipped.
        const int bits = rec.group == "P-256" ? 256 : rec.group == "P-384" ? 384 : 0;
        if (!bits || !rec.Has("d")) continue;
        const size_t w = size_t(NistVectorsWidth(bits));
        const Bytes d = NistVectorsFit(NistVectorsHex(rec.at("d")), w);
        // Both coordinates are brought to the curve's width before they become hex, so leading
        // zeros that the file omits or adds cannot cause a false mismatch.
        const std::string want = ToHex(NistVectorsFit(NistVectorsHex(rec.at("Qx")), w)) +
                                 ToHex(NistVectorsFit(NistVectorsHex(rec.at("Qy")), w));
        // Sized for P-384, two numbers of 48 bytes. P-256 uses the first 64 bytes, and the
        // comparison covers only 2 * w.
        uint8_t pub[96];
        ASSERT_TRUE(bits == 256 ? VP256::PublicKeyFromPrivate(d.data(), pub)
                                : VP384::PublicKeyFromPrivate(d.data(), pub));
        EXPECT_EQ(ToHex(pub, 2 * w), want) << rec.at("d");
        ++checked;
    }
    EXPECT_EQ(checked, 20);
}

// Deterministic signatures of an independent implementation (tests/fixtures/ecdsa, written by its
// make-fixture.mjs): ours must be the same bytes, and the public keys the same points.
TEST(NistVectors, IndependentDeterministicSignatures) {
    ctest::Json doc;
    // A fixture that cannot be loaded fails the test, whereas the Wycheproof files may be missing
    // and are then skipped.
    ASSERT_TRUE(ctest::LoadJson(vtest::FixturePath("ecdsa/ecdsa_deterministic.json"), doc));
    int checked = 0;
    for (const auto& curve : doc["curves"].items) {
        // Any curve name other than "P-256" is handled as P-384.
        const bool p256 = curve["curve"].text == "P-256";
        SCOPED_TRACE(curve["curve"].text);
        for (const auto& c : curve["cases"].items) {
            const Bytes d = FromHex(c["d"].text), hash = FromHex(c["hash"].text);
            uint8_t pub[96], sig[96];
            ASSERT_TRUE(p256 ? VP256::PublicKeyFromPrivate(d.data(), pub)
                             : VP384::PublicKeyFromPrivate(d.data(), pub));
            // EcdsaSign is given only the key and the hash, with no random source, which is what
            // allows a comparison byte for byte with another implementation. A randomised
            // signature would have to be checked by verifying it.
            ASSERT_TRUE(p256 ? VP256::EcdsaSign(d.data(), hash.data(), sig)
                             : VP384::EcdsaSign(d.data(), hash.data(), sig));
            const size_t w = p256 ? 32 : 48;
            EXPECT_EQ(ToHex(pub, 2 * w), c["pub"].text);
            EXPECT_EQ(ToHex(sig, 2 * w), c["sig"].text);
            ++checked;
        }
    }
    // The total over both curves, so a fixture that lost cases or was read under wrong names fails
    // here.
    EXPECT_EQ(checked, 24);
}

}  // namespace
