/*
 * Runs AES on bit planes: Pack spreads one or two blocks over eight words, the round steps
 * transform those words and Unpack gathers the bytes again. The helpers do the field arithmetic
 * and the row and column moves, which EncryptPair and DecryptPair string into rounds. ExpandKey
 * has to run first, as it supplies the round count and the plane keys. ECB, CTR and CBC decryption
 * take blocks in pairs, with single blocks for the rest; CBC encryption goes block by block.
 */
#include "Crypto/VAesBitsliced.h"

#include "Crypto/VAes.h"
#include "Crypto/VAesSupport.h"

#include <cstring>

using namespace vaes_detail;

namespace {

// GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (FIPS 197 section 4.2) on bit planes: c holds the 15
// coefficient planes of an unreduced product; x^8 folds back as x^4 + x^3 + x + 1.
inline void Reduce(uint32_t* c, uint32_t* r) {
    // Goes from the top down because a fold can land on a plane that is itself too high: c[14]
    // reaches c[9] and c[10], which later turns fold.
    for (int k = 14; k >= 8; --k) {
        c[k - 8] ^= c[k];
        c[k - 7] ^= c[k];
        c[k - 5] ^= c[k];
        c[k - 4] ^= c[k];
    }
    for (int i = 0; i < 8; ++i) r[i] = c[i];
}

// The product builds up in c before r is written, so r may be a or b; GfInvert relies on that.
inline void GfMul(const uint32_t* a, const uint32_t* b, uint32_t* r) {
    uint32_t c[15] = {};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) c[i + j] ^= a[i] & b[j];
    Reduce(c, r);
}

inline void GfSquare(const uint32_t* a, uint32_t* r) {
    uint32_t c[15] = {};
    // Cross terms of a square cancel over GF(2), so coefficient i just moves to 2i: x + 1 becomes
    // x^2 + 1.
    for (int i = 0; i < 8; ++i) c[2 * i] = a[i];
    Reduce(c, r);
}

// x^254 = x^-1 for x != 0 and 0 for 0, through x^2, x^3, x^6, x^12, x^15, x^240, x^252, x^254.
void GfInvert(uint32_t* x) {
    uint32_t x2[8], x3[8], x12[8], x15[8], t[8];
    GfSquare(x, x2);
    GfMul(x2, x, x3);
    GfSquare(x3, t);
    GfSquare(t, x12);
    GfMul(x12, x3, x15);
    // Four squarings take x^15 to x^240; the two products below add 12 and 2 to the exponent.
    GfSquare(x15, t);
    GfSquare(t, t);
    GfSquare(t, t);
    GfSquare(t, t);
    GfMul(t, x12, t);
    GfMul(t, x2, x);
    SecureZero(x2, sizeof x2);
    SecureZero(x3, sizeof x3);
    SecureZero(x12, sizeof x12);
    SecureZero(x15, sizeof x15);
    SecureZero(t, sizeof t);
}

// FIPS 197 section 5.1.1: b_i = a_i + a_(i+4) + a_(i+5) + a_(i+6) + a_(i+7) + c_i, c = 0x63.
void AffineForward(uint32_t* q) {
    uint32_t a[8];
    for (int i = 0; i < 8; ++i) a[i] = q[i];
    for (int i = 0; i < 8; ++i)
        q[i] = a[i] ^ a[(i + 4) & 7] ^ a[(i + 5) & 7] ^ a[(i + 6) & 7] ^ a[(i + 7) & 7];
    // The set bits of 0x63 are 0, 1, 5 and 6, and each flips its plane for all 32 bytes. A zero
    // byte comes out as 0x63.
    q[0] = ~q[0];
    q[1] = ~q[1];
    q[5] = ~q[5];
    q[6] = ~q[6];
    SecureZero(a, sizeof a);
}

