#include "Crypto/VX25519MlKem768.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VMlKem768.h"
#include "Crypto/VX25519.h"

#include <cstring>

static_assert(VX25519MlKem768::kClientShareSize == VMlKem768::kEncapsKeySize + VX25519::kKeySize);
static_assert(VX25519MlKem768::kServerShareSize == VMlKem768::kCiphertextSize + VX25519::kKeySize);
static_assert(VX25519MlKem768::kSharedSecretSize == VMlKem768::kSharedSecretSize + VX25519::kKeySize);

bool VX25519MlKem768::MakeKeyShare(const uint8_t* x25519PrivateKey, const uint8_t* d, const uint8_t* z,
                                   uint8_t* share, uint8_t* decapsKey) {
    if (!x25519PrivateKey || !d || !z || !share || !decapsKey) return false;
    uint8_t ek[VMlKem768::kEncapsKeySize];
    if (!VMlKem768::GenerateKeyPair(d, z, ek, decapsKey)) return false;
    uint8_t publicKey[VX25519::kKeySize];
    VX25519::PublicKey(x25519PrivateKey, publicKey);
    std::memcpy(share, ek, sizeof ek);
    std::memcpy(share + sizeof ek, publicKey, sizeof publicKey);
    return true;
}

bool VX25519MlKem768::SharedSecret(const uint8_t* serverShare, const uint8_t* x25519PrivateKey,
                                   const uint8_t* decapsKey, uint8_t* secret) {
    if (!serverShare || !x25519PrivateKey || !decapsKey || !secret) return false;
    uint8_t mlKem[VMlKem768::kSharedSecretSize], x25519[VX25519::kKeySize];
    if (!VMlKem768::Decapsulate(decapsKey, serverShare, mlKem)) return false;
    if (!VX25519::SharedSecret(x25519PrivateKey, serverShare + VMlKem768::kCiphertextSize, x25519)) {
        VSecureZero(mlKem, sizeof mlKem);
        return false;
    }
    std::memcpy(secret, mlKem, sizeof mlKem);
    std::memcpy(secret + sizeof mlKem, x25519, sizeof x25519);
    VSecureZero(mlKem, sizeof mlKem);
    VSecureZero(x25519, sizeof x25519);
    return true;
}
