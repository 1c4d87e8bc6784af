// The certificate list, the PEM bundle reader, the process-wide store (pointed at test bundles
// through its seam) and the Linux system chain check.
#include "Net/Tls/VX509CertList.h"
#include "Net/Tls/VX509TrustStore.h"
#include "Net/Tls/X509ChainSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string TrustPem(const std::string& path) {
    vtest::Bytes b;
    EXPECT_TRUE(vtest::ReadFile(path, b)) << path;
    return std::string(b.begin(), b.end());
}

int32_t TrustParse(VX509CertList* list, const std::string& text) {
    int32_t added = -1;
    EXPECT_TRUE(VX509ParsePemBundle(list, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()),
                                    &added));
    return added;
}

// Restores the fixed paths when a test ends, so later tests see the real store.
struct TrustStorePaths {
    explicit TrustStorePaths(const std::vector<std::string>& paths) : owned(paths) {
        for (const std::string& p : owned) pointers.push_back(p.c_str());
        VX509TrustStore::SetPathsForTesting(pointers.data(), int32_t(pointers.size()));
    }
    ~TrustStorePaths() { VX509TrustStore::SetPathsForTesting(nullptr, 0); }
    std::vector<std::string> owned;
    std::vector<const char*> pointers;
};

int32_t TrustSystemCheck(const x509test::ChainCase& c, int32_t count, const char* host) {
    std::vector<const uint8_t*> p;
    std::vector<int32_t> n;
    for (int32_t i = 0; i < count; ++i) {
        p.push_back(c.certs[size_t(i)].data());
        n.push_back(int32_t(c.certs[size_t(i)].size()));
    }
    return VVerifyCertChainWithSystem(p.data(), n.data(), count, host);
}

}  // namespace

TEST(X509CertList, GrowsByDoublingUpTo1024) {
    VX509CertList list;
    VX509Certificate record{};
    record.keyType = kVX509KeyP256;
    ASSERT_TRUE(list.Add(record));
    EXPECT_EQ(list.Capacity(), 16);
    ASSERT_TRUE(list.Reserve(17));
    EXPECT_EQ(list.Capacity(), 32);
    ASSERT_TRUE(list.Reserve(100));  // doubling would not reach it: exactly what was asked
    EXPECT_EQ(list.Capacity(), 100);
    ASSERT_TRUE(list.Reserve(600));
    EXPECT_EQ(list.Capacity(), 600);
    ASSERT_TRUE(list.Reserve(601));  // doubled to 1200, held to 1024
    EXPECT_EQ(list.Capacity(), 1024);
    EXPECT_FALSE(list.Reserve(1025));
    EXPECT_EQ(list.Capacity(), 1024);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0].keyType, kVX509KeyP256);
}

TEST(X509CertList, BundleSkipsDamagedBlocksAndStopsAtAnUnclosedOne) {
    CHAIN_REQUIRE_CASES(cases, dir);
    const std::string a = TrustPem(dir + "/direct/root.pem");
    const std::string b = TrustPem(dir + "/alg-p384-sha384/root.pem");
    std::string damaged = a;
    damaged[40] = '*';
    // A block whose DER is longer than 4096 bytes: valid Base64 of 4100 bytes.
    std::string big = "-----BEGIN CERTIFICATE-----\n";
    for (int i = 0; i < 4100 / 3 + 1; ++i) big += "MIIB";
    big += "\n-----END CERTIFICATE-----\n";
    const std::string other = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
    const std::string notCert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";

    VX509CertList list;
    EXPECT_EQ(TrustParse(&list, "comment\n" + a + damaged + big + other + notCert + b), 2);
    ASSERT_EQ(list.Count(), 2);
    VX509Certificate first{};
    ASSERT_TRUE(VX509Certificate::Parse(x509test::FindChainCase(cases, "direct")->root.data(),
                                        int32_t(x509test::FindChainCase(cases, "direct")->root.size()),
                                        &first));
    EXPECT_EQ(std::memcmp(list[0].subjectHash, first.subjectHash, 32), 0);
    EXPECT_EQ(list[1].keyType, kVX509KeyP384);

    // A BEGIN line with no END after it ends the bundle; what came before stays.
    VX509CertList tail;
    EXPECT_EQ(TrustParse(&tail, a + "-----BEGIN CERTIFICATE-----\nMIIB"), 1);
    EXPECT_EQ(TrustParse(&tail, ""), 0);
    EXPECT_TRUE(VX509ParsePemBundle(&tail, nullptr, 100, nullptr));

    // 1500 certificates: the first 1024 in file order are kept.
    std::string many;
    for (int i = 0; i < 1500; ++i) many += i < 1024 ? a : b;
    VX509CertList full;
    EXPECT_EQ(TrustParse(&full, many), 1024);
    EXPECT_EQ(full.Count(), 1024);
    EXPECT_EQ(full[1023].keyType, first.keyType);
    EXPECT_EQ(std::memcmp(full[1023].subjectHash, first.subjectHash, 32), 0);
}

