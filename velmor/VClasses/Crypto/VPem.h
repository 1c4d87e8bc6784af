// PEM blocks (RFC 7468 textual encoding) to their binary contents: the first BEGIN line decides
// the label, the body is strict Base64 (RFC 4648 alphabet, canonical padding only, whitespace
// limited to TAB, LF, CR and SPACE), and a matching END line must close it. Output goes into a
// caller buffer of fixed capacity and is wiped again when the block turns out to be bad, so that
// half-decoded key material never stays behind.
#pragma once

#include <cstdint>

class VPem {
public:
    static constexpr int32_t kMaxLabelLength = 64;

    // The decoder's working state, on the caller's stack.
    struct DecodeState {
        uint32_t group[4];  // the sextets of the group being read
        uint8_t* out;
        int32_t written;
        int32_t padding;
    };

    // Decodes the first block of `text`; `label` (C string) may be null to take any label.
    // Returns the number of bytes written, or -1.
    [[nodiscard]] static int32_t DecodeBlock(const uint8_t* text, int32_t length, const char* label,
                                             uint8_t* out, int32_t capacity);
    // 1 to 64 bytes, each 0x20..0x7E and none of them '-'.
    [[nodiscard]] static bool IsValidLabel(const uint8_t* label, int32_t length);
    // Zeroes the group and the bytes written so far; always -1.
    static int32_t FailDecode(DecodeState* state);
};
