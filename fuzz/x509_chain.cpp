// A server's chain from the network against a fixed anchor and time: the chain walkers, the leaf
// and CA rules, name constraints, the store's verification and the signature checks over
// arbitrary certificates. The input is a run of certificates, each behind a 2-byte big-endian
// length, leaf first; each is copied to a buffer of exactly its size so that AddressSanitizer
// sees any read past it. Seeds: fuzz/make_x509_chain_seeds.py.
#include "Crypto/VSha256.h"
#include "Net/Tls/VX509CertList.h"
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/VX509Chain.h"
#include "Net/Tls/VX509Rules.h"
#include "Net/Tls/VX509TrustStore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int32_t kChainFuzzMax = 6;

// The anchor: a P-256 key and the subject CN=Fuzz Root (see the seed script).
constexpr uint8_t kChainFuzzRootKey[64] = {
    0x87, 0xc4, 0x46, 0xb0, 0x56, 0xce, 0x8e, 0xea, 0xb9, 0xc3, 0x3a, 0xc8, 0x4e, 0x86, 0x83, 0x0f,
    0x02, 0x0c, 0x8d, 0xd3, 0x41, 0x8b, 0x4a, 0xdd, 0x81, 0x79, 0xad, 0xfb, 0x93, 0x99, 0x08, 0xf4,
    0xc6, 0x26, 0x1f, 0xe3, 0x17, 0x09, 0xa9, 0x13, 0x33, 0x38, 0xef, 0x71, 0x00, 0x2d, 0x79, 0x24,
    0xd1, 0x0e, 0xbc, 0x71, 0xd6, 0xa1, 0x57, 0x14, 0x69, 0xda, 0x3c, 0x1a, 0xcd, 0xeb, 0x7a, 0x89};
constexpr uint8_t kChainFuzzRootSubject[] = {0x30, 0x14, 0x31, 0x12, 0x30, 0x10, 0x06, 0x03,
                                             0x55, 0x04, 0x03, 0x0c, 0x09, 0x46, 0x75, 0x7a,
                                             0x7a, 0x20, 0x52, 0x6f, 0x6f, 0x74};

const VX509CertList& ChainFuzzStore(VX509Certificate* anchor) {
    static VX509CertList store;
    static VX509Certificate root{};
    static bool made = false;
    if (!made) {
        made = true;
        root.keyType = kVX509KeyP256;
        std::memcpy(root.p256Key, kChainFuzzRootKey, 64);
        root.hasSubjectHash = 1;
        VSha256::Digest(kChainFuzzRootSubject, int32_t(sizeof kChainFuzzRootSubject), root.subjectHash);
        if (!store.Add(root)) std::abort();
    }
    *anchor = root;
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size > (1u << 16)) return 0;
    VX509Certificate anchor;
    const VX509CertList& store = ChainFuzzStore(&anchor);
    std::unique_ptr<uint8_t[]> copies[kChainFuzzMax];
    const uint8_t* certs[kChainFuzzMax];
    int32_t lengths[kChainFuzzMax];
    int32_t count = 0;
    for (size_t at = 0; count < kChainFuzzMax && at + 2 <= size;) {
        const size_t n = size_t(input[at]) << 8 | input[at + 1];
        at += 2;
        if (n == 0 || n > size - at) break;
        copies[count].reset(new uint8_t[n]);
        std::memcpy(copies[count].get(), input + at, n);
        certs[count] = copies[count].get();
        lengths[count] = int32_t(n);
        ++count;
        at += n;
    }
    if (count == 0) return 0;
    const uint8_t* host = reinterpret_cast<const uint8_t*>("www.example.com");
    const uint8_t* now = reinterpret_cast<const uint8_t*>("20250601120000");

    const bool chain = VX509VerifyChain(certs, lengths, count, &anchor, host, 15, now);
    // The store's shortcut must agree with the plain walk over its one anchor.
    if (VX509TrustStore::Verify(&store, certs, lengths, count, host, 15, now) != chain) std::abort();
    (void)VX509VerifyChainEd25519(certs, lengths, count, kChainFuzzRootKey, host, 15, now);
    for (int32_t i = 0; i < count; ++i) {
        (void)VX509CheckLeafRules(certs[i], lengths[i], count);
        (void)VX509CheckCaRules(certs[i], lengths[i], i, 1);
        (void)VX509CheckNameConstraints(certs[i], lengths[i], certs[0], lengths[0]);
        VX509Certificate record{};
        if (VX509Certificate::Parse(certs[i], lengths[i], &record)) {
            (void)VX509VerifyCertSignature(certs[0], lengths[0], &record);
            (void)VX509VerifyEcdsaDigest(&record, certs[0], lengths[0] < 80 ? lengths[0] : 80, certs[i],
                                         lengths[i]);
        }
    }
    return 0;
}
