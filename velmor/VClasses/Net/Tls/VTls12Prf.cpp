/*
 * Derives TLS 1.2 secrets by expanding a secret and a seed through chained HMACs. MasterSecret,
 * KeyBlock and VerifyData check their arguments and go through Prf, which joins label and seed for
 * PHash; PSha256 and PSha384 reach PHash directly. The master secret has to come first, since it
 * is the key for both the key block and the verify data. Nothing is kept between calls, and the
 * working buffers are wiped before return.
 */
#include "Net/Tls/VTls12Prf.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VHmac.h"

#include <cstring>

namespace {

void PHash(bool sha384, const uint8_t* secret, int32_t secretLength, const uint8_t* seed, int32_t seedLength,
           uint8_t* out, int32_t outLength) {
    if (!out || outLength <= 0) return;
    // With no return value, a refused input gives an all-zero output instead of leftover bytes.
    // The seed limit also keeps the copy into joined inside its array.
    if (secretLength < 0 || (!secret && secretLength > 0) || seedLength < 0 || (!seed && seedLength > 0) ||
        seedLength > VTls12Prf::kMaxLabelSeed) {
        VSecureZero(out, size_t(outLength));
        return;
    }
    static const uint8_t kEmpty[1] = {0};
    if (!secret) secret = kEmpty;
    const int32_t h = sha384 ? 48 : 32;
    auto mac = [sha384, secret, secretLength](const uint8_t* data, int32_t length, uint8_t* into) {
        if (sha384) VHmacSha384(secret, secretLength, data, length, into);
        else VHmacSha256(secret, secretLength, data, length, into);
    };
    uint8_t joined[48 + VTls12Prf::kMaxLabelSeed];  // A(i) || seed
    uint8_t block[48];
    if (seedLength > 0) std::memcpy(joined + h, seed, size_t(seedLength));
    mac(seed ? seed : kEmpty, seedLength, joined);  // A(1)
    // Each round yields h bytes and the last is cut to fit: 72 bytes with SHA-384 take 48, then
    // 24.
    for (int32_t written = 0; written < outLength;) {
        mac(joined, h + seedLength, block);
        const int32_t take = outLength - written < h ? outLength - written : h;
        std::memcpy(out + written, block, size_t(take));
        written += take;
        // Must follow the output block, because it overwrites A(i) in place while the seed behind
        // it stays put. Input and output overlap, so the HMAC has to finish reading before it
        // writes.
        mac(joined, h, joined);  // A(i + 1)
    }
    VSecureZero(joined, sizeof joined);
    VSecureZero(block, sizeof block);
}

// PRF(secret, label, a || b) into out.
void Prf(int32_t sha384, const uint8_t* secret, int32_t secretLength, const char* label, const uint8_t* a,
         int32_t aLength, const uint8_t* b, int32_t bLength, uint8_t* out, int32_t outLength) {
    // Callers must keep label, a and b together within this buffer. A 13-character label with two
    // 32-byte randoms uses 77 bytes.
    uint8_t seed[VTls12Prf::kMaxLabelSeed];
    const auto n = int32_t(std::strlen(label));
    std::memcpy(seed, label, size_t(n));
    std::memcpy(seed + n, a, size_t(aLength));
    if (bLength > 0) std::memcpy(seed + n + aLength, b, size_t(bLength));
    PHash(sha384 == 1, secret, secretLength, seed, n + aLength + bLength, out, outLength);
    VSecureZero(seed, sizeof seed);
}

}  // namespace

bool VTls12Prf::SuiteParameters(uint16_t suite, int32_t* keyLength, int32_t* sha384, int32_t* ecdsa) {
    int32_t k = 0, big = 0, ec = 0;
    switch (suite) {
    case 0xC02B: k = 16, big = 0, ec = 1; break;
    case 0xC02C: k = 32, big = 1, ec = 1; break;
    case 0xC02F: k = 16, big = 0, ec = 0; break;
    case 0xC030: k = 32, big = 1, ec = 0; break;
    // An unknown suite leaves the outputs untouched; each output pointer may also be null.
    default: return false;
    }
    if (keyLength) *keyLength = k;
    if (sha384) *sha384 = big;
    if (ecdsa) *ecdsa = ec;
    return true;
}

void VTls12Prf::PSha256(const uint8_t* secret, int32_t secretLength, const uint8_t* seed, int32_t seedLength,
                        uint8_t* out, int32_t outLength) {
    PHash(false, secret, secretLength, seed, seedLength, out, outLength);
}

void VTls12Prf::PSha384(const uint8_t* secret, int32_t secretLength, const uint8_t* seed, int32_t seedLength,
                        uint8_t* out, int32_t outLength) {
    PHash(true, secret, secretLength, seed, seedLength, out, outLength);
}

void VTls12Prf::MasterSecret(int32_t sha384, const uint8_t* premaster, int32_t premasterLength,
                             const uint8_t* clientRandom, const uint8_t* serverRandom, uint8_t* out) {
    if (!clientRandom || !serverRandom || !out || premasterLength < 0 || (!premaster && premasterLength > 0))
        return;
    Prf(sha384, premaster, premasterLength, "master secret", clientRandom, 32, serverRandom, 32, out,
        kMasterSize);
}

void VTls12Prf::KeyBlock(int32_t sha384, int32_t keyLength, const uint8_t* master,
                         const uint8_t* clientRandom, const uint8_t* serverRandom, uint8_t* clientKey,
                         uint8_t* serverKey, uint8_t* clientSalt, uint8_t* serverSalt) {
    if ((keyLength != 16 && keyLength != 32) || !master || !clientRandom || !serverRandom || !clientKey ||
        !serverKey || !clientSalt || !serverSalt)
        return;
    uint8_t block[2 * 32 + 8];
    const int32_t k = keyLength;
    // The server random comes first here, the reverse of the master secret, and both peers must
    // agree on that. With k = 16 the 40 bytes split at 16, 32 and 36.
    Prf(sha384, master, kMasterSize, "key expansion", serverRandom, 32, clientRandom, 32, block, 2 * k + 8);
    std::memcpy(clientKey, block, size_t(k));
    std::memcpy(serverKey, block + k, size_t(k));
    std::memcpy(clientSalt, block + 2 * k, 4);
    std::memcpy(serverSalt, block + 2 * k + 4, 4);
    VSecureZero(block, sizeof block);
}

void VTls12Prf::VerifyData(int32_t sha384, const uint8_t* master, const char* label, const uint8_t* hash,
                           int32_t hashLength, uint8_t* out) {
    if (!master || !label || !hash || !out || hashLength <= 0) return;
    // Scanning one byte past the limit tells a label of exactly 512 bytes from a longer one
    // without reading further. Adding as size_t keeps a huge hashLength from overflowing.
    const size_t n = strnlen(label, size_t(kMaxLabelSeed) + 1);
    if (n > size_t(kMaxLabelSeed) || n + size_t(hashLength) > size_t(kMaxLabelSeed)) return;
    Prf(sha384, master, kMasterSize, label, hash, hashLength, nullptr, 0, out, kVerifySize);
}
