/*
 * Checks a TLS 1.3 server's CertificateVerify signature against the handshake transcript hash. The
 * public methods only choose a curve or digest and forward to one ECDSA or one RSA-PSS routine.
 * Both routines rebuild the signed content around the transcript hash, then verify the signature
 * over it. No state is kept between calls, and malformed input simply gives false.
 */
#include "Net/Tls/VTlsCertVerify.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VEcdsaDer.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VP521.h"
#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"

#include <cstring>

namespace {

// Must match the signer's text byte for byte. It names the server role, so a signature made for
// the client role does not verify here.
constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
// Counts the characters without the terminating NUL; the zero separator is written on its own.
constexpr int32_t kContextLength = 33;
// Comes to 64 + 33 + 1 = 98. With the longest accepted hash of 64 bytes the content is 162 bytes,
// so kContentBuffer has to be at least that large.
constexpr int32_t kPrefix = 64 + kContextLength + 1;

enum class Curve { P256, P384, P521 };

// Two hashes are involved. The transcript hash follows the cipher suite and may be any length from
// 1 to 64, while the curve fixes the digest that is signed. A P-256 signature over a 48-byte
// transcript hash thus means SHA-256 over 98 + 48 = 146 bytes.
bool VerifyEcdsa(Curve curve, const uint8_t* publicKey, const uint8_t* hash, const uint8_t* signature,
                 int32_t signatureLength, int32_t hashLength) {
    if (!publicKey || !hash || !signature || signatureLength <= 0 || hashLength < 1 || hashLength > 64)
        return false;
    // Holds r and s side by side at the curve's fixed width: 32 bytes each for P-256, 48 for P-384
    // and 66 for P-521, so 2 * 66 = 132 is the most needed.
    uint8_t rs[132];
    bool decoded = false;
    if (curve == Curve::P256) decoded = VEcdsaDer::DecodeP256(signature, signatureLength, rs);
    else if (curve == Curve::P384) decoded = VEcdsaDer::Decode(signature, signatureLength, rs, rs + 48, 48);
    else decoded = VEcdsaDer::Decode(signature, signatureLength, rs, rs + 66, 66);
    if (!decoded) return false;
    uint8_t content[VTlsCertVerify::kContentBuffer];
    const int32_t n = VTlsCertVerify::BuildSignedContent(hash, hashLength, content, sizeof content);
    // Zero-filled because the P-521 branch writes from offset 2 and relies on the first two bytes
    // being zero.
    uint8_t digest[66] = {};
    bool ok = false;
    if (curve == Curve::P256) {
        uint8_t first[32];
        VSha256::Digest(content, n, first);
        std::memcpy(digest, first, 32);
        VSecureZero(first, sizeof first);
        ok = VP256::EcdsaVerify(publicKey, digest, rs);
    } else if (curve == Curve::P384) {
        VSha384::Hash(content, uint64_t(n), digest);
        ok = VP384::EcdsaVerify(publicKey, digest, rs);
    } else {
        // The 512-bit digest behind two zero bytes: the 66-byte value the P-521 check takes.
        VTlsCertVerify::HashSha512(content, n, digest + 2);
        ok = VP521::EcdsaVerify(publicKey, digest, rs);
    }
    VSecureZero(digest, sizeof digest);
    return ok;
}

// The transcript hash length is again independent of the signature digest. A scheme other than 256
// or 384 means SHA-512, so a new digest needs its own branch before the last return.
bool VerifyPss(int scheme, const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
               int32_t exponentLength, const uint8_t* hash, const uint8_t* signature, int32_t signatureLength,
               int32_t hashLength) {
    if (!modulus || !exponent || !hash || !signature || modulusLength <= 0 || exponentLength <= 0 ||
        signatureLength <= 0 || hashLength < 1 || hashLength > 64)
        return false;
    VRsaKey key;
    // The lengths are cast to unsigned, which is why the positive checks have to come first.
    if (!key.n.SetBytes(modulus, uint32_t(modulusLength)) ||
        !key.exponent.SetBytes(exponent, uint32_t(exponentLength)))
        return false;
    uint8_t content[VTlsCertVerify::kContentBuffer];
    const int32_t n = VTlsCertVerify::BuildSignedContent(hash, hashLength, content, sizeof content);
    // The last argument equals the digest size, 256 / 8 = 32, which is also the salt length TLS
    // 1.3 demands for PSS.
    if (scheme == 256) return VRsa::VerifyPssSha256(key, content, n, signature, signatureLength, 32);
    if (scheme == 384) return VRsa::VerifyPssSha384(key, content, n, signature, signatureLength, 48);
    return VRsa::VerifyPssSha512(key, content, n, signature, signatureLength, 64);
}

}  // namespace

