/*
 * Computes HMAC in two parallel halves: one for hashes with 64-byte blocks (MD5, SHA-1, SHA-224,
 * SHA-256), one for the SHA-512 family with 128-byte blocks. A key is first reduced to two
 * compression states, one after the inner pad block and one after the outer. A streaming context
 * copies both states, absorbs data into the inner one and at the end runs the inner digest through
 * the outer one. Short messages can skip the context and go straight from the key states to the
 * result. A failed step marks the key or context with the invalid type, which later calls check,
 * and key-dependent temporaries are wiped before returning.
 */
#include "Crypto/VHmac.h"

#include "Crypto/VConstantTime.h"
#include "Crypto/VDigestPadding.h"
#include "Crypto/VDigestTables.h"
#include "Crypto/VMd5.h"
#include "Crypto/VSha1.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"

#include <cstring>

using namespace vdigest;

namespace {

constexpr uint8_t kInvalid = kVHashInvalid;

// The bulk compression of a 64-byte-block type, or null outside the family.
BulkFunction Bulk64(VHashType type) {
    switch (type) {
    case kVHashMd5: return &VMd5::CompressBlocks;
    case kVHashSha1: return &VSha1::CompressBlocks;
    case kVHashSha256:
    case kVHashSha224: return &VSha256::CompressBlocks;
    default: return nullptr;
    }
}

// MD5 stores its length little-endian (RFC 1321 section 3.2), the SHA family big-endian.
void PutLength64(VHashType type, uint8_t* block, uint64_t bits) {
    if (type == kVHashMd5) VStoreLe64(block + 56, bits);
    else VStoreBe64(block + 56, bits);
}

// Doubles as the membership test for the 128-byte family: null means the type is not one of the
// four, and then digestLength is left unwritten.
const uint64_t* Iv512(VHashType type, int32_t* digestLength) {
    switch (type) {
    case kVHashSha384: *digestLength = 48; return kSha384Iv;
    case kVHashSha512: *digestLength = 64; return kSha512Iv;
    case kVHashSha512_224: *digestLength = 28; return kSha512_224Iv;
    case kVHashSha512_256: *digestLength = 32; return kSha512_256Iv;
    default: return nullptr;
    }
}

// The closing inner block (already holding `fill` message bytes), then the outer block over the
// inner digest, compressed into a copy of the outer state; the digest goes to out.
void Finish64(VHashType type, int32_t digestLength, uint8_t* buffer, int32_t fill, uint64_t bitCount,
              uint8_t* innerState, const uint8_t* outerState, uint8_t* out, int32_t outLength) {
    BulkFunction bulk = Bulk64(type);
    // Keeps the 0x80 write below inside the 64-byte buffer whatever the stored count is.
    if (fill < 0 || fill > 63) fill = 0;
    buffer[fill++] = 0x80;
    // The length field needs the last 8 bytes. With 55 message bytes the marker brings fill to 56
    // and one block is enough; with 56 it reaches 57, so this block is zero-filled and compressed,
    // and the length goes into a second one.
    if (fill > 56) {
        std::memset(buffer + fill, 0, size_t(64 - fill));
        bulk(buffer, 1, innerState);
        fill = 0;
    }
    std::memset(buffer + fill, 0, size_t(56 - fill));
    PutLength64(type, buffer, bitCount);
    bulk(buffer, 1, innerState);

    uint8_t block[64] = {};
    // The inner state is copied as plain bytes, without a byte swap, because this family keeps its
    // state in digest byte order; StoreDigest relies on the same thing. Only digestLength bytes
    // count, so SHA-224 drops the last four of its 32.
    std::memcpy(block, innerState, size_t(digestLength));
    block[digestLength] = 0x80;
    // The outer hash has already taken in the 64-byte pad block, so that counts towards its
    // length: for SHA-256 it is (64 + 32) * 8 = 768 bits. The digest is at most 32 bytes, so
    // marker and length always fit this one block.
    PutLength64(type, block, uint64_t(64 + digestLength) * 8);
    uint8_t state[32];
    std::memcpy(state, outerState, 32);
    bulk(block, 1, state);
    // A shorter outLength truncates the MAC to its leading bytes; a longer one gets the whole
    // digest followed by zeros.
    const int32_t n = outLength < digestLength ? outLength : digestLength;
    VHmac::StoreDigest(state, out, n);
    if (outLength > n) std::memset(out + n, 0, size_t(outLength - n));
    VSecureZero(block, sizeof block);
    VSecureZero(state, sizeof state);
}

void Finish512(int32_t digestLength, uint8_t* buffer, int32_t fill, uint64_t bitCount, uint64_t* innerState,
               const uint64_t* outerState, uint8_t* out, int32_t outLength) {
    if (fill < 0 || fill > 127) fill = 0;
    buffer[fill++] = 0x80;
    // The length field is 16 bytes here, so the limit is 112: 111 message bytes plus the marker
    // still fit, while 112 bytes push the length into a further block.
    if (fill > 112) {
        std::memset(buffer + fill, 0, size_t(128 - fill));
        VHmac512::CompressBlocks(buffer, 1, innerState);
        fill = 0;
    }
    // Zeroing up to byte 120 also clears bytes 112 to 119, the upper half of the 128-bit length.
    // The bit count is held in 64 bits, so that half is zero.
    std::memset(buffer + fill, 0, size_t(120 - fill));
    VStoreBe64(buffer + 120, bitCount);
    VHmac512::CompressBlocks(buffer, 1, innerState);

    uint8_t block[128] = {};
    // This family keeps its state as 64-bit words, so the inner digest has to be serialised
    // big-endian before it can be hashed again; a plain copy would give the wrong byte order on a
    // little-endian machine.
    VHmac512::StoreDigest(innerState, block, digestLength);
    block[digestLength] = 0x80;
    // The 128-byte outer pad block is included: for SHA-384 the length is (128 + 48) * 8 = 1408
    // bits.
    VStoreBe64(block + 120, uint64_t(128 + digestLength) * 8);
    uint64_t state[8];
    std::memcpy(state, outerState, sizeof state);
    VHmac512::CompressBlocks(block, 1, state);
    const int32_t n = outLength < digestLength ? outLength : digestLength;
    VHmac512::StoreDigest(state, out, n);
    if (outLength > n) std::memset(out + n, 0, size_t(outLength - n));
    VSecureZero(block, sizeof block);
    VSecureZero(state, sizeof state);
}

}  // namespace

