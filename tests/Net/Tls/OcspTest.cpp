/*
 * Checks the OCSP response verifier and two of its helpers against responses from a Python
 * generator, from `openssl ocsp` and from vector files. OcspMade runs the generator on its first
 * call and keeps the cases in a static that the tests share; the openssl test also works with the
 * files it leaves in the temporary directory. OcspJudge turns a response, leaf, issuer and time
 * into a verdict, which the tests compare with the manifest, with openssl or with fixed values.
 * The time is passed in as text and not read from the clock, so one response can be judged before,
 * inside and after its window. Tests that need generated cases skip when there are none.
 */
#include "Crypto/CryptoTestUtil.h"
#include "Crypto/VSha256.h"
#include "Net/Tls/VOcsp.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using OcspBytes = std::vector<uint8_t>;

// One generated response with the verdict we expect (tests/fixtures/x509/make_ocsp.py).
struct OcspCase {
    // The time is the moment at which the response is to be judged, in the text form that
    // OcspTimeText writes.
    std::string name, time;
    OcspBytes response, issuer, leaf;
    // A status of 0 means good, 1 revoked and 2 unknown; -1 means that the response gave no usable
    // status.
    int ok = 0, status = -1, reason = 0;
};

// The directory lives as long as the cases, so files the generator wrote there can still be read
// by later tests.
struct OcspFixtures {
    vtest::TempDir dir;
    std::vector<OcspCase> cases;
};

// Runs the generator once per process; no cases when python3-cryptography is missing.
const OcspFixtures& OcspMade() {
    static OcspFixtures f;
    static bool made = false;
    if (made) return f;
    // Set before the generator runs, so a failed run is not repeated: later callers get the empty
    // list and skip.
    made = true;
    const vtest::ToolResult r =
        vtest::RunTool({"/usr/bin/python3", vtest::FixturePath("x509/make_ocsp.py"), f.dir.Path()});
    if (r.exitCode != 0) return f;
    std::ifstream manifest(f.dir.File("manifest.txt"));
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream in(line);
        OcspCase c;
        std::string response, issuer, leaf;
        // Fields are split at whitespace, so no name or path in the manifest can contain a space.
        // A line with fewer than eight fields, or with text where a number belongs, is dropped.
        if (!(in >> c.name >> response >> issuer >> leaf >> c.time >> c.ok >> c.status >> c.reason)) continue;
        // Paths in the manifest are relative to the temporary directory. A case enters the list
        // only when all three of its files could be read.
        if (vtest::ReadFile(f.dir.File(response), c.response) &&
            vtest::ReadFile(f.dir.File(issuer), c.issuer) && vtest::ReadFile(f.dir.File(leaf), c.leaf))
            f.cases.push_back(c);
    }
    return f;
}

// The reasons these tests pin down are 0 for an accepted response, 1 for a structure that cannot
// be used, 3 for a CertID naming another issuer, 4 for a time outside the window and 5 for a
// responder certificate that is not carried.
struct OcspVerdict {
    bool ok;
    int32_t status, reason;
};

OcspVerdict OcspJudge(const OcspBytes& response, const OcspBytes& leaf, const OcspBytes& issuer,
                      const std::string& time) {
    // 9 is a value no test expects, so an output the verifier failed to set shows up as a
    // mismatch.
    OcspVerdict v{false, 9, 9};
    // The time goes in as a bare pointer with no length, so the string must hold the complete
    // timestamp.
    v.ok = VOcspVerifyResponse(response.data(), int32_t(response.size()), leaf.data(), int32_t(leaf.size()),
                               issuer.data(), int32_t(issuer.size()),
                               reinterpret_cast<const uint8_t*>(time.data()), &v.status, &v.reason);
    return v;
}

// The result points into the given vector and is valid while that is unchanged. A missing name
// records a failure and returns null, so callers must check before using it.
const OcspCase* OcspFind(const std::vector<OcspCase>& cases, const std::string& name) {
    for (const OcspCase& c : cases)
        if (c.name == name) return &c;
    ADD_FAILURE() << "no generated response " << name;
    return nullptr;
}

// Formats in UTC as year to second without separators: 86400 becomes "19700102000000". These 14
// digits and the terminator fit the 16-byte buffer.
std::string OcspTimeText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    return text;
}

