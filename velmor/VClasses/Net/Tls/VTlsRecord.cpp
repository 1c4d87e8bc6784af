/*
 * Seals one piece of content into an encrypted TLS 1.3 record and opens such a record again. The
 * public methods differ only in how they name the cipher: by suite, by AES key length or by method
 * name. They all end in the local Open or Seal, which handle framing, the inner type byte and
 * scratch memory, and leave the cipher to OpenInner or SealInner. No state is kept between calls,
 * so the caller must supply the sequence number and advance it for each record under a key.
 */
#include "Net/Tls/VTlsRecord.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VAesGcm.h"
#include "Crypto/VChaChaPoly.h"

#include <cstring>

namespace {

constexpr uint8_t kApplicationData = 23;
// The AES selectors equal the key length in bytes, so a checked keyLength can be passed on
// directly as the aead argument.
constexpr int kAes128 = 16;
constexpr int kAes256 = 32;
constexpr int kChaCha = 0;  // the AEAD selector for ChaCha20-Poly1305

// The 5 header bytes go in as associated data, so the tag covers them although they travel in
// clear. An aead other than 16 or 32 ends up at ChaCha20-Poly1305, which is why key lengths are
// checked before this point.
bool SealInner(int aead, const uint8_t* key, const uint8_t* nonce, const uint8_t* header, const uint8_t* in,
               int32_t length, uint8_t* out, uint8_t* tag) {
    if (aead == kAes128) return VAesGcm::Seal128(key, nonce, header, 5, in, length, out, tag);
    if (aead == kAes256) return VAesGcm::Seal256(key, nonce, header, 5, in, length, out, tag);
    return VChaChaPoly::Seal(key, nonce, header, 5, in, length, out, tag);
}

bool OpenInner(int aead, const uint8_t* key, const uint8_t* nonce, const uint8_t* header, const uint8_t* in,
               int32_t length, const uint8_t* tag, uint8_t* out) {
    if (aead == kAes128) return VAesGcm::Open128(key, nonce, header, 5, in, length, tag, out);
    if (aead == kAes256) return VAesGcm::Open256(key, nonce, header, 5, in, length, tag, out);
    return VChaChaPoly::Open(key, nonce, header, 5, in, length, tag, out);
}

bool Open(int aead, const uint8_t* key, const uint8_t* iv, uint64_t sequence, const uint8_t* record,
          int32_t recordLength, uint8_t* content, int32_t* contentLength, uint8_t* contentType) {
    if (!key || !iv || !record || !content || !contentLength || !contentType) return false;
    // The minimum of 22 is 5 header bytes, 1 type byte and 16 tag bytes, so with the length check
    // below innerLength is at least 1.
    if (recordLength < VTlsRecord::kOverhead || record[0] != kApplicationData) return false;
    const int32_t length = int32_t(record[3]) << 8 | record[4];
    // The length field must account for the record exactly: bytes 01 05 give 261, so recordLength
    // has to be 266. Trailing bytes or a second record in the buffer cause a refusal.
    if (length + 5 != recordLength || length > VTlsRecord::kMaxLengthField) return false;
    const int32_t innerLength = length - VTlsRecord::kTagSize;
    // Decryption goes to scratch memory because content and padding can reach 16624 bytes while
    // the caller's buffer holds 16384, and because content must stay untouched on failure.
    auto* inner = static_cast<uint8_t*>(VMalloc(uint64_t(innerLength)));
    if (!inner) return false;
    uint8_t nonce[12];
    uint8_t tag[16];
    VTlsRecord::MakeNonce(iv, sequence, nonce);
    std::memcpy(tag, record + 5 + innerLength, sizeof tag);
    const bool opened = OpenInner(aead, key, nonce, record, record + 5, innerLength, tag, inner);
    VSecureZero(nonce, sizeof nonce);
    VSecureZero(tag, sizeof tag);
    bool ok = false;
    if (opened) {
        // The content type is the last non-zero byte; zeros after it are padding.
        int32_t at = innerLength - 1;
        while (at >= 0 && inner[at] == 0) --at;
        // For inner bytes 68 69 17 00 00 the scan stops at index 2: the type is 23 and the content
        // is the 2 bytes before it. If all bytes are zero, at becomes -1 and the record is
        // refused.
        const uint8_t type = at >= 0 ? inner[at] : 0;
        // Since the type byte sits right after the content, at is also the content length; zero is
        // accepted. The accepted types are alert (21), handshake (22) and application data (23).
        if (at >= 0 && at <= VTlsRecord::kMaxContent && type >= 21 && type <= 23) {
            std::memcpy(content, inner, size_t(at));
            *contentLength = at;
            *contentType = type;
            ok = true;
        }
    }
    // The scratch holds plaintext, so it is wiped before being freed, on refusal as well.
    VSecureZero(inner, size_t(innerLength));
    VFree(inner);
    return ok;
}

// Adds no padding and writes contentType as given; Open accepts only 21 to 23, so other values
// yield a record it refuses.
bool Seal(int aead, const uint8_t* key, const uint8_t* iv, uint64_t sequence, uint8_t contentType,
          const uint8_t* content, int32_t contentLength, uint8_t* record, int32_t* recordLength) {
    // The unsigned cast lets one comparison reject negative lengths too, as -1 becomes 4294967295.
    // A null content is fine when its length is 0.
    if (!key || !iv || !record || !recordLength || (!content && contentLength > 0) ||
        uint32_t(contentLength) > uint32_t(VTlsRecord::kMaxContent))
        return false;
    const int32_t innerLength = contentLength + 1;
    auto* inner = static_cast<uint8_t*>(VMalloc(uint64_t(innerLength)));
    if (!inner) return false;
    if (contentLength > 0) std::memcpy(inner, content, size_t(contentLength));
    inner[contentLength] = contentType;
    const int32_t length = innerLength + VTlsRecord::kTagSize;
    // The header must be complete before sealing because it is authenticated. For 100 content
    // bytes, length is 101 + 16 = 117, the header is 17 03 03 00 75 and the record takes 122
    // bytes.
    record[0] = kApplicationData;
    record[1] = 3;
    record[2] = 3;
    record[3] = uint8_t(length >> 8);
    record[4] = uint8_t(length);
    uint8_t nonce[12];
    uint8_t tag[16];
    VTlsRecord::MakeNonce(iv, sequence, nonce);
    const bool sealed = SealInner(aead, key, nonce, record, inner, innerLength, record + 5, tag);
    std::memcpy(record + 5 + innerLength, tag, sizeof tag);
    VSecureZero(nonce, sizeof nonce);
    VSecureZero(tag, sizeof tag);
    VSecureZero(inner, size_t(innerLength));
    VFree(inner);
    // On a cipher failure record has already been written to, but recordLength is left unset.
    if (!sealed) return false;
    *recordLength = length + 5;
    return true;
}

}  // namespace