// The inverse affine map (FIPS 197 section 5.3.2): b_i = a_(i+2) + a_(i+5) + a_(i+7) + d_i,
// d = 0x05.
void AffineInverse(uint32_t* q) {
    uint32_t a[8];
    for (int i = 0; i < 8; ++i) a[i] = q[i];
    for (int i = 0; i < 8; ++i) q[i] = a[(i + 2) & 7] ^ a[(i + 5) & 7] ^ a[(i + 7) & 7];
    // The XORs above turn 0x63 into 0x05, which these two flips clear to 0, the byte SubBytes
    // started from.
    q[0] = ~q[0];
    q[2] = ~q[2];
    SecureZero(a, sizeof a);
}

// Row r of column c moves to column (c - r) mod 4; columns are 4-bit groups inside each half.
inline uint32_t ShiftRowsPlane(uint32_t x) {
    // Rows 1 to 3 need two masks each, one for columns that move straight and one for those that
    // wrap: byte 5 goes from bit 5 to bit 1, byte 1 from bit 1 to bit 13. The masks also drop bits
    // that a shift carries into the other block's half.
    return (x & 0x11111111u) | ((x >> 4) & 0x02220222u) | ((x << 12) & 0x20002000u) |
           ((x >> 8) & 0x00440044u) | ((x << 8) & 0x44004400u) | ((x << 4) & 0x88808880u) |
           ((x >> 12) & 0x00080008u);
}

inline uint32_t InvShiftRowsPlane(uint32_t x) {
    // The opposite moves: row 1 goes from bit 1 to bit 5 and wraps from bit 13 to bit 1. Row 2
    // moves two columns either way, so its masks match those above.
    return (x & 0x11111111u) | ((x << 4) & 0x22202220u) | ((x >> 12) & 0x00020002u) |
           ((x >> 8) & 0x00440044u) | ((x << 8) & 0x44004400u) | ((x >> 4) & 0x08880888u) |
           ((x << 12) & 0x80008000u);
}

// Row r of every column takes the value of row (r + n) mod 4.
inline uint32_t Rot1(uint32_t x) { return ((x >> 1) & 0x77777777u) | ((x << 3) & 0x88888888u); }
inline uint32_t Rot2(uint32_t x) { return ((x >> 2) & 0x33333333u) | ((x << 2) & 0xCCCCCCCCu); }
inline uint32_t Rot3(uint32_t x) { return ((x >> 3) & 0x11111111u) | ((x << 1) & 0xEEEEEEEEu); }

inline void XTime(const uint32_t* a, uint32_t* t) {
    // The old top plane folds back into planes 0, 1, 3 and 4, so a byte 0x80 becomes 0x1b.
    const uint32_t a7 = a[7];
    t[7] = a[6];
    t[6] = a[5];
    t[5] = a[4];
    t[4] = a[3] ^ a7;
    t[3] = a[2] ^ a7;
    t[2] = a[1];
    t[1] = a[0] ^ a7;
    t[0] = a7;
}

// 2 s_r + 3 s_(r+1) + s_(r+2) + s_(r+3) per column (FIPS 197 section 5.1.3).
void MixColumns(uint32_t* q) {
    uint32_t t[8];
    XTime(q, t);
    // Rot1(t ^ q) is the 3 s_(r+1) term, since 3s = 2s + s. Plane k needs only t[k] and q[k], so q
    // can be overwritten as it goes. A column 1, 0, 0, 0 becomes 2, 1, 1, 3.
    for (int k = 0; k < 8; ++k) q[k] = t[k] ^ Rot1(t[k] ^ q[k]) ^ Rot2(q[k]) ^ Rot3(q[k]);
    SecureZero(t, sizeof t);
}

// The InvMixColumns matrix (14, 11, 13, 9) is the MixColumns matrix times the circulant
// (5, 0, 4, 0), so the state is first multiplied by that: s_r + 4 (s_r + s_(r+2)).
void InvMixColumns(uint32_t* q) {
    uint32_t u[8], v[8];
    for (int k = 0; k < 8; ++k) u[k] = q[k] ^ Rot2(q[k]);
    XTime(u, v);
    // The second doubling puts 4 (s_r + s_(r+2)) back in u. A column 1, 0, 0, 0 becomes 5, 0, 4, 0
    // below, and MixColumns makes its first byte 10 ^ 4 = 14.
    XTime(v, u);
    for (int k = 0; k < 8; ++k) q[k] ^= u[k];
    MixColumns(q);
    SecureZero(u, sizeof u);
    SecureZero(v, sizeof v);
}