// ---- 64-byte family -------------------------------------------------------------------------

bool VHmac::InitialState(VHashType type, uint8_t* state, int32_t* digestLength) {
    // Callers copy the full 32 bytes whatever the type, so the part that the shorter MD5 and SHA-1
    // states do not use is zeroed first. An unsupported type leaves the state all zero and
    // digestLength unwritten.
    std::memset(state, 0, 32);
    switch (type) {
    case kVHashMd5:
        VMd5::InitState(state);
        *digestLength = 16;
        return true;
    case kVHashSha1:
        VSha1::InitState(state);
        *digestLength = 20;
        return true;
    case kVHashSha256:
        VSha256::InitState(state);
        *digestLength = 32;
        return true;
    case kVHashSha224:
        VSha256::InitStateSha224(state);
        *digestLength = 28;
        return true;
    default: return false;
    }
}

// Copies the leading bytes of a state that is already in digest order; a length of zero or less
// writes nothing.
void VHmac::StoreDigest(const uint8_t* state, uint8_t* out, int32_t length) {
    if (length > 0) std::memcpy(out, state, size_t(length));
}

// The state takes the first 32 bytes of the outer field, and the 32 bytes after it are zeroed so
// that nothing stale remains there.
void VHmac::SetOuterState(VHmac* ctx, const uint32_t* outer) {
    std::memcpy(ctx->outer, outer, 32);
    std::memset(ctx->outer + 8, 0, 32);
}

