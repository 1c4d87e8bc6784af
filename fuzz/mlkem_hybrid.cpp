// The hybrid key share's server half: any 1120 bytes (shorter inputs are zero-padded, longer ones
// cut) as the server's share, against one fixed client key pair. The ML-KEM half is never refused
// (a forged ciphertext yields the implicit-rejection secret), so the call must succeed exactly
// when X25519 accepts the server's key, and then hold both halves' secrets.
#include "Crypto/VMlKem768.h"
#include "Crypto/VX25519.h"
#include "Crypto/VX25519MlKem768.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct MlKemHybridClient {
    uint8_t priv[32], d[32], z[32];
    uint8_t share[VX25519MlKem768::kClientShareSize];
    uint8_t dk[VMlKem768::kDecapsKeySize];

    MlKemHybridClient() {
        for (int i = 0; i < 32; ++i) {
            priv[i] = uint8_t(0x40 + 3 * i);
            d[i] = uint8_t(i * 29 + 1);
            z[i] = uint8_t(0xF0 - i);
        }
        if (!VX25519MlKem768::MakeKeyShare(priv, d, z, share, dk)) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MlKemHybridClient client;
    uint8_t serverShare[VX25519MlKem768::kServerShareSize] = {};
    if (size) std::memcpy(serverShare, data, size < sizeof serverShare ? size : sizeof serverShare);

    uint8_t secret[64], mlKem[32], x25519[32];
    std::memset(secret, 0xA5, sizeof secret);
    const bool ok = VX25519MlKem768::SharedSecret(serverShare, client.priv, client.dk, secret);
    const bool x25519Ok =
        VX25519::SharedSecret(client.priv, serverShare + VMlKem768::kCiphertextSize, x25519);
    if (ok != x25519Ok) std::abort();
    if (!ok) {
        for (uint8_t b : secret)
            if (b != 0xA5) std::abort();  // a refusal leaves the output as it was
        return 0;
    }
    if (!VMlKem768::Decapsulate(client.dk, serverShare, mlKem)) std::abort();
    if (std::memcmp(secret, mlKem, 32) != 0 || std::memcmp(secret + 32, x25519, 32) != 0) std::abort();
    return 0;
}