inline void AddRoundKey(uint32_t* q, const uint32_t* rk) {
    for (int k = 0; k < 8; ++k) q[k] ^= rk[k];
}

inline void ShiftRows(uint32_t* q) {
    for (int k = 0; k < 8; ++k) q[k] = ShiftRowsPlane(q[k]);
}

inline void InvShiftRows(uint32_t* q) {
    for (int k = 0; k < 8; ++k) q[k] = InvShiftRowsPlane(q[k]);
}

}  // namespace

void VAesSoft::SubBytes(uint32_t* q) {
    GfInvert(q);
    AffineForward(q);
}

void VAesSoft::InvSubBytes(uint32_t* q) {
    // Undoes SubBytes in reverse order; GfInvert is its own inverse, 0 included.
    AffineInverse(q);
    GfInvert(q);
}

void VAesSoft::Pack(const uint8_t* first, const uint8_t* second, uint32_t* q) {
    for (int k = 0; k < 8; ++k) q[k] = 0;
    for (int j = 0; j < 16; ++j) {
        const uint32_t a = first[j];
        const uint32_t b = second ? second[j] : 0;
        for (int k = 0; k < 8; ++k) q[k] |= (((a >> k) & 1u) << j) | (((b >> k) & 1u) << (16 + j));
    }
}

void VAesSoft::Unpack(const uint32_t* q, uint8_t* first, uint8_t* second) {
    for (int j = 0; j < 16; ++j) {
        uint32_t a = 0, b = 0;
        for (int k = 0; k < 8; ++k) {
            a |= ((q[k] >> j) & 1u) << k;
            b |= ((q[k] >> (16 + j)) & 1u) << k;
        }
        first[j] = uint8_t(a);
        if (second) second[j] = uint8_t(b);
    }
}

void VAesSoft::SubWord(uint8_t* word) {
    // The circuit works on whole blocks, so the word rides in the first four bytes and the other
    // twelve results are dropped.
    uint8_t block[16] = {};
    std::memcpy(block, word, 4);
    uint32_t q[8];
    Pack(block, nullptr, q);
    SubBytes(q);
    Unpack(q, block, nullptr);
    std::memcpy(word, block, 4);
    SecureZero(block, sizeof block);
    SecureZero(q, sizeof q);
}

void VAesSoft::ExpandKey(const uint8_t* key, int32_t keyLength, int32_t* rounds, uint32_t schedule[][8]) {
    // Key words: 4, 6 or 8, for 10, 12 or 14 rounds. A 16-byte key expands to 4 * 11 = 44 words.
    const int nk = keyLength / 4;
    const int nr = nk + 6;
    *rounds = nr;
    uint8_t w[VAes::kScheduleKeys * 16];
    uint8_t t[4];
    std::memcpy(w, key, size_t(keyLength));
    uint32_t rcon = 1;
    const int total = 4 * (nr + 1);
    for (int i = nk; i < total; ++i) {
        std::memcpy(t, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            const uint8_t first = t[0];
            t[0] = t[1];
            t[1] = t[2];
            t[2] = t[3];
            t[3] = first;
            SubWord(t);
            t[0] ^= uint8_t(rcon);
            // Doubles the constant in GF(2^8) without a branch: the mask is all ones when bit 7 is
            // set. A 16-byte key gets that far, its last two constants being 0x1b and 0x36.
            rcon = ((rcon << 1) ^ (0x1bu & (0u - (rcon >> 7)))) & 0xffu;
        } else if (nk == 8 && i % nk == 4) {
            // Only 32-byte keys take this extra substitution, halfway through each group of eight
            // words.
            SubWord(t);
        }
        for (int k = 0; k < 4; ++k) w[4 * i + k] = w[4 * (i - nk) + k] ^ t[k];
        SecureZero(t, sizeof t);
    }
    for (int r = 0; r <= nr; ++r) Pack(w + 16 * r, w + 16 * r, schedule[r]);
    SecureZero(w, sizeof w);
}