// Sequence 0x0102 changes only the last two bytes: nonce[10] is XORed with 01 and nonce[11] with
// 02. Repeating a sequence number under the same key and IV repeats the nonce, which breaks the
// protection of both ciphers. With a null argument nonce is left unwritten.
void VTlsRecord::MakeNonce(const uint8_t* iv, uint64_t sequence, uint8_t* nonce) {
    if (!iv || !nonce) return;
    std::memcpy(nonce, iv, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(iv[4 + i] ^ uint8_t(sequence >> (56 - 8 * i)));
}

bool VTlsRecord::OpenAesGcm(int32_t keyLength, const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                            const uint8_t* record, int32_t recordLength, uint8_t* content,
                            int32_t* contentLength, uint8_t* contentType) {
    // Without this check a wrong length, 0 included, would select ChaCha20-Poly1305.
    if (keyLength != kAes128 && keyLength != kAes256) return false;
    return Open(keyLength, key, iv, sequence, record, recordLength, content, contentLength, contentType);
}

bool VTlsRecord::OpenAes128Gcm(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                               const uint8_t* record, int32_t recordLength, uint8_t* content,
                               int32_t* contentLength, uint8_t* contentType) {
    return OpenAesGcm(kAes128, key, iv, sequence, record, recordLength, content, contentLength, contentType);
}

bool VTlsRecord::OpenAes256Gcm(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                               const uint8_t* record, int32_t recordLength, uint8_t* content,
                               int32_t* contentLength, uint8_t* contentType) {
    return OpenAesGcm(kAes256, key, iv, sequence, record, recordLength, content, contentLength, contentType);
}

bool VTlsRecord::OpenChaCha20Poly1305(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                      const uint8_t* record, int32_t recordLength, uint8_t* content,
                                      int32_t* contentLength, uint8_t* contentType) {
    return Open(kChaCha, key, iv, sequence, record, recordLength, content, contentLength, contentType);
}

bool VTlsRecord::SealAesGcm(int32_t keyLength, const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                            uint8_t contentType, const uint8_t* content, int32_t contentLength,
                            uint8_t* record, int32_t* recordLength) {
    if (keyLength != kAes128 && keyLength != kAes256) return false;
    return Seal(keyLength, key, iv, sequence, contentType, content, contentLength, record, recordLength);
}

bool VTlsRecord::SealAes128Gcm(const uint8_t* key, const uint8_t* iv, uint64_t sequence, uint8_t contentType,
                               const uint8_t* content, int32_t contentLength, uint8_t* record,
                               int32_t* recordLength) {
    return SealAesGcm(kAes128, key, iv, sequence, contentType, content, contentLength, record, recordLength);
}

bool VTlsRecord::SealAes256Gcm(const uint8_t* key, const uint8_t* iv, uint64_t sequence, uint8_t contentType,
                               const uint8_t* content, int32_t contentLength, uint8_t* record,
                               int32_t* recordLength) {
    return SealAesGcm(kAes256, key, iv, sequence, contentType, content, contentLength, record, recordLength);
}

bool VTlsRecord::SealChaCha20Poly1305(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                      uint8_t contentType, const uint8_t* content, int32_t contentLength,
                                      uint8_t* record, int32_t* recordLength) {
    return Seal(kChaCha, key, iv, sequence, contentType, content, contentLength, record, recordLength);
}

// No key length is passed, so key must already fit the suite: 32 bytes for 0x1303 and 0x1302, 16
// otherwise.
bool VTlsRecord::OpenForSuite(uint16_t suite, const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                              const uint8_t* record, int32_t recordLength, uint8_t* content,
                              int32_t* contentLength, uint8_t* contentType) {
    if (suite == 0x1303)
        return OpenChaCha20Poly1305(key, iv, sequence, record, recordLength, content, contentLength,
                                    contentType);
    if (suite == 0x1302)
        return OpenAes256Gcm(key, iv, sequence, record, recordLength, content, contentLength, contentType);
    return OpenAes128Gcm(key, iv, sequence, record, recordLength, content, contentLength, contentType);
}

// The suite mapping must stay the same as in OpenForSuite, or records sealed here could not be
// opened there.
bool VTlsRecord::SealForSuite(uint16_t suite, const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                              uint8_t contentType, const uint8_t* content, int32_t contentLength,
                              uint8_t* record, int32_t* recordLength) {
    if (suite == 0x1303)
        return SealChaCha20Poly1305(key, iv, sequence, contentType, content, contentLength, record,
                                    recordLength);
    if (suite == 0x1302)
        return SealAes256Gcm(key, iv, sequence, contentType, content, contentLength, record, recordLength);
    return SealAes128Gcm(key, iv, sequence, contentType, content, contentLength, record, recordLength);
}
