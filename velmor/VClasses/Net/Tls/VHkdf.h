// HKDF (RFC 5869) and the TLS 1.3 HKDF-Expand-Label (RFC 8446 section 7.1) over the prepared-key
// HMAC contexts. Every operation works on caller buffers only; the HMAC keys and blocks it makes
// on the way are wiped before it returns.
#pragma once

#include "Crypto/VHmac.h"

#include <cstdint>

class VHkdf {
public:
    // The longest HkdfLabel: 2 + 1 + 6 + 249 + 1 + 255 bytes.
    static constexpr int32_t kMaxLabelSize = 514;
    static constexpr int32_t kMaxLabelName = 249;
    static constexpr int32_t kMaxContext = 255;

    // Writes the HkdfLabel ("tls13 " + label, then the context) for an output of length bytes.
    // Returns its length, or 0 (nothing written) for a null or over-long label or a bad context.
    [[nodiscard]] static int32_t BuildLabel(uint16_t length, const char* label, const uint8_t* context,
                                            int32_t contextLength, uint8_t* out);

    // HKDF-Expand with a 64-byte-block hash (Expand) or a 128-byte-block one (Expand512). Returns
    // the bytes written, or 0: untouched output for a bad output length, wiped output otherwise.
    [[nodiscard]] static int32_t Expand(VHashType type, int32_t hashLength, const uint8_t* prk,
                                        const uint8_t* info, int32_t infoLength, uint8_t* out,
                                        int32_t outLength);
    [[nodiscard]] static int32_t Expand512(VHashType type, int32_t hashLength, const uint8_t* prk,
                                           const uint8_t* info, int32_t infoLength, uint8_t* out,
                                           int32_t outLength);

    [[nodiscard]] static int32_t ExpandLabelSha256(const uint8_t* secret, const char* label,
                                                   const uint8_t* context, int32_t contextLength,
                                                   uint8_t* out, int32_t outLength);
    [[nodiscard]] static int32_t ExpandLabelSha384(const uint8_t* secret, const char* label,
                                                   const uint8_t* context, int32_t contextLength,
                                                   uint8_t* out, int32_t outLength);

    // HKDF-Extract; an empty salt stands for HashLen zero bytes. False (zeroed output) on bad
    // arguments.
    [[nodiscard]] static bool ExtractSha256(const uint8_t* salt, int32_t saltLength, const uint8_t* ikm,
                                            int32_t ikmLength, uint8_t* out);
    [[nodiscard]] static bool ExtractSha384(const uint8_t* salt, int32_t saltLength, const uint8_t* ikm,
                                            int32_t ikmLength, uint8_t* out);
};
