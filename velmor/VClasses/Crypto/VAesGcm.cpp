/*
 * Seals and opens messages with AES-GCM and supplies the portable part of the GHASH behind it.
 * Each call sets up a GcmState: Init derives H, the hash mode, the key table and J0 in that order,
 * then Crypt runs the counter mode and Tag hashes AAD, ciphertext and lengths. Seal encrypts
 * before it makes the tag; Open checks the tag before it decrypts. The portable hash goes from
 * Update through UpdateBlocks to MulH, which builds its product from ClMul32.
 */
#include "Crypto/VAesGcm.h"

#include "Base/Platform/VCpu.h"
#include "Crypto/VAes.h"
#include "Crypto/VAesSupport.h"

#include <cstring>

using namespace vaes_detail;

namespace {

// Reverses the bits inside every byte of a 64-bit word.
inline uint64_t ReverseByteBits(uint64_t v) {
    // Swaps neighbouring bits, then pairs, then nibbles: a byte 0x01 goes to 0x02, 0x08 and 0x80.
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    return ((v >> 4) & 0x0f0f0f0f0f0f0f0full) | ((v & 0x0f0f0f0f0f0f0f0full) << 4);
}

// A GCM block as a polynomial in plain order: two little-endian words, byte bits reversed, so
// that bit i of (w1:w0) is the coefficient of x^i (SP 800-38D section 6.3 numbers bits the other way).
inline void LoadPoly(const uint8_t* p, uint64_t& w0, uint64_t& w1) {
    uint64_t a = 0, b = 0;
    // Counting down makes p[0] the low byte of a. A block that starts with 0x80 and is otherwise
    // zero loads as w0 = 1, the polynomial 1.
    for (int i = 7; i >= 0; --i) {
        a = (a << 8) | p[i];
        b = (b << 8) | p[8 + i];
    }
    w0 = ReverseByteBits(a);
    w1 = ReverseByteBits(b);
}

inline void StorePoly(uint8_t* p, uint64_t w0, uint64_t w1) {
    w0 = ReverseByteBits(w0);
    w1 = ReverseByteBits(w1);
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(w0 >> (8 * i));
        p[8 + i] = uint8_t(w1 >> (8 * i));
    }
}

// 64 x 64 carry-less product from three 32 x 32 ones (Karatsuba).
inline void ClMul64(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi) {
    const uint32_t a0 = uint32_t(a), a1 = uint32_t(a >> 32), b0 = uint32_t(b), b1 = uint32_t(b >> 32);
    const uint64_t p0 = VGhash::ClMul32(a0, b0);
    const uint64_t p2 = VGhash::ClMul32(a1, b1);
    // The product of the sums holds all four partial products; removing p0 and p2 leaves a0*b1 +
    // a1*b0, which belongs at bit 32 and so straddles lo and hi.
    const uint64_t p1 = VGhash::ClMul32(a0 ^ a1, b0 ^ b1) ^ p0 ^ p2;
    lo = p0 ^ (p1 << 32);
    hi = p2 ^ (p1 >> 32);
}

bool SealRefused(const uint8_t* key, const uint8_t* iv, int32_t ivLength, const uint8_t* aad,
                 int32_t aadLength, const uint8_t* in, int32_t length, const uint8_t* out, const uint8_t* tag,
                 int32_t keyLength) {
    if (!key || !iv || ivLength <= 0 || aadLength < 0 || length < 0 || (aadLength > 0 && !aad)) return true;
    // Without text there is no output that could overlap, so the text pointers are not looked at.
    if (length == 0) return false;
    if (!in || !out || PartiallyOverlap(in, out, uint64_t(length))) return true;
    const uint64_t n = uint64_t(length);
    // The key length is checked later; overlap with the largest key a caller may hand in.
    const uint64_t keyBytes = keyLength > 0 && keyLength <= 32 ? uint64_t(keyLength) : 32;
    // Seal reads the AAD only after the ciphertext is written, and writes the tag last, so sharing
    // memory with either would spoil the result.
    return RangesOverlap(out, n, key, keyBytes) || RangesOverlap(out, n, iv, uint64_t(ivLength)) ||
           (aadLength > 0 && RangesOverlap(out, n, aad, uint64_t(aadLength))) ||
           RangesOverlap(out, n, tag, 16);
}

// Everything one message needs: the cipher, H, the GHASH mode and key table, J0.
struct GcmState {
    VAes aes;
    uint8_t h[16];
    uint8_t table[VGhash::kTableSize];
    uint8_t j0[16];
    uint8_t acc[16];
    int mode = 0;