// The system's bundle: as many anchors as OpenSSL's PEM reader makes certificates of it.
TEST(X509CertList, SystemBundleMatchesOpenSslCount) {
    const std::string path = "/etc/ssl/certs/ca-certificates.crt";
    vtest::Bytes bytes;
    if (!vtest::ReadFile(path, bytes)) GTEST_SKIP() << "no system CA bundle at " << path;
    BIO* bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
    ASSERT_NE(bio, nullptr);
    int32_t theirs = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++theirs;
        X509_free(x);
    }
    BIO_free(bio);
    VX509CertList list;
    EXPECT_EQ(TrustParse(&list, std::string(bytes.begin(), bytes.end())), theirs);
    EXPECT_GT(theirs, 0);
}

TEST(X509TrustStore, LoadsTheFirstBundleWithACertificateOnce) {
    CHAIN_REQUIRE_CASES(cases, dir);
    vtest::TempDir temp;
    ASSERT_TRUE(vtest::WriteFile(temp.File("junk.pem"),
                                 "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n"));
    ASSERT_TRUE(vtest::WriteFile(temp.File("roots.pem"), TrustPem(dir + "/direct/root.pem") +
                                                             TrustPem(dir + "/alg-p384-sha384/root.pem")));
    ASSERT_TRUE(vtest::WriteFile(temp.File("later.pem"), TrustPem(dir + "/alg-p521-sha512/root.pem")));
    TrustStorePaths paths(
        {temp.File("missing.pem"), temp.File("junk.pem"), temp.File("roots.pem"), temp.File("later.pem")});
    const VX509CertList* seen[2] = {};
    std::thread t1([&] { seen[0] = VX509TrustStore::Instance(); });
    std::thread t2([&] { seen[1] = VX509TrustStore::Instance(); });
    t1.join();
    t2.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->Count(), 2);
    // Read once: a changed file is not read again.
    ASSERT_TRUE(vtest::WriteFile(temp.File("roots.pem"), ""));
    EXPECT_EQ(VX509TrustStore::Instance(), seen[0]);
    EXPECT_EQ(VX509TrustStore::Instance()->Count(), 2);
}

TEST(X509TrustStore, VerifyTriesEveryMatchingAnchor) {
    CHAIN_REQUIRE_CASES(cases, dir);
    const x509test::ChainCase* c = x509test::FindChainCase(cases, "alg-p256-sha256");
    ASSERT_NE(c, nullptr);
    // Anchors with the same subject but other keys come first; the right one is last.
    VX509CertList list;
    for (const char* name : {"alg-p384-sha256", "alg-rsa2048-sha256", "direct"})
        EXPECT_EQ(TrustParse(&list, TrustPem(dir + "/" + name + "/root.pem")), 1);
    std::vector<const uint8_t*> p = {c->certs[0].data(), c->certs[1].data()};
    std::vector<int32_t> n = {int32_t(c->certs[0].size()), int32_t(c->certs[1].size())};
    const uint8_t* host = reinterpret_cast<const uint8_t*>(c->host.data());
    const uint8_t* now = reinterpret_cast<const uint8_t*>(c->time.data());
    EXPECT_FALSE(VX509TrustStore::Verify(&list, p.data(), n.data(), 2, host, int32_t(c->host.size()), now));
    EXPECT_EQ(TrustParse(&list, TrustPem(dir + "/alg-p256-sha256/root.pem")), 1);
    EXPECT_TRUE(VX509TrustStore::Verify(&list, p.data(), n.data(), 2, host, int32_t(c->host.size()), now));
    EXPECT_FALSE(VX509TrustStore::Verify(&list, p.data(), n.data(), 2, host, 0, now));
    EXPECT_FALSE(VX509TrustStore::Verify(&list, p.data(), n.data(), 2, nullptr, 3, now));
    EXPECT_FALSE(
        VX509TrustStore::Verify(&list, p.data(), n.data(), 2, host, int32_t(c->host.size()), nullptr));
    EXPECT_FALSE(VX509TrustStore::Verify(nullptr, p.data(), n.data(), 2, host, int32_t(c->host.size()), now));
}

