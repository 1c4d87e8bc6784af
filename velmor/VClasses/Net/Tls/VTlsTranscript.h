// The running handshake transcript hash: SHA-384 when the hash length is 48, SHA-256 otherwise.
#pragma once

#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"

#include <cstdint>

struct VTlsTranscript {
    VSha256 sha256;
    VSha512 sha384;
    int32_t hashLength;

    static void Start(VTlsTranscript* t, int32_t hashLength);
    // Empty messages are skipped.
    static void Update(VTlsTranscript* t, const uint8_t* message, int32_t length);
    // Writes the digest (48 or 32 bytes) from a copy, so the transcript can go on.
    static void Finish(const VTlsTranscript* t, uint8_t* out);
    static void Wipe(VTlsTranscript* t);
};
