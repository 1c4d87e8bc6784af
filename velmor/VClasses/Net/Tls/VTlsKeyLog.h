// Secrets of TLS handshakes in the NSS key log format, appended to the file named by the
// environment variable "SSLKEYLOGFILE" so that a protocol analyser can decrypt the traffic.
// Process-wide: the variable is read once, and one lock serialises every append. With the
// variable absent or empty nothing is ever written.
#pragma once

#include <cstdint>

class VTlsKeyLog {
public:
    static constexpr int32_t kLineBuffer = 256;

    [[nodiscard]] static bool IsEnabled();
    // Appends "label random-hex secret-hex\n"; true when the whole line reached the file.
    static bool Write(const char* label, const uint8_t* clientRandom, const uint8_t* secret,
                      int32_t secretLength);
    // The line for a 1..64-byte secret; its length, or -1.
    [[nodiscard]] static int32_t FormatLine(const char* label, const uint8_t* clientRandom,
                                            const uint8_t* secret, int32_t secretLength, char* out,
                                            int32_t capacity);
    // Two lowercase hexadecimal digits per byte, no terminator.
    static void HexEncode(const uint8_t* bytes, int32_t count, char* out);
    // Reads the variable when that has not happened yet; the caller holds the lock.
    static void Resolve();

    // Test seam: forgets the resolved state, so the variable is read again.
    static void ResetForTesting();
};