// Replaces a key longer than one block by its digest. Init passes the digest length of the type as
// outLength, so only bytes the hash has written are copied, and the rest of the caller's zeroed
// block serves as padding.
void VHmacKey::HashLongKey(VHashType type, const uint8_t* keyBytes, int32_t keyLength, uint8_t* out,
                           int32_t outLength) {
    uint8_t digest[32];
    switch (type) {
    case kVHashMd5: VMd5::Hash(keyBytes, uint64_t(keyLength), digest); break;
    case kVHashSha1: VSha1::Hash(keyBytes, uint64_t(keyLength), digest); break;
    case kVHashSha256: VSha256::Hash(keyBytes, uint64_t(keyLength), digest); break;
    case kVHashSha224: {
        uint8_t iv[32];
        // SHA-224 runs the SHA-256 compression from its own starting state, so the hash is started
        // from that state explicitly.
        VSha256::InitStateSha224(iv);
        VSha256::HashFromIv(keyBytes, uint64_t(keyLength), digest, iv);
        break;
    }
    default: std::memset(digest, 0, sizeof digest);
    }
    std::memcpy(out, digest, size_t(outLength > 32 ? 32 : outLength));
    VSecureZero(digest, sizeof digest);
}

void VHmacKey::Wipe(VHmacKey* key) {
    if (!key) return;
    // The type is set after the wipe, since zeroing the struct would otherwise erase the invalid
    // mark that MacShort and Start test.
    VSecureZero(key, sizeof *key);
    key->type = kInvalid;
}

bool VHmacKey::Init(VHmacKey* key, VHashType type, const void* keyBytes, int32_t keyLength) {
    if (!key) return false;
    uint8_t iv[32];
    int32_t digestLength = 0;
    // A null key pointer is accepted with length 0, which gives the all-zero key block. On failure
    // the struct is wiped and marked invalid, so an earlier key in it cannot be used by mistake.
    if (keyLength < 0 || (!keyBytes && keyLength > 0) || !VHmac::InitialState(type, iv, &digestLength)) {
        Wipe(key);
        return false;
    }
    uint8_t block[64] = {};
    // A key of exactly 64 bytes is used as it is; hashing starts at 65. Shorter keys are
    // zero-padded by the block's initialiser.
    if (keyLength > 64)
        HashLongKey(type, static_cast<const uint8_t*>(keyBytes), keyLength, block, digestLength);
    else if (keyLength > 0) std::memcpy(block, keyBytes, size_t(keyLength));
    BulkFunction bulk = Bulk64(type);
    uint8_t state[32];
    for (int i = 0; i < 64; ++i) block[i] ^= 0x36;
    std::memcpy(state, iv, 32);
    bulk(block, 1, state);
    std::memcpy(key->inner, state, 32);
    // Removes the inner pad and applies the outer one in a single pass, so the key need not be
    // copied again. A key byte 0x0b was 0x3d after the first loop; 0x3d ^ 0x6a gives 0x57, which
    // is 0x0b ^ 0x5c.
    for (int i = 0; i < 64; ++i) block[i] ^= 0x36 ^ 0x5c;
    std::memcpy(state, iv, 32);
    bulk(block, 1, state);
    std::memcpy(key->outer, state, 32);
    key->type = type;
    key->digestLength = uint8_t(digestLength);
    VSecureZero(block, sizeof block);
    VSecureZero(state, sizeof state);
    return true;
}

// Computes a whole MAC with two compressions, starting from copies of the key's states, so the key
// stays unchanged and can be reused. An unusable key returns without writing to out.
void VHmacKey::MacShort(const VHmacKey* key, const void* message, int32_t length, uint8_t* out) {
    if (!out || !key || key->type == kInvalid) return;
    BulkFunction bulk = Bulk64(key->type);
    const int32_t digestLength = key->digestLength;
    if (!bulk || digestLength == 0 || digestLength > 32) return;
    // One block holds 55 message bytes, the marker and the 8-byte length. Longer messages are
    // refused with a zeroed result and have to go through a VHmac context.
    if (length < 0 || length > 55 || (!message && length > 0)) {
        VSecureZero(out, size_t(digestLength));
        return;
    }
    uint8_t block[64] = {};
    if (length > 0) std::memcpy(block, message, size_t(length));
    block[length] = 0x80;
    // Counts the inner pad block as well: a 20-byte message gives (64 + 20) * 8 = 672 bits.
    PutLength64(key->type, block, uint64_t(64 + length) * 8);
    uint8_t inner[32];
    std::memcpy(inner, key->inner, 32);
    bulk(block, 1, inner);

    // The block is reused for the outer hash and must be cleared first, or message bytes would
    // remain between the digest's marker and the length.
    std::memset(block, 0, sizeof block);
    std::memcpy(block, inner, size_t(digestLength));
    block[digestLength] = 0x80;
    PutLength64(key->type, block, uint64_t(64 + digestLength) * 8);
    uint8_t outer[32];
    std::memcpy(outer, key->outer, 32);
    bulk(block, 1, outer);
    VHmac::StoreDigest(outer, out, digestLength);
    VSecureZero(block, sizeof block);
    VSecureZero(inner, sizeof inner);
    VSecureZero(outer, sizeof outer);
}