// Lays out 64 spaces at offset 0, the context text at 64, a zero byte at 97 and the hash from 98.
// Returns the total length, or -1 with out untouched when an argument or the capacity does not
// fit.
int32_t VTlsCertVerify::BuildSignedContent(const uint8_t* hash, int32_t hashLength, uint8_t* out,
                                           int32_t capacity) {
    if (!hash || !out || hashLength < 1 || hashLength > 64 || capacity < hashLength + kPrefix) return -1;
    std::memset(out, 0x20, 64);
    std::memcpy(out + 64, kContext, size_t(kContextLength));
    out[64 + kContextLength] = 0;
    std::memcpy(out + kPrefix, hash, size_t(hashLength));
    return kPrefix + hashLength;
}

bool VTlsCertVerify::VerifyEcdsaP256Sha256(const uint8_t* publicKey, const uint8_t* hash,
                                           const uint8_t* signature, int32_t signatureLength,
                                           int32_t hashLength) {
    return VerifyEcdsa(Curve::P256, publicKey, hash, signature, signatureLength, hashLength);
}

bool VTlsCertVerify::VerifyEcdsaP384Sha384(const uint8_t* publicKey, const uint8_t* hash,
                                           const uint8_t* signature, int32_t signatureLength,
                                           int32_t hashLength) {
    return VerifyEcdsa(Curve::P384, publicKey, hash, signature, signatureLength, hashLength);
}

bool VTlsCertVerify::VerifyEcdsaP521Sha512(const uint8_t* publicKey, const uint8_t* hash,
                                           const uint8_t* signature, int32_t signatureLength,
                                           int32_t hashLength) {
    return VerifyEcdsa(Curve::P521, publicKey, hash, signature, signatureLength, hashLength);
}

bool VTlsCertVerify::VerifyRsaPssSha256(const uint8_t* modulus, int32_t modulusLength,
                                        const uint8_t* exponent, int32_t exponentLength, const uint8_t* hash,
                                        const uint8_t* signature, int32_t signatureLength,
                                        int32_t hashLength) {
    return VerifyPss(256, modulus, modulusLength, exponent, exponentLength, hash, signature, signatureLength,
                     hashLength);
}

bool VTlsCertVerify::VerifyRsaPssSha384(const uint8_t* modulus, int32_t modulusLength,
                                        const uint8_t* exponent, int32_t exponentLength, const uint8_t* hash,
                                        const uint8_t* signature, int32_t signatureLength,
                                        int32_t hashLength) {
    return VerifyPss(384, modulus, modulusLength, exponent, exponentLength, hash, signature, signatureLength,
                     hashLength);
}

bool VTlsCertVerify::VerifyRsaPssSha512(const uint8_t* modulus, int32_t modulusLength,
                                        const uint8_t* exponent, int32_t exponentLength, const uint8_t* hash,
                                        const uint8_t* signature, int32_t signatureLength,
                                        int32_t hashLength) {
    return VerifyPss(512, modulus, modulusLength, exponent, exponentLength, hash, signature, signatureLength,
                     hashLength);
}

// Writes the digest as 64 big-endian bytes, so out must have that much room. For i = 1 and b = 2
// the shift is 56 - 16 = 40 and the byte lands in out[10].
void VTlsCertVerify::HashSha512(const uint8_t* data, int32_t length, uint8_t* out) {
    if (!out) return;
    uint64_t words[8];
    VSha512::DigestWords(data, length, words);
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 8; ++b) out[8 * i + b] = uint8_t(words[i] >> (56 - 8 * b));
    VSecureZero(words, sizeof words);
}
