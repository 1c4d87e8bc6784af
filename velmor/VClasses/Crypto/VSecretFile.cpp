/*
 * Seals short texts into authenticated blobs and keeps them in files. Write passes its text
 * through VDpapiProtect and hands the blob to the atomic writer; Read loads the file, opens it
 * with VDpapiUnprotect and checks the text before giving it out. Both directions share one master
 * key, fetched anew by LoadMasterKey for each call and wiped afterwards. Only sealing may create
 * that key, so a blob can be opened only while the key file it was sealed under remains.
 */
#include "Crypto/VSecretFile.h"

#include "Base/File/VAtomicWriteFile.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysPrivateFile.h"
#include "Base/Platform/VSysRandom.h"
#include "Crypto/VAesGcm.h"
#include "Crypto/VConstantTime.h"

#include <cstring>

namespace {

constexpr uint8_t kMagic[4] = {'V', 'S', 'E', 'C'};
constexpr uint8_t kVersion = 1;
constexpr int32_t kKeySize = 32;
constexpr int32_t kNonceSize = 12;
constexpr int32_t kTagSize = 16;
constexpr int32_t kMaxDescription = 127;
constexpr const char* kDescription = "Velmor secret";

// "<local data>/OVPDF" and the key file inside it.
bool KeyPaths(VString& folder, VString& keyFile) {
    VString base = VGetLocalAppDataDir();
    if (base.IsEmpty()) return false;
    folder = VPathJoin(base, "OVPDF");
    keyFile = VPathJoin(folder, "secret_master.key");
    return !keyFile.IsEmpty();
}

// Loads the master key; when create is set and there is none yet, makes one. A key file that
// exists but is not ours (wrong owner, a link, wrong size or loose permissions) is a failure.
bool LoadMasterKey(uint8_t key[kKeySize], bool create) {
    VString folder, keyFile;
    if (!KeyPaths(folder, keyFile)) return false;
    if (VSysReadPrivateFile(keyFile.Data(), key, kKeySize) == kKeySize) return true;
    // An existing file that could not be read is left alone: replacing it would make every blob
    // sealed under the old key unreadable.
    if (!create || VPathExists(keyFile.Data())) return false;
    if (!VSysEnsurePrivateDir(folder.Data())) return false;
    uint8_t fresh[kKeySize];
    bool made = VRandomBytes(fresh, kKeySize) && VSysCreatePrivateFile(keyFile.Data(), fresh, kKeySize);
    VSecureZero(fresh, sizeof fresh);
    // Whoever won a race to create the key, the file now holds the one to use.
    (void)made;
    // The key is read back rather than copied from fresh, so two processes creating it at once end
    // up sealing under the same one.
    return VSysReadPrivateFile(keyFile.Data(), key, kKeySize) == kKeySize;
}

}  // namespace

bool VDpapiProtect(const uint8_t* data, int32_t length, const char* description, VByteBuffer& out) {
    if (!data || length <= 0) return false;
    // The scan stops one byte past the limit, which is enough to tell 127 (accepted) from longer
    // (refused) without walking the whole string.
    const int32_t descriptionLength =
        description ? int32_t(strnlen(description, size_t(kMaxDescription) + 1)) : 0;
    if (descriptionLength > kMaxDescription) return false;
    // With the 13-byte description that Write uses, this is 6 + 13 + 12 = 31 bytes, so the blob is
    // 47 bytes longer than the text.
    const int32_t header = 4 + 1 + 1 + descriptionLength + kNonceSize;
    // The subtraction is on the constant's side because header + length + kTagSize could overflow
    // int32_t.
    if (length > 0x7ffffffe - header - kTagSize) return false;
    VByteBuffer blob;
    if (!blob.Allocate(uint32_t(header + length + kTagSize))) return false;
    uint8_t* p = blob.MutableData();
    std::memcpy(p, kMagic, 4);
    p[4] = kVersion;
    p[5] = uint8_t(descriptionLength);
    if (descriptionLength) std::memcpy(p + 6, description, size_t(descriptionLength));
    uint8_t* nonce = p + 6 + descriptionLength;
    uint8_t key[kKeySize];
    // The nonce must be in the blob before sealing, since the header passed as additional data
    // includes it. A fresh one is drawn per call because GCM breaks down when a nonce repeats
    // under one key.
    bool ok = VRandomBytes(nonce, kNonceSize) && LoadMasterKey(key, true) &&
              VAesGcm::Seal256(key, nonce, p, header, data, length, p + header, p + header + length);
    VSecureZero(key, sizeof key);
    if (!ok) return false;
    out = blob;
    return true;
}