// Declares f in the calling test. It has to be used directly in a function returning void, because
// GTEST_SKIP returns from there.
#define OCSP_REQUIRE_CASES(f)                                                                                \
    const OcspFixtures& f = OcspMade();                                                                      \
    if (f.cases.empty()) GTEST_SKIP() << "python3-cryptography could not make the OCSP responses; skipping"

// Every generated case: statuses, CertID hashes, several SingleResponses, extensions, the window
// bounds, delegated responders good and bad, signer key kinds, the stranger passed as issuer,
// and the outer framing.
TEST(Ocsp, GeneratedResponses) {
    OCSP_REQUIRE_CASES(f);
    for (const OcspCase& c : f.cases) {
        const OcspVerdict v = OcspJudge(c.response, c.leaf, c.issuer, c.time);
        EXPECT_EQ(v.ok, c.ok != 0) << c.name;
        EXPECT_EQ(v.status, c.status) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
    }
}

// The issuer passed in must be the leaf's real issuer: a stranger's self-made response is refused
// though it names the leaf's serial under the stranger's own name and key, while the real
// issuer's response verifies. A null reason pointer is allowed.
TEST(Ocsp, IssuerMustHaveIssuedTheLeaf) {
    OCSP_REQUIRE_CASES(f);
    const OcspCase* stranger = OcspFind(f.cases, "stranger-as-issuer");
    const OcspCase* real = OcspFind(f.cases, "issuer-revoked");
    if (!stranger || !real) return;
    // Starts at a value that is not a status, so the check for -1 proves that a refusal writes the
    // output.
    int32_t status = 7;
    EXPECT_FALSE(VOcspVerifyResponse(
        stranger->response.data(), int32_t(stranger->response.size()), stranger->leaf.data(),
        int32_t(stranger->leaf.size()), stranger->issuer.data(), int32_t(stranger->issuer.size()),
        reinterpret_cast<const uint8_t*>(stranger->time.data()), &status, nullptr));
    EXPECT_EQ(status, -1);
    // The real issuer cannot vouch through the stranger's response either: its CertID names another issuer.
    EXPECT_EQ(OcspJudge(stranger->response, stranger->leaf, real->issuer, stranger->time).reason, 3);
    const OcspVerdict v = OcspJudge(real->response, real->leaf, real->issuer, real->time);
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.status, 1);
}

TEST(Ocsp, BadArgumentsAndTruncation) {
    OCSP_REQUIRE_CASES(f);
    const OcspCase* c = OcspFind(f.cases, "delegate");
    if (!c) return;
    const std::string& t = c->time;
    const uint8_t* now = reinterpret_cast<const uint8_t*>(t.data());
    const int32_t rn = int32_t(c->response.size()), ln = int32_t(c->leaf.size()),
                  in = int32_t(c->issuer.size());
    // Both start at 7, so the values checked after the first refusal must have been written by
    // that call.
    int32_t status = 7, reason = 7;
    EXPECT_FALSE(VOcspVerifyResponse(c->response.data(), 7, c->leaf.data(), ln, c->issuer.data(), in, now,
                                     &status, &reason));
    EXPECT_EQ(status, -1);
    EXPECT_EQ(reason, 1);
    // From here each call spoils a single argument and keeps the others good: a null leaf with its
    // real length, an issuer length of 0, a null time and a null status. Unlike the reason
    // pointer, the status pointer is required.
    EXPECT_FALSE(VOcspVerifyResponse(c->response.data(), rn, nullptr, ln, c->issuer.data(), in, now, &status,
                                     &reason));
    EXPECT_FALSE(VOcspVerifyResponse(c->response.data(), rn, c->leaf.data(), ln, c->issuer.data(), 0, now,
                                     &status, &reason));
    EXPECT_FALSE(VOcspVerifyResponse(c->response.data(), rn, c->leaf.data(), ln, c->issuer.data(), in,
                                     nullptr, &status, &reason));
    EXPECT_FALSE(VOcspVerifyResponse(c->response.data(), rn, c->leaf.data(), ln, c->issuer.data(), in, now,
                                     nullptr, &reason));
    // Each prefix is refused, each in a buffer of exactly its size so that a read past it shows.
    for (size_t n = 1; n < c->response.size(); ++n) {
        // The vector is built anew for each length instead of passing a shorter size over the full
        // response, where a read past the end would land on valid bytes.
        const OcspBytes cut(c->response.begin(), c->response.begin() + long(n));
        EXPECT_FALSE(OcspJudge(cut, c->leaf, c->issuer, t).ok) << n;
    }
}