TEST(X509TrustStore, SystemCheckOnLinux) {
    CHAIN_REQUIRE_CASES(cases, dir);
    const x509test::ChainCase* cross = x509test::FindChainCase(cases, "cross-signed-expired");
    const x509test::ChainCase* stranger = x509test::FindChainCase(cases, "other-root");
    ASSERT_TRUE(cross && stranger);
    vtest::TempDir temp;
    ASSERT_TRUE(vtest::WriteFile(temp.File("roots.pem"), TrustPem(dir + "/cross-signed-expired/root.pem")));
    {
        TrustStorePaths paths({temp.File("roots.pem")});
        // The expired cross-signed root sent after the chain is dropped by the prefix rule.
        EXPECT_EQ(TrustSystemCheck(*cross, 3, "www.example.com"), 1);
        EXPECT_EQ(TrustSystemCheck(*cross, 2, "www.example.com"), 1);
        EXPECT_EQ(TrustSystemCheck(*cross, 3, "other.example.com"), 0);
        EXPECT_EQ(TrustSystemCheck(*stranger, 2, "www.example.com"), 0);
        EXPECT_EQ(TrustSystemCheck(*cross, 3, ""), 0);
        EXPECT_EQ(TrustSystemCheck(*cross, 3, std::string(300, 'a').c_str()), 0);
        EXPECT_EQ(TrustSystemCheck(*cross, 3, "www.\xC0\xAF.com"), 0);
        EXPECT_EQ(TrustSystemCheck(*cross, 0, "www.example.com"), 0);
    }
    {
        TrustStorePaths none({temp.File("missing.pem")});
        EXPECT_EQ(TrustSystemCheck(*cross, 3, "www.example.com"), -1);
        // Files that appear later are never read.
        ASSERT_TRUE(
            vtest::WriteFile(temp.File("missing.pem"), TrustPem(dir + "/cross-signed-expired/root.pem")));
        EXPECT_EQ(TrustSystemCheck(*cross, 3, "www.example.com"), -1);
    }
}

// The real lookup of the fixed paths, in a child with its own mount namespace where a test bundle
// is bound over the first path. The child is this executable running this test with
// VELMOR_TRUST_CHILD naming the folder of the generated chains.
TEST(X509TrustStore, RealPathsInMountNamespace) {
    if (const char* childDir = std::getenv("VELMOR_TRUST_CHILD")) {
        std::printf("trust child ran\n");
        std::string dir = childDir;
        std::vector<x509test::ChainCase> cases;
        for (const char* name : {"cross-signed-expired", "other-root"}) {
            x509test::ChainCase c;
            vtest::Bytes der;
            ASSERT_TRUE(vtest::ReadFile(dir + "/" + name + "/leaf.der", der));
            c.certs.push_back(der);
            for (int i = 1; vtest::ReadFile(dir + "/" + name + "/inter-" + std::to_string(i) + ".der", der);
                 ++i)
                c.certs.push_back(der);
            cases.push_back(c);
        }
        EXPECT_EQ(TrustSystemCheck(cases[0], int32_t(cases[0].certs.size()), "www.example.com"), 1);
        EXPECT_EQ(TrustSystemCheck(cases[1], int32_t(cases[1].certs.size()), "www.example.com"), 0);
        return;
    }
    CHAIN_REQUIRE_CASES(cases, dir);
    VTEST_REQUIRE_TOOL("unshare");
    const std::string bundle = dir + "/cross-signed-expired/root.pem";
    const std::string script = "mount --bind '" + bundle + "' /etc/ssl/certs/ca-certificates.crt && " +
                               "VELMOR_TRUST_CHILD='" + dir + "' exec /proc/" + std::to_string(getpid()) +
                               "/exe --gtest_filter=X509TrustStore.RealPathsInMountNamespace";
    const vtest::ToolResult r = vtest::RunTool({"unshare", "-m", "sh", "-c", script});
    const std::string out = vtest::OutText(r);
    if (out.find("trust child ran") == std::string::npos)
        GTEST_SKIP() << "a private mount namespace with a bind mount was refused: " << r.err;
    EXPECT_EQ(r.exitCode, 0) << out;
}