    GcmState() {
        // Init encrypts h in place to get H, so it has to start as the zero block.
        std::memset(h, 0, sizeof h);
        std::memset(table, 0, sizeof table);
        std::memset(j0, 0, sizeof j0);
        std::memset(acc, 0, sizeof acc);
    }
    ~GcmState() {
        // Runs on each return from Seal and Open once the state exists. Open may have called
        // WipeHash already; a second wipe does no harm.
        WipeHash();
        SecureZero(j0, sizeof j0);
    }

    bool Init(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength) {
        if (!aes.SetEncryptKey(key, keyLength)) return false;
        aes.EncryptBlock(h, h);
        mode = VGhash::ChooseMode();
        if (mode == 1) VGhash::PrepareKeyClmul(h, table);
        // Comes last because a J0 from an IV that is not 12 bytes long is itself a hash under H.
        VAesGcm::ComputeJ0(iv, ivLength, h, table, mode, j0);
        return true;
    }

    // GHASH of the AAD, the ciphertext and the bit lengths, then tag = E(J0) XOR that.
    void Tag(const uint8_t* aad, int32_t aadLength, const uint8_t* text, int32_t length, uint8_t* out) {
        std::memset(acc, 0, sizeof acc);
        // AAD and text go in by separate calls so that each is zero-padded to a whole block of its
        // own.
        VGhash::Update(acc, h, table, mode, aad, aadLength);
        VGhash::Update(acc, h, table, mode, text, length);
        uint8_t lengths[16];
        const uint64_t aadBits = uint64_t(aadLength) * 8, textBits = uint64_t(length) * 8;
        for (int i = 0; i < 8; ++i) {
            // Big-endian bit counts: 20 bytes of AAD are 160 bits, so lengths[7] is 0xa0 and the
            // seven bytes before it are 0.
            lengths[i] = uint8_t(aadBits >> (56 - 8 * i));
            lengths[8 + i] = uint8_t(textBits >> (56 - 8 * i));
        }
        VGhash::UpdateBlocks(acc, h, table, mode, lengths, 1);
        uint8_t mask[16];
        aes.EncryptBlock(j0, mask);
        for (int i = 0; i < 16; ++i) out[i] = uint8_t(mask[i] ^ acc[i]);
        SecureZero(mask, sizeof mask);
    }

    bool Crypt(const uint8_t* in, int32_t length, uint8_t* out) {
        uint8_t counter[16];
        // Works on a copy because Seal calls Tag afterwards, which needs j0 unchanged.
        std::memcpy(counter, j0, 16);
        // J0 itself is kept for the tag, so the text starts one counter later: at 2 for a 12-byte
        // IV. The sum wraps within 32 bits.
        VStoreBe32(counter + 12, VLoadBe32(counter + 12) + 1);
        const bool ok = aes.CtrXor(counter, in, length, out);
        SecureZero(counter, sizeof counter);
        return ok;
    }

    // Open calls this once the tag is computed, as Crypt needs only the cipher and j0. No Tag call
    // can follow it.
    void WipeHash() {
        SecureZero(h, sizeof h);
        SecureZero(table, sizeof table);
        SecureZero(acc, sizeof acc);
    }
};

}  // namespace

int VGhash::ChooseMode() { return VCpuHasFeature(kVCpuPclmulqdq) && VCpuHasFeature(kVCpuSsse3) ? 1 : 0; }

// Four interleaved parts holding every fourth bit: each partial product has at most eight terms
// per bit position, so the three free bits between data bits take every carry.
uint64_t VGhash::ClMul32(uint32_t a, uint32_t b) {
    const uint64_t a0 = a & 0x11111111u, a1 = a & 0x22222222u, a2 = a & 0x44444444u, a3 = a & 0x88888888u;
    const uint64_t b0 = b & 0x11111111u, b1 = b & 0x22222222u, b2 = b & 0x44444444u, b3 = b & 0x88888888u;
    // Index sums that are 0 modulo 4 land here, as 1 + 3 does, and likewise 1, 2 and 3 below. For
    // 3 times 3, z0 is 1, z1 is 2 ^ 2 = 0 and z2 is 4, giving 5.
    uint64_t z0 = (a0 * b0) ^ (a1 * b3) ^ (a2 * b2) ^ (a3 * b1);
    uint64_t z1 = (a0 * b1) ^ (a1 * b0) ^ (a2 * b3) ^ (a3 * b2);
    uint64_t z2 = (a0 * b2) ^ (a1 * b1) ^ (a2 * b0) ^ (a3 * b3);
    uint64_t z3 = (a0 * b3) ^ (a1 * b2) ^ (a2 * b1) ^ (a3 * b0);
    z0 &= 0x1111111111111111ull;
    z1 &= 0x2222222222222222ull;
    z2 &= 0x4444444444444444ull;
    z3 &= 0x8888888888888888ull;
    return z0 | z1 | z2 | z3;
}