TEST(Ocsp, HashForCertId) {
    // Both arrays hold an identifier's content bytes, without the tag and length in front.
    const uint8_t sha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
    const uint8_t sha2[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    struct Case {
        uint8_t last;  // of a 9-byte identifier
        int32_t length;
        const char* emptyDigestStart;
    };
    // The last byte chooses the hash: 1, 2 and 3 give digests of 32, 48 and 64 bytes, while 4 is
    // not supported and returns 0. The hex text is the start of each hash over empty input.
    const Case cases[] = {
        {0x01, 32, "e3b0c442"}, {0x02, 48, "38b060a7"}, {0x03, 64, "cf83e135"}, {0x04, 0, ""}};
    uint8_t out[kVOcspMaxDigest];
    // Gives a pointer that is not null for an empty input, since a null pointer is refused even
    // with length 0.
    const uint8_t empty = 0;
    for (const Case& c : cases) {
        uint8_t oid[9];
        std::memcpy(oid, sha2, 9);
        oid[8] = c.last;
        ASSERT_EQ(VOcspHashForCertId(oid, 9, &empty, 0, out), c.length) << int(c.last);
        if (c.length) {
            EXPECT_EQ(ctest::ToHex(out, 4), c.emptyDigestStart) << int(c.last);
        }
    }
    ASSERT_EQ(VOcspHashForCertId(sha1, 5, &empty, 0, out), 20);
    EXPECT_EQ(ctest::ToHex(out, 4), "da39a3ee");
    // The first four of the five bytes must not match, so the identifier is compared at its full
    // length. The calls after it spoil the data pointer, the data length and the output in turn.
    EXPECT_EQ(VOcspHashForCertId(sha1, 4, &empty, 0, out), 0);
    EXPECT_EQ(VOcspHashForCertId(sha1, 5, nullptr, 0, out), 0);
    EXPECT_EQ(VOcspHashForCertId(sha1, 5, &empty, -1, out), 0);
    EXPECT_EQ(VOcspHashForCertId(sha1, 5, &empty, 0, nullptr), 0);
}

// Cuts the key hash out of a generated response and wraps it again in good and bad encodings, so
// VOcspResponderMatches is tested without a whole response around it.
TEST(Ocsp, ResponderIdByKey) {
    OCSP_REQUIRE_CASES(f);
    const OcspCase* c = OcspFind(f.cases, "by-key");
    if (!c) return;
    // The generated response's ResponderID: [2] holding OCTET STRING of the SHA-1 key hash.
    const OcspBytes& r = c->response;
    const uint8_t* at = nullptr;
    // The length 0x16 is 22: a 2-byte OCTET STRING header and the 20 hash bytes. Adding 4 steps
    // over both headers to the hash. The search stops at the first match.
    for (size_t i = 0; i + 2 < r.size() && !at; ++i)
        if (r[i] == 0xA2 && r[i + 1] == 0x16 && r[i + 2] == 0x04) at = r.data() + i + 4;
    ASSERT_NE(at, nullptr);
    OcspBytes hash(at, at + 20);
    const auto matches = [&](const OcspBytes& content) {
        return VOcspResponderMatches(0xA2, content.data(), int32_t(content.size()), c->issuer.data(),
                                     int32_t(c->issuer.size()));
    };
    // 0x81 0x14 is the long form of length 20 and is accepted like the short one. The 19-byte and
    // 21-byte strings are consistent in themselves, so they fail for the size of the hash alone.
    OcspBytes plain = {0x04, 0x14}, longForm = {0x04, 0x81, 0x14}, short19 = {0x04, 0x13},
              long21 = {0x04, 0x15};
    plain.insert(plain.end(), hash.begin(), hash.end());
    longForm.insert(longForm.end(), hash.begin(), hash.end());
    short19.insert(short19.end(), hash.begin(), hash.begin() + 19);
    long21.insert(long21.end(), hash.begin(), hash.end());
    long21.push_back(0);
    EXPECT_TRUE(matches(plain));
    EXPECT_TRUE(matches(longForm));
    EXPECT_FALSE(matches(short19));
    EXPECT_FALSE(matches(long21));
    // The content is the one accepted above, so the different tag must be what causes the refusal.
    EXPECT_FALSE(VOcspResponderMatches(0xA3, plain.data(), int32_t(plain.size()), c->issuer.data(),
                                       int32_t(c->issuer.size())));
    // Index 2 is the first hash byte after the tag and length; flipping one bit of it must break
    // the match.
    plain[2] ^= 1;
    EXPECT_FALSE(matches(plain));
}

// The response files of python3-cryptography-vectors: their structure gives the verdict; the
// others lack their issuers and must fail cleanly. The two 5-byte responses are refused for their
// length before their responseStatus is read.
TEST(Ocsp, CryptographyVectors) {
    CTEST_REQUIRE_VECTORS(vectors);
    OCSP_REQUIRE_CASES(f);
    // Lends its leaf, issuer and time to all vector files. They belong to other certificates, so
    // none of the responses may verify.
    const OcspCase* c = OcspFind(f.cases, "issuer-good");
    if (!c) return;
    const std::string dir = vectors + "/x509/ocsp/";
    // Only these files have a known reason. For the others the loop checks the refusal and the
    // status of -1.
    const std::map<std::string, int> reasons = {{"resp-unauthorized.der", 1},
                                                {"resp-response-type-unknown-oid.der", 1},
                                                {"resp-successful-no-response-bytes.der", 1}};
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int seen = 0;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Takes names that start with "resp" or contain "-resp.der", and passes over the other
        // directory entries.
        if (name.rfind("resp", 0) != 0 && name.find("-resp.der") == std::string::npos) continue;
        OcspBytes response;
        ASSERT_TRUE(vtest::ReadFile(dir + name, response)) << name;
        ++seen;
        const OcspVerdict v = OcspJudge(response, c->leaf, c->issuer, c->time);
        EXPECT_FALSE(v.ok) << name;
        EXPECT_EQ(v.status, -1) << name;
        const auto it = reasons.find(name);
        if (it != reasons.end()) {
            EXPECT_EQ(v.reason, it->second) << name;
        }
    }
    closedir(d);
    // Keeps the test from passing when the directory holds no matching files.
    EXPECT_GE(seen, 3);
}

