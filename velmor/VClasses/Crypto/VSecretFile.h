// VSecretFile keeps one short text (a saved password) in a file of its own, sealed for the current
// user and replaced atomically, so a reader never sees half a file.
//
// Sealing: AES-256-GCM under a per-user 32-byte master key drawn from the system generator and
// kept in the local data folder ("OVPDF/secret_master.key", folder 0700, file 0600, never read
// through a link and only when it belongs to the current user). A sealed blob is
//   "VSEC" | version 1 | description length | description | 96-bit random nonce | ciphertext | tag
// with everything before the ciphertext authenticated as additional data. A wrong or missing key,
// a changed byte or a truncated file reads as failure. Plaintext copies are wiped on every path.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>

class VSecretFile {
public:
    static constexpr int32_t kMaxText = 65536;
    static constexpr int32_t kMaxFile = 65536 + 4096;

    // Stores text (taken up to its NUL; 1 to 65,536 bytes) sealed at path.
    [[nodiscard]] static bool Write(const char* path, const char* text);
    // Reads and unseals path; out changes only on success.
    [[nodiscard]] static bool Read(const char* path, VString& out);
    // True when nothing is left at path.
    [[nodiscard]] static bool Remove(const char* path);
};

// Seal and unseal a blob for the current user (the master key is created on first sealing).
[[nodiscard]] bool VDpapiProtect(const uint8_t* data, int32_t length, const char* description,
                                 VByteBuffer& out);
[[nodiscard]] bool VDpapiUnprotect(const uint8_t* data, int32_t length, VByteBuffer& out);
