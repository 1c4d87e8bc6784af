// Constant-time check run under valgrind memcheck: secret inputs are marked undefined, so any
// branch or memory index that depends on them is reported as a use of uninitialised data. Results
// are marked defined again before they are looked at. "--leak-self-test" branches on a secret on
// purpose, to show that the harness notices.
//
// Kept as .cc so the *.cpp glob of the sanitizer-built test executable leaves it out: this program
// is built without sanitizers, which valgrind cannot run alongside.
#include "Base/Platform/VCpu.h"
#include "Crypto/VChaCha20.h"
#include "Crypto/VChaChaPoly.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VHmac.h"
#include "Crypto/VMd5.h"
#include "Crypto/VPoly1305.h"
#include "Crypto/VSha1.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha3.h"
#include "Crypto/VSha512.h"

#include "CtCheckSupport.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>

namespace {

using ctcheck::Consume;
using ctcheck::Secret;

void CheckComparisons() {
    uint8_t a[37], b[37], out[37];
    for (int i = 0; i < 37; ++i) {
        a[i] = uint8_t(i * 7);
        b[i] = uint8_t(i * 7 + (i == 20));
    }
    Secret(a, sizeof a);
    for (int len : {1, 8, 16, 37}) {
        uint8_t r = VConstTimeEqual(a, b, len);
        Consume(&r, 1);
        r = VConstTimeEqualBytes(a, b, uint64_t(len));
        Consume(&r, 1);
        r = VConstTimeIsZero(a, len);
        Consume(&r, 1);
        r = VConstTimeLessThan(a, b, len);
        Consume(&r, 1);
        r = VConstTimeLessThan(b, a, len);
        Consume(&r, 1);
    }
    uint8_t flag = 1;
    Secret(&flag, 1);
    VConstTimeSelect(flag, a, b, out, 37);
    Consume(out, 37);
    uint64_t v = 5;
    Secret(&v, sizeof v);
    v = VValueBarrier(v);
    Consume(&v, sizeof v);
}

void CheckDigests() {
    uint8_t msg[300], out[64];
    for (int i = 0; i < 300; ++i) msg[i] = uint8_t(i);
    Secret(msg, sizeof msg);
    for (uint64_t len : {0u, 55u, 56u, 64u, 119u, 300u}) {
        VMd5::Hash(msg, len, out);
        Consume(out, 16);
        VSha1::Hash(msg, len, out);
        Consume(out, 20);
        VSha256::Hash(msg, len, out);
        Consume(out, 32);
        VSha384::Hash(msg, len, out);
        Consume(out, 48);
        VSha512::Hash(msg, len, out);
        Consume(out, 64);
        VSha3::Hash256(msg, int32_t(len), out);
        Consume(out, 32);
        VShake256::Hash(msg, int32_t(len), out, 64);
        Consume(out, 64);
    }
    VSha256 c;
    VSha256::Init(&c);
    VSha256::Update(&c, msg, 100);
    VSha256::Update(&c, msg, 77);
    VSha256::Final(&c);
    Consume(c.state, 32);
}

void CheckHmac() {
    uint8_t key[200], msg[300], out[64];
    for (int i = 0; i < 200; ++i) key[i] = uint8_t(0x40 + i);
    for (int i = 0; i < 300; ++i) msg[i] = uint8_t(3 * i);
    Secret(key, sizeof key);
    Secret(msg, sizeof msg);
    for (int32_t keyLen : {0, 16, 64, 65, 128, 129, 200}) {
        VHmacSha1(key, keyLen, msg, 300, out);
        Consume(out, 20);
        VHmacSha256(key, keyLen, msg, 120, out);
        Consume(out, 32);
        VHmacSha384(key, keyLen, msg, 250, out);
        Consume(out, 48);
        for (VHashType t : {kVHashMd5, kVHashSha1, kVHashSha224, kVHashSha256}) {
            VHmacKey k;
            if (!VHmacKey::Init(&k, t, key, keyLen)) return;
            VHmacKey::MacShort(&k, msg, 55, out);
            Consume(out, k.digestLength);
            VHmac ctx;
            if (!VHmac::Start(&ctx, &k)) return;
            VHmac::Update(&ctx, msg, 70);
            VHmac::Update(&ctx, msg, 130);
            VHmac::Final(&ctx, t, out, k.digestLength);
            Consume(out, k.digestLength);
            VHmacKey::Wipe(&k);
        }
        for (VHashType t : {kVHashSha384, kVHashSha512, kVHashSha512_224, kVHashSha512_256}) {
            VHmacKey512 k;
            if (!VHmacKey512::Init(&k, t, key, keyLen)) return;
            VHmacKey512::MacShort(&k, msg, 111, out);
            Consume(out, k.digestLength);
            VHmac512 ctx;
            if (!VHmac512::Start(&ctx, &k)) return;
            VHmac512::Update(&ctx, msg, 300);
            VHmac512::Final(&ctx, t, out, k.digestLength);
            Consume(out, k.digestLength);
            VHmacKey512::Wipe(&k);
        }
    }
}

// ChaCha20, Poly1305 and the AEAD seal with a secret key and secret plaintext. Open branches on
// the verification result, which is public by design, so only its constant-time parts (the tag
// comparison) are checked here.
void CheckChaChaPoly() {
    uint8_t key[32], nonce[12], msg[1100], out[1100], tag[16], aad[20];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 5 + 1);
    std::memset(nonce, 7, sizeof nonce);
    std::memset(aad, 9, sizeof aad);
    for (int i = 0; i < 1100; ++i) msg[i] = uint8_t(i);
    Secret(key, sizeof key);
    Secret(msg, sizeof msg);
    for (int32_t len : {1, 64, 255, 256, 300, 512, 1100}) {
        if (!VChaCha20::Xor(key, nonce, 1, msg, len, out)) return;
        Consume(out, 64);
        if (!VChaChaPoly::Seal(key, nonce, aad, 20, msg, len, out, tag)) return;
        Consume(tag, 16);
        Consume(out, 64);
        VPoly1305 st;
        VPoly1305::Init(&st, key);
        VPoly1305::Update(&st, msg, len);
        VPoly1305::Final(&st, tag);
        Consume(tag, 16);
    }
    uint8_t other[16] = {};
    Secret(tag, sizeof tag);
    uint8_t eq = VPoly1305::TagEqual(tag, other, 16) ? 1 : 0;
    Consume(&eq, 1);
}

