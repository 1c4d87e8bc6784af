// RSA-PSS encoding checks on arbitrary input. Layout: byte 0 picks the hash (SHA-256, -384, -512),
// bytes 1-2 the salt-length argument (big-endian, signed: -1 and -2 are the conventions), byte 3
// how far emBits sits below 8 * emLen + 8 (so it may claim more bits than EM has), then the
// message hash (the hash's length) and EM. Besides not crashing, the decoder must agree with the
// encoder: an encoding of the message hash with the given salt verifies under the fixed length and
// under -2, and a fixed-length success also verifies under -2.
#include "Crypto/VRsa.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 4096) return 0;
    static const VRsa::PssHash kHashes[3] = {VRsa::HashForPssSha256, VRsa::HashForPssSha384,
                                             VRsa::HashForPssSha512};
    const int32_t hashLength = 32 + 16 * (data[0] % 3);
    const VRsa::PssHash hash = kHashes[data[0] % 3];
    const int32_t salt = int16_t(uint16_t(data[1] << 8 | data[2]));
    if (size < size_t(4 + hashLength)) return 0;
    const uint8_t* messageHash = data + 4;
    const uint8_t* em = messageHash + hashLength;
    const int32_t emLength = int32_t(size) - 4 - hashLength;
    const int32_t emBits = 8 * emLength + 8 - int32_t(data[3]);

    const bool fixed = VRsa::VerifyPssEncoding(hash, hashLength, messageHash, em, emLength, emBits, salt);
    const bool any =
        VRsa::VerifyPssEncoding(hash, hashLength, messageHash, em, emLength, emBits, VRsa::kSaltAny);
    if (fixed && salt >= -1 && !any) std::abort();

    // Encode with EM's leading bytes as the salt, then decode.
    if (salt >= 0 && salt <= emLength && emBits > 0) {
        std::vector<uint8_t> encoded(size_t((emBits + 7) / 8));
        if (VRsa::EncodePss(hash, hashLength, messageHash, em, salt, emBits, encoded.data())) {
            const int32_t length = int32_t(encoded.size());
            if (!VRsa::VerifyPssEncoding(hash, hashLength, messageHash, encoded.data(), length, emBits,
                                         salt) ||
                !VRsa::VerifyPssEncoding(hash, hashLength, messageHash, encoded.data(), length, emBits,
                                         VRsa::kSaltAny))
                std::abort();
        }
    }
    return 0;
}