// `openssl ocsp` as responder over an index file, for requests with SHA-1 and SHA-256 CertIDs,
// signed by the issuer and by a delegated responder: our verdict and openssl's at the present
// time, and ours outside the window.
struct OcspOpensslResponse {
    // The label reads hash/leaf/signer, such as "sha1/good/issuer", and names the combination in
    // failure messages.
    std::string label, leaf;
    OcspBytes response;
    bool opensslOk = false;
    // Index into the status words good, revoked and unknown, the same numbering as our verdict; -1
    // when openssl printed none of them for the leaf.
    int opensslStatus = -1;
    bool carriesResponder = true;
    bool hasNextUpdate = true;
};

// Builds the responses on the first call and returns the same list afterwards, whatever dir is
// then. The directory name must end in a slash. A failing tool ends the work early with a partial
// list, which the caller detects by its size.
const std::vector<OcspOpensslResponse>& OcspOpensslMade(const std::string& dir) {
    static std::vector<OcspOpensslResponse> made;
    static bool done = false;
    if (done) return made;
    done = true;
    struct Signer {
        const char* label;
        std::vector<std::string> args;
        bool carries;
    };
    const std::string ca = dir + "ca.pem", responder = dir + "responder.pem";
    // Leaving out -ndays gives a response without nextUpdate. -resp_key_id names the responder by
    // key hash instead of by name, and -resp_no_certs leaves its certificate out of the response.
    const std::vector<Signer> signers = {
        {"issuer", {"-rsigner", ca, "-rkey", dir + "ca-key.pem", "-ndays", "1"}, true},
        {"issuer-no-next", {"-rsigner", ca, "-rkey", dir + "ca-key.pem"}, true},
        {"delegate", {"-rsigner", responder, "-rkey", dir + "responder-key.pem", "-ndays", "1"}, true},
        {"delegate-key-id",
         {"-rsigner", responder, "-rkey", dir + "responder-key.pem", "-ndays", "1", "-resp_key_id"},
         true},
        {"delegate-no-certs",
         {"-rsigner", responder, "-rkey", dir + "responder-key.pem", "-ndays", "1", "-resp_no_certs"},
         false},
    };
    const char* statuses[] = {"good", "revoked", "unknown"};
    for (const char* hash : {"-sha1", "-sha256"}) {
        for (const char* leaf : {"good", "revoked", "unknown"}) {
            const std::string leafPem = dir + leaf + ".pem", req = dir + "req.der";
            // One request serves all five signers. Its file is overwritten for the next hash and
            // leaf, so the responses have to be made inside this loop.
            if (vtest::RunTool(
                    {"openssl", "ocsp", hash, "-issuer", ca, "-cert", leafPem, "-no_nonce", "-reqout", req})
                    .exitCode != 0)
                return made;
            for (const Signer& s : signers) {
                const std::string resp = dir + "resp.der";
                std::vector<std::string> argv = {"openssl", "ocsp",   "-index", dir + "index.txt", "-CA",
                                                 ca,        "-reqin", req,      "-respout",        resp};
                argv.insert(argv.end(), s.args.begin(), s.args.end());
                OcspOpensslResponse r;
                r.label = std::string(hash + 1) + "/" + leaf + "/" + s.label;
                r.leaf = leaf;
                r.carriesResponder = s.carries;
                r.hasNextUpdate = std::string(s.label) != "issuer-no-next";
                if (vtest::RunTool(argv).exitCode != 0 || !vtest::ReadFile(resp, r.response)) return made;
                // -verify_other hands openssl the responder certificate, so it can verify even the
                // response that does not carry it.
                const vtest::ToolResult v =
                    vtest::RunTool({"openssl", "ocsp", hash, "-respin", resp, "-issuer", ca, "-CAfile", ca,
                                    "-verify_other", responder, "-cert", leafPem});
                const std::string out = vtest::OutText(v);
                // openssl prints the verification result on stderr, while the status line for the
                // leaf comes on stdout.
                r.opensslOk = v.exitCode == 0 && v.err.find("Response verify OK") != std::string::npos;
                for (int i = 0; i < 3; ++i)
                    if (out.find(leafPem + ": " + statuses[i]) != std::string::npos) r.opensslStatus = i;
                made.push_back(r);
            }
        }
    }
    return made;
}