void VGhash::MulH(const uint8_t* acc, const uint8_t* h, uint8_t* out) {
    uint64_t x0, x1, h0, h1;
    LoadPoly(acc, x0, x1);
    LoadPoly(h, h0, h1);
    uint64_t z0l, z0h, z2l, z2h, z1l, z1h;
    ClMul64(x0, h0, z0l, z0h);
    ClMul64(x1, h1, z2l, z2h);
    ClMul64(x0 ^ x1, h0 ^ h1, z1l, z1h);
    z1l ^= z0l ^ z2l;
    z1h ^= z0h ^ z2h;
    // r3:r2:r1:r0 is the full product; the middle Karatsuba term is added at bit 64.
    uint64_t r0 = z0l, r1 = z0h ^ z1l, r2 = z2l ^ z1h, r3 = z2h;
    // x^128 = x^7 + x^2 + x + 1: fold the top word into the middle ones, then the next.
    r1 ^= r3 ^ (r3 << 1) ^ (r3 << 2) ^ (r3 << 7);
    // These are the bits the left shifts pushed out of the word above. r2 has to be complete here
    // because the next fold consumes it.
    r2 ^= (r3 >> 63) ^ (r3 >> 62) ^ (r3 >> 57);
    // With r2 = 1, which is x^128, this adds 1 ^ 2 ^ 4 ^ 128 = 0x87 to r0. Bits shifted out end up
    // low in r1, so no third fold is needed.
    r0 ^= r2 ^ (r2 << 1) ^ (r2 << 2) ^ (r2 << 7);
    r1 ^= (r2 >> 63) ^ (r2 >> 62) ^ (r2 >> 57);
    StorePoly(out, r0, r1);
    x0 = x1 = h0 = h1 = z0l = z0h = z1l = z1h = z2l = z2h = r2 = r3 = 0;
    __asm__ __volatile__("" : : "r"(x0), "r"(x1), "r"(h0), "r"(h1), "r"(z0l), "r"(z0h) : "memory");
}

void VGhash::UpdateBlocks(uint8_t* acc, const uint8_t* h, const uint8_t* table, int mode,
                          const uint8_t* blocks, int32_t count) {
    if (!acc || !blocks || count <= 0) return;
    if (mode == 1) {
        UpdateBlocksClmul(acc, table, blocks, count);
        return;
    }
    // Modes other than 0 and 1 leave acc as it is; mode 0 needs h but not table.
    if (mode != 0 || !h) return;
    for (int32_t b = 0; b < count; ++b) {
        // Each turn is acc = (acc + block) * H, so the order of the blocks matters.
        for (int i = 0; i < 16; ++i) acc[i] ^= blocks[16 * b + i];
        MulH(acc, h, acc);
    }
}

void VGhash::Update(uint8_t* acc, const uint8_t* h, const uint8_t* table, int mode, const uint8_t* data,
                    int32_t length) {
    if (!acc || !data || length <= 0) return;
    // Thirty-five bytes make two whole blocks and 3 bytes padded with 13 zeros. As the tail is
    // padded per call, data fed in several calls must be split at multiples of 16.
    const int32_t whole = length / 16;
    UpdateBlocks(acc, h, table, mode, data, whole);
    const int32_t rest = length - 16 * whole;
    if (rest > 0) {
        uint8_t last[16] = {};
        std::memcpy(last, data + 16 * whole, size_t(rest));
        UpdateBlocks(acc, h, table, mode, last, 1);
        SecureZero(last, sizeof last);
    }
}

void VGhash::PrepareKeyExt(const uint8_t*, uint8_t* table) {
    // Ignores H and only clears the table, in keeping with mode 2 hashing nothing.
    if (table) SecureZero(table, kTableSize);
}

void VAesGcm::ComputeJ0(const uint8_t* iv, int32_t ivLength, const uint8_t* h, const uint8_t* table, int mode,
                        uint8_t* j0) {
    // Here J0 is the IV followed by a 32-bit 1, with no hashing, so h and table are not read.
    if (ivLength == 12) {
        std::memcpy(j0, iv, 12);
        j0[12] = j0[13] = j0[14] = 0;
        j0[15] = 1;
        return;
    }
    // J0 serves as the accumulator and so starts at zero. It takes in the padded IV, then a block
    // ending in the IV's bit length: 16 bytes give 128, so lengths[15] is 0x80.
    std::memset(j0, 0, 16);
    VGhash::Update(j0, h, table, mode, iv, ivLength);
    uint8_t lengths[16] = {};
    const uint64_t bits = uint64_t(ivLength) * 8;
    for (int i = 0; i < 8; ++i) lengths[8 + i] = uint8_t(bits >> (56 - 8 * i));
    VGhash::UpdateBlocks(j0, h, table, mode, lengths, 1);
}

