/*
 * Computes and checks the Finished MAC of TLS 1.3 for either hash. The public methods only pick
 * the hash; Verify recomputes the value through Compute and compares it with the received one.
 */
#include "Net/Tls/VTls13Finished.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VHmac.h"
#include "Net/Tls/VTls13KeySchedule.h"

namespace {

bool Compute(bool sha384, const uint8_t* base, const uint8_t* hash, uint8_t* out) {
    if (!base || !hash || !out) return false;
    // Sized for the larger hash; SHA-256 uses the first 32 bytes.
    uint8_t fk[48];
    const bool ok = sha384 ? VTls13KeySchedule::FinishedKeySha384(base, fk)
                           : VTls13KeySchedule::FinishedKeySha256(base, fk);
    // If key derivation fails, out is not written, so callers must check the result before using
    // it.
    if (ok) {
        if (sha384) VHmacSha384(fk, 48, hash, 48, out);
        else VHmacSha256(fk, 32, hash, 32, out);
    }
    VSecureZero(fk, sizeof fk);
    return ok;
}

bool Verify(bool sha384, const uint8_t* base, const uint8_t* hash, const uint8_t* received, int32_t length) {
    const int32_t h = sha384 ? 48 : 32;
    // Demands the full 32 or 48 bytes, so a truncated value cannot match on its prefix.
    if (!base || !hash || !received || length != h) return false;
    uint8_t expected[48];
    // The short circuit keeps expected from being compared unless Compute has filled it.
    const bool ok = Compute(sha384, base, hash, expected) && VConstTimeEqual(expected, received, h) == 1;
    VSecureZero(expected, sizeof expected);
    return ok;
}

}  // namespace

bool VTls13Finished::ComputeSha256(const uint8_t* baseKey, const uint8_t* hash, uint8_t* out) {
    return Compute(false, baseKey, hash, out);
}

bool VTls13Finished::ComputeSha384(const uint8_t* baseKey, const uint8_t* hash, uint8_t* out) {
    return Compute(true, baseKey, hash, out);
}

bool VTls13Finished::VerifySha256(const uint8_t* baseKey, const uint8_t* hash, const uint8_t* received,
                                  int32_t receivedLength) {
    return Verify(false, baseKey, hash, received, receivedLength);
}

bool VTls13Finished::VerifySha384(const uint8_t* baseKey, const uint8_t* hash, const uint8_t* received,
                                  int32_t receivedLength) {
    return Verify(true, baseKey, hash, received, receivedLength);
}