void VAesSoft::EncryptPair(uint32_t* q, int32_t rounds, const uint32_t schedule[][8]) {
    AddRoundKey(q, schedule[0]);
    for (int r = 1; r < rounds; ++r) {
        SubBytes(q);
        ShiftRows(q);
        MixColumns(q);
        AddRoundKey(q, schedule[r]);
    }
    // The last round has no MixColumns, so it stands outside the loop.
    SubBytes(q);
    ShiftRows(q);
    AddRoundKey(q, schedule[rounds]);
}

void VAesSoft::DecryptPair(uint32_t* q, int32_t rounds, const uint32_t schedule[][8]) {
    AddRoundKey(q, schedule[rounds]);
    for (int r = rounds - 1; r >= 1; --r) {
        InvShiftRows(q);
        InvSubBytes(q);
        // The key goes in before InvMixColumns, the exact reverse of encryption; the other way
        // round, the round keys would have to pass through InvMixColumns too.
        AddRoundKey(q, schedule[r]);
        InvMixColumns(q);
    }
    InvShiftRows(q);
    InvSubBytes(q);
    AddRoundKey(q, schedule[0]);
}

void VAesSoft::EncryptEcb(const uint32_t schedule[][8], int32_t rounds, const uint8_t* in, int32_t length,
                          uint8_t* out) {
    uint32_t q[8];
    int32_t off = 0;
    for (; length - off >= 32; off += 32) {
        // Both blocks are read before either is written, so in may equal out.
        Pack(in + off, in + off + 16, q);
        EncryptPair(q, rounds, schedule);
        Unpack(q, out + off, out + off + 16);
    }
    // At most one whole block is left, as from 48 bytes; a shorter tail is neither read nor
    // written.
    if (length - off >= 16) {
        Pack(in + off, nullptr, q);
        EncryptPair(q, rounds, schedule);
        Unpack(q, out + off, nullptr);
    }
    SecureZero(q, sizeof q);
}

void VAesSoft::DecryptEcb(const uint32_t schedule[][8], int32_t rounds, const uint8_t* in, int32_t length,
                          uint8_t* out) {
    uint32_t q[8];
    int32_t off = 0;
    for (; length - off >= 32; off += 32) {
        Pack(in + off, in + off + 16, q);
        DecryptPair(q, rounds, schedule);
        Unpack(q, out + off, out + off + 16);
    }
    if (length - off >= 16) {
        Pack(in + off, nullptr, q);
        DecryptPair(q, rounds, schedule);
        Unpack(q, out + off, nullptr);
    }
    SecureZero(q, sizeof q);
}

void VAesSoft::CtrXor(const uint32_t schedule[][8], int32_t rounds, uint8_t* counter, const uint8_t* in,
                      int32_t length, uint8_t* out) {
    uint8_t blocks[32];
    uint8_t stream[32];
    uint32_t q[8];
    // Only the last four bytes count, modulo 2^32: 0xffffffff is followed by 0 and the first
    // twelve bytes stay fixed.
    uint32_t ctr = VLoadBe32(counter + 12);
    std::memcpy(blocks, counter, 12);
    std::memcpy(blocks + 16, counter, 12);
    int32_t off = 0;
    while (length - off >= 32) {
        VStoreBe32(blocks + 12, ctr);
        VStoreBe32(blocks + 28, ctr + 1);
        ctr += 2;
        // The counter may be secret (a GCM J0 from a long IV): keep the compiler from turning it
        // into the loop's induction variable, which would make the exit test depend on it.
        __asm__("" : "+r"(ctr));
        Pack(blocks, blocks + 16, q);
        EncryptPair(q, rounds, schedule);
        Unpack(q, stream, stream + 16);
        for (int i = 0; i < 32; ++i) out[off + i] = uint8_t(in[off + i] ^ stream[i]);
        off += 32;
    }
    // Up to 31 bytes remain. A length of 40 takes one pair and one 8-byte turn and moves the
    // counter on by 3.
    while (off < length) {
        VStoreBe32(blocks + 12, ctr);
        ctr += 1;
        __asm__("" : "+r"(ctr));
        Pack(blocks, nullptr, q);
        EncryptPair(q, rounds, schedule);
        Unpack(q, stream, nullptr);
        const int32_t n = length - off < 16 ? length - off : 16;
        for (int32_t i = 0; i < n; ++i) out[off + i] = uint8_t(in[off + i] ^ stream[i]);
        off += n;
    }
    // Hands back the next unused counter. The rest of a partly used stream block is dropped, so a
    // second call continues the message only if this length was a multiple of 16.
    VStoreBe32(counter + 12, ctr);
    SecureZero(blocks, sizeof blocks);
    SecureZero(stream, sizeof stream);
    SecureZero(q, sizeof q);
}

