// RSA private key files (PEM or DER, PKCS#1 or PKCS#8) into the TLS key record; a key that is
// read must also turn into a signing key.
#include "Crypto/VRsaKey.h"
#include "Net/Tls/VTlsPrivateKey.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    VTlsPrivateKey record;
    const bool der = VTlsPrivateKey::ReadRsaDer(data, int32_t(size), &record);
    if (!der && !VTlsPrivateKey::ReadRsaPem(data, int32_t(size), &record)) return 0;
    VRsaKey key;
    if (!VTlsPrivateKey::ToRsaKey(record, &key)) __builtin_trap();
    return 0;
}
