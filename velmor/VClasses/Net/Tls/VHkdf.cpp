/*
 * Derives key material with HMAC in two stages: Extract turns a salt and input key into one
 * pseudorandom key, and Expand stretches such a key to the wanted length. The public SHA-256 and
 * SHA-384 methods are thin entries to shared functions in the unnamed namespace, which pick the
 * hash and its length. A labelled expansion first has BuildLabel encode the info, then runs
 * ExpandWith, whose template arguments choose the HMAC for the hash's block size. No state is kept
 * between calls.
 */
#include "Net/Tls/VHkdf.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VConstantTime.h"

#include <cstring>

namespace {

// Info longer than this that overlaps the output is copied to the heap instead of the stack.
constexpr int32_t kStackInfo = 512;
// Compared as unsigned, so a negative infoLength turns into a huge value and is refused by the
// same test.
constexpr uint32_t kMaxInfo = 16777216;

// Computes T(i) = HMAC(prk, T(i-1) | info | i) and joins the blocks, cutting the last one to fit.
// prk must hold hashLength bytes. The key is prepared once, and each block starts a context from
// it.
template <typename Key, typename Ctx>
int32_t ExpandWith(VHashType type, int32_t hashLength, const uint8_t* prk, const uint8_t* info,
                   int32_t infoLength, uint8_t* out, int32_t outLength) {
    // The block number is a single octet, hence at most 255 blocks: 8160 bytes for a 32-byte hash.
    // 64 is the size of t below.
    if (!out || outLength <= 0 || hashLength <= 0 || hashLength > 64 || outLength > 255 * hashLength)
        return 0;
    if (!prk || uint32_t(infoLength) > kMaxInfo || (!info && infoLength > 0)) {
        VSecureZero(out, size_t(outLength));
        return 0;
    }
    Key key;
    if (!Key::Init(&key, type, prk, hashLength)) {
        Key::Wipe(&key);
        VSecureZero(out, size_t(outLength));
        return 0;
    }
    // The output is written block by block while the info is still read, so an info that shares
    // memory with the output is read from a copy.
    uint8_t stackInfo[kStackInfo];
    uint8_t* heapInfo = nullptr;
    const uint8_t* in = info;
    if (infoLength > 0 && VRangesOverlap(info, uint64_t(infoLength), out, uint64_t(outLength))) {
        if (infoLength <= kStackInfo) {
            std::memcpy(stackInfo, info, size_t(infoLength));
            in = stackInfo;
        } else {
            heapInfo = static_cast<uint8_t*>(VMalloc(size_t(infoLength)));
            if (!heapInfo) {
                Key::Wipe(&key);
                VSecureZero(out, size_t(outLength));
                return 0;
            }
            std::memcpy(heapInfo, info, size_t(infoLength));
            in = heapInfo;
        }
    }
    uint8_t t[64];
    Ctx ctx;
    int32_t written = 0;
    // For 80 bytes with a 32-byte hash the loop takes 32, 32 and 16. The first block has no
    // predecessor, so t is fed in only from i = 2 on.
    for (int32_t i = 1; written < outLength; ++i) {
        // A failed start leaves written short of outLength, so the cleanup still runs and the
        // partial output is wiped below.
        if (!Ctx::Start(&ctx, &key)) break;
        if (i > 1) Ctx::Update(&ctx, t, hashLength);
        if (infoLength > 0) Ctx::Update(&ctx, in, infoLength);
        const uint8_t counter = uint8_t(i);
        Ctx::Update(&ctx, &counter, 1);
        Ctx::Final(&ctx, type, t, hashLength);
        const int32_t take = outLength - written < hashLength ? outLength - written : hashLength;
        std::memcpy(out + written, t, size_t(take));
        written += take;
    }
    VSecureZero(t, sizeof t);
    Ctx::Wipe(&ctx);
    Key::Wipe(&key);
    if (in == stackInfo) VSecureZero(stackInfo, size_t(infoLength));
    if (heapInfo) {
        VSecureZero(heapInfo, size_t(infoLength));
        VFree(heapInfo);
    }
    if (written != outLength) {
        VSecureZero(out, size_t(outLength));
        return 0;
    }
    return written;
}

int32_t ExpandLabel(bool sha384, const uint8_t* secret, const char* label, const uint8_t* context,
                    int32_t contextLength, uint8_t* out, int32_t outLength) {
    const int32_t hashLength = sha384 ? 48 : 32;
    // Checked before the cast to uint16_t: the largest length allowed, 255 * 48 = 12240, fits, so
    // the encoded length is the real one.
    if (!out || outLength < 1 || outLength > 255 * hashLength) return 0;
    uint8_t info[VHkdf::kMaxLabelSize];
    const int32_t infoLength = VHkdf::BuildLabel(uint16_t(outLength), label, context, contextLength, info);
    int32_t result = 0;
    if (infoLength == 0) {
        VSecureZero(out, size_t(outLength));
    } else if (sha384) {
        result = VHkdf::Expand512(kVHashSha384, 48, secret, info, infoLength, out, outLength);
    } else {
        result = VHkdf::Expand(kVHashSha256, 32, secret, info, infoLength, out, outLength);
    }
    VSecureZero(info, sizeof info);
    return result;
}

bool Extract(bool sha384, const uint8_t* salt, int32_t saltLength, const uint8_t* ikm, int32_t ikmLength,
             uint8_t* out) {
    if (!out) return false;
    const int32_t hashLength = sha384 ? 48 : 32;
    if (saltLength < 0 || ikmLength < 0 || (!salt && saltLength > 0) || (!ikm && ikmLength > 0)) {
        VSecureZero(out, size_t(hashLength));
        return false;
    }
    static const uint8_t kZeros[48] = {};
    // HMAC pads short keys with zeros, so this gives the same result as an empty key while passing
    // a real pointer.
    if (saltLength == 0) {
        salt = kZeros;
        saltLength = hashLength;
    }
    if (!ikm) ikm = kZeros;
    if (sha384) VHmacSha384(salt, saltLength, ikm, ikmLength, out);
    else VHmacSha256(salt, saltLength, ikm, ikmLength, out);
    return true;
}

}  // namespace