bool VDpapiUnprotect(const uint8_t* data, int32_t length, VByteBuffer& out) {
    // The magic, version and description length occupy the first six bytes, so they must exist
    // before they are read below.
    if (!data || length <= 0 || length < 6) return false;
    if (std::memcmp(data, kMagic, 4) != 0 || data[4] != kVersion || data[5] > kMaxDescription) return false;
    const int32_t header = 6 + data[5] + kNonceSize;
    // The header's size depends on a byte of the input, so the length is checked again before the
    // nonce, text and tag are located. The text length cannot go negative after this, but it can
    // be zero.
    if (length < header + kTagSize) return false;
    const int32_t textLength = length - header - kTagSize;
    VByteBuffer plain;
    if (textLength > 0 && !plain.Allocate(uint32_t(textLength))) return false;
    uint8_t key[kKeySize];
    // No key is created here, as a new one could not open an existing blob. For an empty text
    // there is no plain buffer, and key merely supplies a pointer for zero bytes of output.
    bool ok = LoadMasterKey(key, false) &&
              VAesGcm::Open256(key, data + 6 + data[5], data, header, data + header, textLength,
                               data + header + textLength, textLength > 0 ? plain.MutableData() : key);
    VSecureZero(key, sizeof key);
    if (!ok) {
        plain.SecureRelease();
        return false;
    }
    out = plain;
    plain.SecureRelease();
    return true;
}

bool VSecretFile::Write(const char* path, const char* text) {
    if (!path || !*path || !text) return false;
    // Counting up to one past kMaxText separates a text of exactly 65,536 bytes, which is stored,
    // from a longer one, which is refused instead of cut.
    const size_t n = strnlen(text, size_t(kMaxText) + 1);
    if (n < 1 || n > size_t(kMaxText)) return false;
    VByteBuffer blob;
    if (!VDpapiProtect(reinterpret_cast<const uint8_t*>(text), int32_t(n), kDescription, blob)) return false;
    // Sealed or not, the file is the user's alone; the atomic writer replaces it whole.
    const bool ok = VAtomicWriteFile(path, blob.Data(), blob.Size(), false, 0600);
    blob.SecureRelease();
    return ok;
}

bool VSecretFile::Read(const char* path, VString& out) {
    if (!path || !*path) return false;
    VFile file;
    if (!file.OpenRead(path)) return false;
    const int64_t size = file.Size();
    // The largest file Write produces is 65,536 + 47 = 65,583 bytes, within this bound.
    if (size < 1 || size > kMaxFile) return false;
    int32_t got = 0;
    VByteBuffer blob = file.Read(int32_t(size), &got);
    file.Close();
    if (got != int32_t(size)) return false;
    VByteBuffer plain;
    if (!VDpapiUnprotect(blob.Data(), int32_t(blob.Size()), plain) || plain.IsEmpty()) return false;
    const uint32_t n = plain.Size();
    // Write stops at the first NUL, so text containing one did not come from it and would look
    // shorter to C string code.
    if (n > uint32_t(kMaxText) || std::memchr(plain.Data(), 0, n)) {
        plain.Wipe();
        plain.SecureRelease();
        return false;
    }
    VString text(reinterpret_cast<const char*>(plain.Data()), int32_t(n));
    plain.Wipe();
    plain.SecureRelease();
    // A string that did not take all n bytes counts as failure, so a shortened text is not
    // returned.
    if (text.Length() != int32_t(n)) return false;
    // The caller's earlier value leaves with text; it is not ours to wipe, since it may be shared.
    out.Swap(text);
    return true;
}

bool VSecretFile::Remove(const char* path) {
    if (!path || !*path) return false;
    // A path that is already absent counts as success, so removal can be repeated.
    if (!VPathExists(path)) return true;
    return VDeleteFile(path);
}