// CBC on the software back end (NIST SP 800-38A section 6.2). Both read a block (decryption: a
// pair) before writing its place, so in-place operation works.
bool VAesCbc::DecryptSoftware(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                              const uint8_t* key, int32_t keyLength) {
    // Whole blocks only, at least one; padding is left to the caller. A refusal comes before out
    // or iv is touched.
    if (!in || !out || !iv || !key || length < 16 || length % 16 != 0 ||
        PartiallyOverlap(in, out, uint64_t(length)))
        return false;
    VAes aes;
    if (!aes.SetKeySoftware(key, keyLength)) return false;
    const auto schedule = aes.SoftwareSchedule();
    const int32_t rounds = aes.Rounds();
    uint8_t v[16], c[32], p[32];
    uint32_t q[8];
    std::memcpy(v, iv, 16);
    int32_t off = 0;
    for (; length - off >= 32; off += 32) {
        // With out equal to in, the ciphertext is about to be overwritten, yet the second block
        // and the next v still need it.
        std::memcpy(c, in + off, 32);
        VAesSoft::Pack(c, c + 16, q);
        VAesSoft::DecryptPair(q, rounds, schedule);
        VAesSoft::Unpack(q, p, p + 16);
        for (int i = 0; i < 16; ++i) {
            out[off + i] = uint8_t(p[i] ^ v[i]);
            out[off + 16 + i] = uint8_t(p[16 + i] ^ c[i]);
        }
        std::memcpy(v, c + 16, 16);
    }
    if (off < length) {
        std::memcpy(c, in + off, 16);
        aes.DecryptBlock(c, p);
        for (int i = 0; i < 16; ++i) out[off + i] = uint8_t(p[i] ^ v[i]);
        std::memcpy(v, c, 16);
    }
    // The last ciphertext block becomes the IV, so a further call carries on the chain.
    std::memcpy(iv, v, 16);
    SecureZero(v, sizeof v);
    SecureZero(c, sizeof c);
    SecureZero(p, sizeof p);
    SecureZero(q, sizeof q);
    return true;
}

bool VAesCbc::EncryptSoftware(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                              const uint8_t* key, int32_t keyLength) {
    if (!in || !out || !iv || !key || length < 16 || length % 16 != 0 ||
        PartiallyOverlap(in, out, uint64_t(length)))
        return false;
    VAes aes;
    if (!aes.SetKeySoftware(key, keyLength)) return false;
    uint8_t t[16];
    std::memcpy(t, iv, 16);
    // Each block needs the ciphertext before it, so this cannot work in pairs as decryption does.
    // t is both the chain value and the work block.
    for (int32_t off = 0; off < length; off += 16) {
        for (int i = 0; i < 16; ++i) t[i] ^= in[off + i];
        aes.EncryptBlock(t, t);
        std::memcpy(out + off, t, 16);
    }
    std::memcpy(iv, t, 16);
    SecureZero(t, sizeof t);
    return true;
}
