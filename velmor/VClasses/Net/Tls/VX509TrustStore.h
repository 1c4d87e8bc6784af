// The process-wide trust store: the CA certificates of the first usable PEM bundle among eight
// fixed paths, read once on first use and only read afterwards. Also the system chain check: on
// Linux our own verification against that store (there is no system chain engine to ask).
#pragma once

#include <cstdint>

class VX509CertList;

class VX509TrustStore {
public:
    static constexpr int32_t kPathCount = 8;

    // The process-wide list, loaded on the first call (possibly empty), or null when it could not
    // be created. Any thread; the first call loads while the others wait.
    [[nodiscard]] static const VX509CertList* Instance();

    // True when the chain (leaf first) verifies for `host` at `now` (14 digits, UTC) against one
    // of the list's anchors. The checks that do not depend on the anchor run once; only anchors
    // whose subject digest matches the last certificate's issuer (or that have none) are tried.
    [[nodiscard]] static bool Verify(const VX509CertList* list, const uint8_t* const* certs,
                                     const int32_t* lengths, int32_t count, const uint8_t* host,
                                     int32_t hostLength, const uint8_t* now);

    // Test seam: the paths the next Instance() reads instead of the fixed eight (null restores
    // them). Drops the loaded list, so the next Instance() loads again. Not for concurrent use.
    static void SetPathsForTesting(const char* const* paths, int32_t count);
};

// 1 when the chain (leaf first) is trusted for `host` (a NUL-terminated UTF-8 name of at most 255
// bytes), 0 when it is not, -1 when there is no store to decide with. Tried as sent and then
// without its last certificates (count, count - 1, ... 1), so extra or cross-signed certificates
// sent after the chain do not spoil it.
[[nodiscard]] int32_t VVerifyCertChainWithSystem(const uint8_t* const* certs, const int32_t* lengths,
                                                 int32_t count, const char* host);