void VHmac::Wipe(VHmac* ctx) {
    if (ctx) VSecureZero(ctx, sizeof *ctx);
}

// Erases the context and then marks it invalid, in that order because the wipe clears the type
// too. Update then ignores the context and Final gives zeros. The pointer must not be null.
static void Poison(VHmac* ctx) {
    VHmac::Wipe(ctx);
    ctx->type = kInvalid;
}

// Begins a message from a prepared key. Both states are copied, so one key can start many contexts
// and may be wiped once this returns.
bool VHmac::Start(VHmac* ctx, const VHmacKey* key) {
    if (!ctx) return false;
    if (!key || key->type == kInvalid || !Bulk64(key->type)) {
        Poison(ctx);
        return false;
    }
    SetOuterState(ctx, key->outer);
    std::memcpy(ctx->inner, key->inner, 32);
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->fill = 0;
    // The inner pad block is already part of the copied state, so the count starts at its 512
    // bits; a 3-byte message ends with 536.
    ctx->bitCount = 512;
    ctx->type = key->type;
    return true;
}

bool VHmac::Init(VHmac* ctx, VHashType type, const void* keyBytes, int32_t keyLength) {
    if (!ctx) return false;
    VHmacKey key;
    // The key is expanded into a local that is wiped below. If expansion fails, Start never runs,
    // so the context is poisoned here rather than left with its previous contents.
    bool ok = VHmacKey::Init(&key, type, keyBytes, keyLength) && Start(ctx, &key);
    if (!ok) Poison(ctx);
    VHmacKey::Wipe(&key);
    return ok;
}

// Feeds message bytes in pieces of varying size; how they are split does not change the result.
// Between calls the buffer holds fewer than 64 bytes, since a full block is compressed at once.
void VHmac::Update(VHmac* ctx, const void* data, int32_t length) {
    if (!ctx || ctx->type == kInvalid) return;
    // Update has no return value, so bad input is remembered by invalidating the type. Final then
    // sees a type mismatch and outputs zeros instead of a MAC over incomplete data.
    if (length < 0 || (!data && length > 0)) {
        ctx->type = kInvalid;
        return;
    }
    if (length == 0) return;
    BulkFunction bulk = Bulk64(ctx->type);
    if (!bulk) {
        ctx->type = kInvalid;
        return;
    }
    uint8_t* state = reinterpret_cast<uint8_t*>(ctx->inner);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t n = size_t(length);
    ctx->bitCount += uint64_t(n) * 8;
    if (ctx->fill < 0 || ctx->fill > 63) ctx->fill = 0;
    if (ctx->fill) {
        // Tops up a partial block first. With 10 bytes buffered and 200 arriving, 54 complete the
        // block, two whole blocks (128 bytes) are compressed straight from the input, and 18 are
        // kept for next time.
        const size_t take = n < size_t(64 - ctx->fill) ? n : size_t(64 - ctx->fill);
        std::memcpy(ctx->buffer + ctx->fill, p, take);
        ctx->fill += int32_t(take);
        p += take;
        n -= take;
        // Still short of a block: return here, because the code below would overwrite the buffered
        // bytes and the fill count.
        if (ctx->fill < 64) return;
        bulk(ctx->buffer, 1, state);
        ctx->fill = 0;
    }
    if (n >= 64) {
        bulk(p, n / 64, state);
        p += n & ~size_t(63);
        n &= 63;
    }
    // The buffer is empty at this point, so the tail goes to its start and its length becomes the
    // new fill.
    if (n) std::memcpy(ctx->buffer, p, n);
    ctx->fill = int32_t(n);
}