TEST(Ocsp, OpensslResponder) {
    OCSP_REQUIRE_CASES(f);
    if (!vtest::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed; skipping";
    const std::string dir = f.dir.File("openssl") + "/";
    const std::vector<OcspOpensslResponse>& made = OcspOpensslMade(dir);
    // 2 hashes * 3 leaves * 5 signers = 30; fewer means that a tool call failed on the way.
    ASSERT_EQ(made.size(), 30u);
    OcspBytes issuer;
    ASSERT_TRUE(vtest::ReadFile(dir + "ca.der", issuer));
    // Read after the responses were made, so their thisUpdate does not lie in the future.
    const std::time_t now = std::time(nullptr);
    for (const OcspOpensslResponse& r : made) {
        OcspBytes leaf;
        ASSERT_TRUE(vtest::ReadFile(dir + r.leaf + ".der", leaf));
        ASSERT_TRUE(r.opensslOk) << r.label;
        const OcspVerdict v = OcspJudge(r.response, leaf, issuer, OcspTimeText(now));
        if (r.carriesResponder) {
            EXPECT_TRUE(v.ok) << r.label;
            EXPECT_EQ(v.status, r.opensslStatus) << r.label;
        } else {
            // openssl is handed the responder on its command line; we only trust what is carried.
            EXPECT_FALSE(v.ok) << r.label;
            EXPECT_EQ(v.reason, 5) << r.label;
        }
        // A day earlier is before thisUpdate. Reason 4 is expected even for the response without
        // its responder certificate, so the window is decided before the responder.
        EXPECT_EQ(OcspJudge(r.response, leaf, issuer, OcspTimeText(now - 86400)).reason, 4) << r.label;
        // Three days later is past the one-day nextUpdate. A response without nextUpdate has no
        // upper bound here and is still accepted, with reason 0.
        const OcspVerdict later = OcspJudge(r.response, leaf, issuer, OcspTimeText(now + 3 * 86400));
        EXPECT_EQ(later.reason, r.hasNextUpdate ? 4 : 0) << r.label;
    }
}

}  // namespace