// Arguments are checked before the first write. For length 16, label "key" and no context it
// writes 00 10, 09, "tls13 key" and 00, and returns 10 + 3 + 0 = 13.
int32_t VHkdf::BuildLabel(uint16_t length, const char* label, const uint8_t* context, int32_t contextLength,
                          uint8_t* out) {
    if (!label || !out || uint32_t(contextLength) > uint32_t(kMaxContext) || (!context && contextLength > 0))
        return 0;
    int32_t n = 0;
    while (n <= kMaxLabelName && label[n] != '\0') ++n;
    // The scan stops at 250 characters, enough to tell an over-long label from one of 249 without
    // looking for its end. With the 6-byte prefix, 249 gives 255, the most out[2] can hold.
    if (n < 1 || n > kMaxLabelName) return 0;
    out[0] = uint8_t(length >> 8);
    out[1] = uint8_t(length);
    out[2] = uint8_t(6 + n);
    std::memcpy(out + 3, "tls13 ", 6);
    std::memcpy(out + 9, label, size_t(n));
    out[9 + n] = uint8_t(contextLength);
    if (contextLength > 0) std::memcpy(out + 10 + n, context, size_t(contextLength));
    return 10 + n + contextLength;
}

int32_t VHkdf::Expand(VHashType type, int32_t hashLength, const uint8_t* prk, const uint8_t* info,
                      int32_t infoLength, uint8_t* out, int32_t outLength) {
    return ExpandWith<VHmacKey, VHmac>(type, hashLength, prk, info, infoLength, out, outLength);
}

int32_t VHkdf::Expand512(VHashType type, int32_t hashLength, const uint8_t* prk, const uint8_t* info,
                         int32_t infoLength, uint8_t* out, int32_t outLength) {
    return ExpandWith<VHmacKey512, VHmac512>(type, hashLength, prk, info, infoLength, out, outLength);
}

int32_t VHkdf::ExpandLabelSha256(const uint8_t* secret, const char* label, const uint8_t* context,
                                 int32_t contextLength, uint8_t* out, int32_t outLength) {
    return ExpandLabel(false, secret, label, context, contextLength, out, outLength);
}

// secret must hold 48 bytes here, against 32 for the SHA-256 entry.
int32_t VHkdf::ExpandLabelSha384(const uint8_t* secret, const char* label, const uint8_t* context,
                                 int32_t contextLength, uint8_t* out, int32_t outLength) {
    return ExpandLabel(true, secret, label, context, contextLength, out, outLength);
}

bool VHkdf::ExtractSha256(const uint8_t* salt, int32_t saltLength, const uint8_t* ikm, int32_t ikmLength,
                          uint8_t* out) {
    return Extract(false, salt, saltLength, ikm, ikmLength, out);
}

bool VHkdf::ExtractSha384(const uint8_t* salt, int32_t saltLength, const uint8_t* ikm, int32_t ikmLength,
                          uint8_t* out) {
    return Extract(true, salt, saltLength, ikm, ikmLength, out);
}