void VHmac::Final(VHmac* ctx, VHashType expected, uint8_t* out, int32_t length) {
    if (!out || length <= 0) return;
    uint8_t iv[32];
    int32_t digestLength = 0;
    // The caller names the hash it expects, so a context started with another type, or invalidated
    // by Update, gives a zeroed output and not a MAC of the wrong kind.
    if (!ctx || ctx->type != expected || !InitialState(expected, iv, &digestLength)) {
        VSecureZero(out, size_t(length));
        if (ctx) Poison(ctx);
        return;
    }
    // Padding is done in the context's own buffer and inner state, which uses them up. The context
    // is wiped afterwards and needs a new Start or Init before the next message.
    Finish64(ctx->type, digestLength, ctx->buffer, ctx->fill, ctx->bitCount,
             reinterpret_cast<uint8_t*>(ctx->inner), reinterpret_cast<const uint8_t*>(ctx->outer), out,
             length);
    Wipe(ctx);
}

void VHmac::FinalSha1(VHmac* ctx, uint8_t* out) { Final(ctx, kVHashSha1, out, 20); }
void VHmac::FinalSha224(VHmac* ctx, uint8_t* out) { Final(ctx, kVHashSha224, out, 28); }
void VHmac::FinalSha256(VHmac* ctx, uint8_t* out) { Final(ctx, kVHashSha256, out, 32); }

// ---- 128-byte family ------------------------------------------------------------------------

void VHmac512::CompressBlocks(const uint8_t* blocks, size_t count, uint64_t* state) {
    VSha512::CompressBlocksScalar(blocks, count, state);
}

bool VHmac512::InitialState(VHashType type, uint64_t* state, int32_t* digestLength) {
    const uint64_t* iv = Iv512(type, digestLength);
    if (!iv) return false;
    std::memcpy(state, iv, 64);
    return true;
}

// Writes whole words big-endian, then a 4-byte tail from the upper half of the next word.
// SHA-512/224 needs this: 28 bytes are three words plus 32 bits of the fourth.
void VHmac512::StoreDigest(const uint64_t* state, uint8_t* out, int32_t length) {
    if (length <= 0) return;
    const int32_t words = length / 8;
    for (int32_t i = 0; i < words; ++i) VStoreBe64(out + 8 * i, state[i]);
    if (length % 8 == 4) VStoreBe32(out + 8 * words, uint32_t(state[words] >> 32));
}

// Same layout as in VHmac, with 64 bytes of state followed by 64 zeroed bytes; LoadOuterState
// reads back the first part.
void VHmac512::SetOuterState(VHmac512* ctx, const uint64_t* outer) {
    std::memcpy(ctx->outer, outer, 64);
    std::memset(ctx->outer + 8, 0, 64);
}

void VHmac512::LoadOuterState(const VHmac512* ctx, uint64_t* outer) { std::memcpy(outer, ctx->outer, 64); }

void VHmacKey512::HashLongKey(VHashType type, const uint8_t* keyBytes, int32_t keyLength, uint8_t* out,
                              int32_t outLength) {
    int32_t digestLength = 0;
    const uint64_t* iv = Iv512(type, &digestLength);
    if (!iv) {
        std::memset(out, 0, size_t(outLength));
        return;
    }
    uint64_t words[8];
    // The hash returns state words, started from the IV of the given type, so StoreDigest has to
    // turn them into key bytes and cut them to the digest length.
    VSha512::HashWordsFromIv(keyBytes, uint64_t(keyLength), words, iv);
    VHmac512::StoreDigest(words, out, outLength < digestLength ? outLength : digestLength);
    VSecureZero(words, sizeof words);
}

void VHmacKey512::Wipe(VHmacKey512* key) {
    if (!key) return;
    VSecureZero(key, sizeof *key);
    key->type = kInvalid;
}