// The password checks of the PDF standard security handler run on these helpers: the MD5 chain of
// the revision 2 to 4 file key (a padded password, /O, /P and /ID, then 50 rounds over the key
// length), the SHA-256 of revision 5, and the comparison of a computed /U or hash with the stored
// entry over 16, 32 (and /U's 48) bytes. The computed side is secret.
void CheckPdfPasswordPaths() {
    uint8_t message[32 + 32 + 4 + 16 + 4];
    for (size_t i = 0; i < sizeof message; ++i) message[i] = uint8_t(i * 13);
    Secret(message, 32);
    uint8_t digest[32];
    for (size_t length : {sizeof message - 4, sizeof message}) {
        VMd5::Hash(message, length, digest);
        for (int32_t keyBytes : {5, 16}) {
            uint8_t chained[16];
            std::memcpy(chained, digest, 16);
            for (int round = 0; round < 50; ++round) VMd5::Hash(chained, uint64_t(keyBytes), chained);
            Consume(chained, 16);
        }
    }
    uint8_t stored[48];
    for (int i = 0; i < 48; ++i) stored[i] = uint8_t(0xA0 + i);
    VSha256::Hash(message, 40, digest);
    for (int32_t compared : {16, 32, 48}) {
        uint8_t computed[48];
        std::memcpy(computed, stored, sizeof computed);
        computed[compared - 1] ^= 1;
        Secret(computed, sizeof computed);
        uint8_t r = VConstTimeEqual(computed, stored, compared);
        Consume(&r, 1);
    }
    Consume(digest, 32);
}

}  // namespace

int main(int argc, char** argv) {
    // Valgrind's CPU does not run the SHA extensions; the portable paths are the ones checked.
    VCpuSetFeatureMaskForTesting(~0u);
    if (int exitCode = 0; ctcheck::RunLeakSelfTest(argc, argv, &exitCode)) return exitCode;
    CheckComparisons();
    CheckDigests();
    CheckHmac();
    CheckChaChaPoly();
    CheckPdfPasswordPaths();
    // The vector paths of ChaCha20 and Poly1305 too, where valgrind's CPU offers them.
    VCpuSetFeatureMaskForTesting(1u << kVCpuSha);
    CheckChaChaPoly();
    std::printf("constant-time check done (%u)\n", unsigned(ctcheck::g_sink));
    return 0;
}