bool VAesGcm::Seal(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength,
                   const uint8_t* aad, int32_t aadLength, const uint8_t* plaintext, int32_t length,
                   uint8_t* ciphertext, uint8_t* tag) {
    if (!tag) return false;
    if (SealRefused(key, iv, ivLength, aad, aadLength, plaintext, length, ciphertext, tag, keyLength)) {
        std::memset(tag, 0, 16);
        return false;
    }
    GcmState st;
    if (!st.Init(key, keyLength, iv, ivLength)) {
        std::memset(tag, 0, 16);
        return false;
    }
    if (length > 0 && !st.Crypt(plaintext, length, ciphertext)) {
        std::memset(tag, 0, 16);
        return false;
    }
    // The tag covers the ciphertext, so this has to follow Crypt. With length 0 it covers the AAD
    // and the lengths alone.
    st.Tag(aad, aadLength, ciphertext, length, tag);
    return true;
}

bool VAesGcm::Open(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength,
                   const uint8_t* aad, int32_t aadLength, const uint8_t* ciphertext, int32_t length,
                   const uint8_t* tag, uint8_t* plaintext) {
    const bool haveOut = plaintext && length > 0;
    if (!key || !iv || !tag || ivLength <= 0 || aadLength < 0 || length < 0 || (aadLength > 0 && !aad) ||
        (length > 0 && !ciphertext)) {
        if (haveOut) SecureZero(plaintext, size_t(length));
        return false;
    }
    if (length > 0) {
        if (!plaintext) return false;
        const uint64_t n = uint64_t(length);
        const uint64_t keyBytes = keyLength > 0 && keyLength <= 32 ? uint64_t(keyLength) : 32;
        const bool sharesInput = RangesOverlap(plaintext, n, ciphertext, n);
        if ((sharesInput && plaintext != ciphertext) || RangesOverlap(plaintext, n, key, keyBytes) ||
            RangesOverlap(plaintext, n, iv, uint64_t(ivLength)) ||
            (aadLength > 0 && RangesOverlap(plaintext, n, aad, uint64_t(aadLength))) ||
            RangesOverlap(plaintext, n, tag, 16)) {
            // Clearing an output that shares memory with ciphertext would destroy the caller's
            // input, so such a refusal leaves it alone.
            if (!sharesInput) SecureZero(plaintext, size_t(length));
            return false;
        }
    }
    GcmState st;
    if (!st.Init(key, keyLength, iv, ivLength)) {
        if (haveOut) SecureZero(plaintext, size_t(length));
        return false;
    }
    uint8_t expected[16];
    // Hashes the ciphertext before Crypt runs, as an in-place call overwrites it.
    st.Tag(aad, aadLength, ciphertext, length, expected);
    const int match = ConstTimeEqual(expected, tag, 16);
    SecureZero(expected, sizeof expected);
    st.WipeHash();
    if (!match) {
        // An in-place call loses its ciphertext here, as the two are one buffer.
        if (haveOut) SecureZero(plaintext, size_t(length));
        return false;
    }
    if (length > 0 && !st.Crypt(ciphertext, length, plaintext)) {
        SecureZero(plaintext, size_t(length));
        return false;
    }
    return true;
}

// The fixed 12-byte IV takes the short path in ComputeJ0. key must have 16 readable bytes, as no
// length comes with the pointer.
bool VAesGcm::Seal128(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int32_t aadLength,
                      const uint8_t* plaintext, int32_t length, uint8_t* ciphertext, uint8_t* tag) {
    return Seal(key, 16, iv, 12, aad, aadLength, plaintext, length, ciphertext, tag);
}

bool VAesGcm::Seal256(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int32_t aadLength,
                      const uint8_t* plaintext, int32_t length, uint8_t* ciphertext, uint8_t* tag) {
    return Seal(key, 32, iv, 12, aad, aadLength, plaintext, length, ciphertext, tag);
}

// Uses the same fixed sizes as Seal128, so it opens what that seals.
bool VAesGcm::Open128(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int32_t aadLength,
                      const uint8_t* ciphertext, int32_t length, const uint8_t* tag, uint8_t* plaintext) {
    return Open(key, 16, iv, 12, aad, aadLength, ciphertext, length, tag, plaintext);
}

bool VAesGcm::Open256(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int32_t aadLength,
                      const uint8_t* ciphertext, int32_t length, const uint8_t* tag, uint8_t* plaintext) {
    return Open(key, 32, iv, 12, aad, aadLength, ciphertext, length, tag, plaintext);
}