bool VHmacKey512::Init(VHmacKey512* key, VHashType type, const void* keyBytes, int32_t keyLength) {
    if (!key) return false;
    uint64_t iv[8];
    int32_t digestLength = 0;
    if (keyLength < 0 || (!keyBytes && keyLength > 0) || !VHmac512::InitialState(type, iv, &digestLength)) {
        Wipe(key);
        return false;
    }
    uint8_t block[128] = {};
    // The threshold is this family's 128-byte block, so a 100-byte key is used directly here,
    // although VHmacKey would hash it.
    if (keyLength > 128)
        HashLongKey(type, static_cast<const uint8_t*>(keyBytes), keyLength, block, digestLength);
    else if (keyLength > 0) std::memcpy(block, keyBytes, size_t(keyLength));
    for (int i = 0; i < 128; ++i) block[i] ^= 0x36;
    std::memcpy(key->inner, iv, 64);
    VHmac512::CompressBlocks(block, 1, key->inner);
    // 0x36 ^ 0x5c turns the inner pad into the outer one in place, as in VHmacKey::Init.
    for (int i = 0; i < 128; ++i) block[i] ^= 0x36 ^ 0x5c;
    std::memcpy(key->outer, iv, 64);
    VHmac512::CompressBlocks(block, 1, key->outer);
    key->type = type;
    key->digestLength = uint8_t(digestLength);
    VSecureZero(block, sizeof block);
    return true;
}

void VHmacKey512::MacShort(const VHmacKey512* key, const void* message, int32_t length, uint8_t* out) {
    if (!out || !key || key->type == kInvalid) return;
    const int32_t digestLength = key->digestLength;
    int32_t expectedLength = 0;
    // Iv512 is called only to confirm that the type belongs to this family; the length it reports
    // is not used further. The bound of 64 keeps digestLength within the eight state words.
    if (!Iv512(key->type, &expectedLength) || digestLength == 0 || digestLength > 64) return;
    // 111 message bytes, the marker and the 16-byte length fill one 128-byte block exactly.
    if (length < 0 || length > 111 || (!message && length > 0)) {
        VSecureZero(out, size_t(digestLength));
        return;
    }
    uint8_t block[128] = {};
    if (length > 0) std::memcpy(block, message, size_t(length));
    block[length] = 0x80;
    VStoreBe64(block + 120, uint64_t(128 + length) * 8);
    uint64_t inner[8];
    std::memcpy(inner, key->inner, 64);
    VHmac512::CompressBlocks(block, 1, inner);

    // Clears the message before the block is reused, so the bytes between the digest's marker and
    // the length are zero.
    std::memset(block, 0, sizeof block);
    VHmac512::StoreDigest(inner, block, digestLength);
    block[digestLength] = 0x80;
    VStoreBe64(block + 120, uint64_t(128 + digestLength) * 8);
    uint64_t outer[8];
    std::memcpy(outer, key->outer, 64);
    VHmac512::CompressBlocks(block, 1, outer);
    VHmac512::StoreDigest(outer, out, digestLength);
    VSecureZero(block, sizeof block);
    VSecureZero(inner, sizeof inner);
    VSecureZero(outer, sizeof outer);
}

void VHmac512::Wipe(VHmac512* ctx) {
    if (ctx) VSecureZero(ctx, sizeof *ctx);
}

static void Poison(VHmac512* ctx) {
    VHmac512::Wipe(ctx);
    ctx->type = kInvalid;
}

bool VHmac512::Start(VHmac512* ctx, const VHmacKey512* key) {
    if (!ctx) return false;
    int32_t digestLength = 0;
    if (!key || key->type == kInvalid || !Iv512(key->type, &digestLength)) {
        Poison(ctx);
        return false;
    }
    SetOuterState(ctx, key->outer);
    std::memcpy(ctx->inner, key->inner, 64);
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->fill = 0;
    // One 128-byte inner pad block, 1024 bits, has already been absorbed into the copied state.
    ctx->bitCount = 1024;
    ctx->type = key->type;
    return true;
}

bool VHmac512::Init(VHmac512* ctx, VHashType type, const void* keyBytes, int32_t keyLength) {
    if (!ctx) return false;
    VHmacKey512 key;
    bool ok = VHmacKey512::Init(&key, type, keyBytes, keyLength) && Start(ctx, &key);
    if (!ok) Poison(ctx);
    VHmacKey512::Wipe(&key);
    return ok;
}

void VHmac512::Update(VHmac512* ctx, const void* data, int32_t length) {
    if (!ctx || ctx->type == kInvalid) return;
    if (length < 0 || (!data && length > 0)) {
        ctx->type = kInvalid;
        return;
    }
    if (length == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t n = size_t(length);
    ctx->bitCount += uint64_t(n) * 8;
    if (ctx->fill < 0 || ctx->fill > 127) ctx->fill = 0;
    if (ctx->fill) {
        // Same scheme as VHmac::Update with 128-byte blocks: 100 bytes buffered and 300 arriving
        // take 28 to complete the block, then two whole blocks, and leave 16 in the buffer.
        const size_t take = n < size_t(128 - ctx->fill) ? n : size_t(128 - ctx->fill);
        std::memcpy(ctx->buffer + ctx->fill, p, take);
        ctx->fill += int32_t(take);
        p += take;
        n -= take;
        if (ctx->fill < 128) return;
        CompressBlocks(ctx->buffer, 1, ctx->inner);
        ctx->fill = 0;
    }
    if (n >= 128) {
        CompressBlocks(p, n / 128, ctx->inner);
        p += n & ~size_t(127);
        n &= 127;
    }
    if (n) std::memcpy(ctx->buffer, p, n);
    ctx->fill = int32_t(n);
}

void VHmac512::Final(VHmac512* ctx, VHashType expected, uint8_t* out, int32_t length) {
    if (!out || length <= 0) return;
    uint64_t iv[8];
    int32_t digestLength = 0;
    // Besides testing the type, InitialState supplies the digest length that Finish512 needs; the
    // iv it fills is not used here.
    if (!ctx || ctx->type != expected || !InitialState(expected, iv, &digestLength)) {
        VSecureZero(out, size_t(length));
        if (ctx) Poison(ctx);
        return;
    }
    Finish512(digestLength, ctx->buffer, ctx->fill, ctx->bitCount, ctx->inner, ctx->outer, out, length);
    Wipe(ctx);
}

void VHmac512::FinalSha384(VHmac512* ctx, uint8_t* out) { Final(ctx, kVHashSha384, out, 48); }
void VHmac512::FinalSha512(VHmac512* ctx, uint8_t* out) { Final(ctx, kVHashSha512, out, 64); }

// ---- one-shots ------------------------------------------------------------------------------

template <typename Ctx>
static void OneShot(VHashType type, int32_t outLength, const void* key, int32_t keyLength, const void* data,
                    int32_t dataLength, uint8_t* out) {
    if (!out) return;
    Ctx ctx;
    // The data arguments are checked before the key is touched. On failure the caller gets
    // outLength zero bytes, since these functions have no return value to report an error with.
    if (dataLength < 0 || (!data && dataLength > 0) || !Ctx::Init(&ctx, type, key, keyLength)) {
        VSecureZero(out, size_t(outLength));
        Ctx::Wipe(&ctx);
        return;
    }
    Ctx::Update(&ctx, data, dataLength);
    Ctx::Final(&ctx, type, out, outLength);
    Ctx::Wipe(&ctx);
}

void VHmacSha1(const void* key, int32_t keyLength, const void* data, int32_t dataLength, uint8_t* out) {
    OneShot<VHmac>(kVHashSha1, 20, key, keyLength, data, dataLength, out);
}
void VHmacSha256(const void* key, int32_t keyLength, const void* data, int32_t dataLength, uint8_t* out) {
    OneShot<VHmac>(kVHashSha256, 32, key, keyLength, data, dataLength, out);
}
void VHmacSha384(const void* key, int32_t keyLength, const void* data, int32_t dataLength, uint8_t* out) {
    OneShot<VHmac512>(kVHashSha384, 48, key, keyLength, data, dataLength, out);
}
