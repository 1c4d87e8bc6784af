#include "Crypto/VAesNi.h"

#include "Crypto/VAesSupport.h"

#include <cstring>
#include <emmintrin.h>
#include <wmmintrin.h>

using namespace vaes_detail;

#define VAES_NI __attribute__((target("aes,sse2")))

namespace {

constexpr int kKeys = 15;

inline bool ValidRounds(int32_t r) { return r == 10 || r == 12 || r == 14; }

VAES_NI inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VAES_NI inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Local copy of a schedule; wiped by WipeKeys before the caller returns.
VAES_NI inline void LoadKeys(const uint8_t* schedule, int32_t rounds, __m128i* rk) {
    for (int i = 0; i <= rounds; ++i) rk[i] = Load(schedule + 16 * i);
}

inline void WipeKeys(__m128i* rk) { SecureZero(rk, sizeof(__m128i) * kKeys); }

VAES_NI inline __m128i Encrypt1(__m128i x, const __m128i* rk, int32_t rounds) {
    x = _mm_xor_si128(x, rk[0]);
    for (int i = 1; i < rounds; ++i) x = _mm_aesenc_si128(x, rk[i]);
    return _mm_aesenclast_si128(x, rk[rounds]);
}

VAES_NI inline __m128i Decrypt1(__m128i x, const __m128i* rk, int32_t rounds) {
    x = _mm_xor_si128(x, rk[0]);
    for (int i = 1; i < rounds; ++i) x = _mm_aesdec_si128(x, rk[i]);
    return _mm_aesdeclast_si128(x, rk[rounds]);
}

// n independent blocks through the rounds together, so the instruction latencies overlap.
template <int N, bool kDecrypt> VAES_NI inline void RoundsN(__m128i* b, const __m128i* rk, int32_t rounds) {
    for (int j = 0; j < N; ++j) b[j] = _mm_xor_si128(b[j], rk[0]);
    for (int i = 1; i < rounds; ++i) {
        const __m128i k = rk[i];
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) b[j] = kDecrypt ? _mm_aesdec_si128(b[j], k) : _mm_aesenc_si128(b[j], k);
    }
    const __m128i k = rk[rounds];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j)
        b[j] = kDecrypt ? _mm_aesdeclast_si128(b[j], k) : _mm_aesenclast_si128(b[j], k);
}

template <int N> VAES_NI inline void EncryptN(__m128i* b, const __m128i* rk, int32_t rounds) {
    RoundsN<N, false>(b, rk, rounds);
}

template <int N> VAES_NI inline void DecryptN(__m128i* b, const __m128i* rk, int32_t rounds) {
    RoundsN<N, true>(b, rk, rounds);
}

// One step of the FIPS 197 expansion for four words at once: w_i = w_(i-Nk) + ... prefix XOR.
VAES_NI inline __m128i PrefixXor(__m128i k) {
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

// SubWord of one word: with the word in all four columns ShiftRows changes nothing, so the
// last-round instruction with a zero round key is SubBytes alone.
VAES_NI inline uint32_t SubWordNi(uint32_t w) {
    return uint32_t(_mm_cvtsi128_si32(_mm_aesenclast_si128(_mm_set1_epi32(int(w)), _mm_setzero_si128())));
}

bool BulkRefused(const uint8_t* in, int32_t length, const uint8_t* out) {
    return !in || !out || length <= 0 || length % 16 != 0 || PartiallyOverlap(in, out, uint64_t(length));
}

}  // namespace

#define VAES_EXPAND128(i, rcon)                                                                              \
    rk[i] = _mm_xor_si128(PrefixXor(rk[i - 1]),                                                              \
                          _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xff))

VAES_NI void VAesNi::ExpandKey128(const uint8_t* key, uint8_t* schedule) {
    __m128i rk[11];
    rk[0] = Load(key);
    VAES_EXPAND128(1, 0x01);
    VAES_EXPAND128(2, 0x02);
    VAES_EXPAND128(3, 0x04);
    VAES_EXPAND128(4, 0x08);
    VAES_EXPAND128(5, 0x10);
    VAES_EXPAND128(6, 0x20);
    VAES_EXPAND128(7, 0x40);
    VAES_EXPAND128(8, 0x80);
    VAES_EXPAND128(9, 0x1b);
    VAES_EXPAND128(10, 0x36);
    for (int i = 0; i < 11; ++i) Store(schedule + 16 * i, rk[i]);
    SecureZero(rk, sizeof rk);
}

// Even keys take RotWord(SubWord) and Rcon of the previous key's last word, odd keys SubWord alone.
#define VAES_EXPAND256_EVEN(i, rcon)                                                                         \
    rk[i] = _mm_xor_si128(PrefixXor(rk[i - 2]),                                                              \
                          _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xff))
#define VAES_EXPAND256_ODD(i)                                                                                \
    rk[i] = _mm_xor_si128(PrefixXor(rk[i - 2]),                                                              \
                          _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], 0), 0xaa))

VAES_NI void VAesNi::ExpandKey256(const uint8_t* key, uint8_t* schedule) {
    __m128i rk[15];
    rk[0] = Load(key);
    rk[1] = Load(key + 16);
    VAES_EXPAND256_EVEN(2, 0x01);
    VAES_EXPAND256_ODD(3);
    VAES_EXPAND256_EVEN(4, 0x02);
    VAES_EXPAND256_ODD(5);
    VAES_EXPAND256_EVEN(6, 0x04);
    VAES_EXPAND256_ODD(7);
    VAES_EXPAND256_EVEN(8, 0x08);
    VAES_EXPAND256_ODD(9);
    VAES_EXPAND256_EVEN(10, 0x10);
    VAES_EXPAND256_ODD(11);
    VAES_EXPAND256_EVEN(12, 0x20);
    VAES_EXPAND256_ODD(13);
    VAES_EXPAND256_EVEN(14, 0x40);
    for (int i = 0; i < 15; ++i) Store(schedule + 16 * i, rk[i]);
    SecureZero(rk, sizeof rk);
}

// Word by word (FIPS 197 section 5.2) with Nk = 6; words are little-endian loads of their bytes,
// so RotWord is a rotation right by 8 and Rcon goes into the low byte.
VAES_NI void VAesNi::ExpandKey192(const uint8_t* key, uint8_t* schedule) {
    uint32_t w[52];
    std::memcpy(w, key, 24);
    uint32_t rcon = 1;
    for (int i = 6; i < 52; ++i) {
        uint32_t t = w[i - 1];
        if (i % 6 == 0) {
            t = SubWordNi((t >> 8) | (t << 24)) ^ rcon;
            rcon = ((rcon << 1) ^ (0x1bu & (0u - (rcon >> 7)))) & 0xffu;
        }
        w[i] = w[i - 6] ^ t;
    }
    std::memcpy(schedule, w, sizeof w);
    SecureZero(w, sizeof w);
}

void VAesNi::ExpandKey(const uint8_t* key, int32_t keyLength, uint8_t* schedule) {
    if (!schedule) return;
    SecureZero(schedule, kKeys * 16);
    if (!key) return;
    if (keyLength == 16) ExpandKey128(key, schedule);
    else if (keyLength == 24) ExpandKey192(key, schedule);
    else if (keyLength == 32) ExpandKey256(key, schedule);
}

VAES_NI void VAesNi::MakeDecryptKeys(const uint8_t* enc, int32_t rounds, uint8_t* dec) {
    if (!dec) return;
    SecureZero(dec, kKeys * 16);
    if (!enc || !ValidRounds(rounds)) return;
    Store(dec, Load(enc + 16 * rounds));
    for (int i = 1; i < rounds; ++i) Store(dec + 16 * i, _mm_aesimc_si128(Load(enc + 16 * (rounds - i))));
    Store(dec + 16 * rounds, Load(enc));
}

VAES_NI void VAesNi::EncryptBlock(const uint8_t* schedule, int32_t rounds, const uint8_t* in, uint8_t* out) {
    if (!out) return;
    if (!schedule || !in || !ValidRounds(rounds)) {
        std::memset(out, 0, 16);
        return;
    }
    __m128i rk[kKeys];
    LoadKeys(schedule, rounds, rk);
    Store(out, Encrypt1(Load(in), rk, rounds));
    WipeKeys(rk);
}

VAES_NI void VAesNi::DecryptBlock(const uint8_t* schedule, int32_t rounds, const uint8_t* in, uint8_t* out) {
    if (!out) return;
    if (!schedule || !in || !ValidRounds(rounds)) {
        std::memset(out, 0, 16);
        return;
    }
    __m128i rk[kKeys];
    LoadKeys(schedule, rounds, rk);
    Store(out, Decrypt1(Load(in), rk, rounds));
    WipeKeys(rk);
}

namespace {

// ECB in either direction: eight blocks at a time through the pipelined rounds, then one by one.
template <bool kDecrypt>
VAES_NI bool EcbBlocks(const uint8_t* schedule, int32_t rounds, const uint8_t* in, int32_t length,
                       uint8_t* out) {
    if (!schedule || !ValidRounds(rounds) || BulkRefused(in, length, out)) return false;
    __m128i rk[kKeys];
    __m128i b[8];
    LoadKeys(schedule, rounds, rk);
    int32_t off = 0;
    for (; length - off >= 128; off += 128) {
        for (int j = 0; j < 8; ++j) b[j] = Load(in + off + 16 * j);
        if constexpr (kDecrypt) DecryptN<8>(b, rk, rounds);
        else EncryptN<8>(b, rk, rounds);
        for (int j = 0; j < 8; ++j) Store(out + off + 16 * j, b[j]);
    }
    for (; off < length; off += 16)
        Store(out + off,
              kDecrypt ? Decrypt1(Load(in + off), rk, rounds) : Encrypt1(Load(in + off), rk, rounds));
    WipeKeys(rk);
    SecureZero(b, sizeof b);
    return true;
}

}  // namespace

bool VAesNi::EncryptEcb(const uint8_t* schedule, int32_t rounds, const uint8_t* in, int32_t length,
                        uint8_t* out) {
    return EcbBlocks<false>(schedule, rounds, in, length, out);
}

bool VAesNi::DecryptEcb(const uint8_t* schedule, int32_t rounds, const uint8_t* in, int32_t length,
                        uint8_t* out) {
    return EcbBlocks<true>(schedule, rounds, in, length, out);
}

VAES_NI bool VAesNi::CbcEncrypt(const uint8_t* key, int32_t keyLength, int32_t rounds, uint8_t* iv,
                                const uint8_t* in, int32_t length, uint8_t* out) {
    if (!key || !iv || !ValidKeyLength(keyLength) || rounds != keyLength / 4 + 6 ||
        BulkRefused(in, length, out))
        return false;
    alignas(16) uint8_t schedule[kKeys * 16];
    ExpandKey(key, keyLength, schedule);
    __m128i rk[kKeys];
    LoadKeys(schedule, rounds, rk);
    __m128i v = Load(iv);
    for (int32_t off = 0; off < length; off += 16) {
        v = Encrypt1(_mm_xor_si128(v, Load(in + off)), rk, rounds);
        Store(out + off, v);
    }
    Store(iv, v);
    WipeKeys(rk);
    SecureZero(schedule, sizeof schedule);
    return true;
}

VAES_NI bool VAesNi::CbcDecrypt(const uint8_t* key, int32_t keyLength, int32_t rounds, uint8_t* iv,
                                const uint8_t* in, int32_t length, uint8_t* out) {
    if (!key || !iv || !ValidKeyLength(keyLength) || rounds != keyLength / 4 + 6 ||
        BulkRefused(in, length, out))
        return false;
    alignas(16) uint8_t enc[kKeys * 16];
    alignas(16) uint8_t dec[kKeys * 16];
    ExpandKey(key, keyLength, enc);
    MakeDecryptKeys(enc, rounds, dec);
    __m128i rk[kKeys];
    LoadKeys(dec, rounds, rk);
    __m128i v = Load(iv);
    __m128i c[4], b[4];
    int32_t off = 0;
    for (; length - off >= 64; off += 64) {
        for (int j = 0; j < 4; ++j) b[j] = c[j] = Load(in + off + 16 * j);
        DecryptN<4>(b, rk, rounds);
        Store(out + off, _mm_xor_si128(b[0], v));
        for (int j = 1; j < 4; ++j) Store(out + off + 16 * j, _mm_xor_si128(b[j], c[j - 1]));
        v = c[3];
    }
    for (; off < length; off += 16) {
        const __m128i cb = Load(in + off);
        Store(out + off, _mm_xor_si128(Decrypt1(cb, rk, rounds), v));
        v = cb;
    }
    Store(iv, v);
    WipeKeys(rk);
    SecureZero(b, sizeof b);
    SecureZero(enc, sizeof enc);
    SecureZero(dec, sizeof dec);
    return true;
}

bool VAesNi::CbcEncrypt128(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv, const uint8_t* key) {
    return CbcEncrypt(key, 16, 10, iv, in, length, out);
}
bool VAesNi::CbcDecrypt128(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv, const uint8_t* key) {
    return CbcDecrypt(key, 16, 10, iv, in, length, out);
}
bool VAesNi::CbcEncrypt256(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv, const uint8_t* key) {
    return CbcEncrypt(key, 32, 14, iv, in, length, out);
}
bool VAesNi::CbcDecrypt256(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv, const uint8_t* key) {
    return CbcDecrypt(key, 32, 14, iv, in, length, out);
}

// Counter blocks are the fixed 12-byte prefix and the big-endian 32-bit counter; the counter
// wraps within its four bytes (NIST SP 800-38A appendix B.1 with m = 32).
// The counter block XOR round key 0, for counter value c: the prefix part is fixed, so only
// the last lane changes per block.
VAES_NI inline __m128i CounterBlock(__m128i prefixXorKey0, uint32_t c) {
    return _mm_xor_si128(prefixXorKey0, _mm_slli_si128(_mm_cvtsi32_si128(int(__builtin_bswap32(c))), 12));
}

#define VAES_ROUND8(op, k)                                                                                   \
    do {                                                                                                     \
        const __m128i key_ = (k);                                                                            \
        b0 = op(b0, key_);                                                                                   \
        b1 = op(b1, key_);                                                                                   \
        b2 = op(b2, key_);                                                                                   \
        b3 = op(b3, key_);                                                                                   \
        b4 = op(b4, key_);                                                                                   \
        b5 = op(b5, key_);                                                                                   \
        b6 = op(b6, key_);                                                                                   \
        b7 = op(b7, key_);                                                                                   \
    } while (0)

#define VAES_XOR_STORE(j, b) Store(out + off + 16 * (j), _mm_xor_si128((b), Load(in + off + 16 * (j))))

// Counter blocks are the fixed 12-byte prefix and the big-endian 32-bit counter; the counter
// wraps within its four bytes (NIST SP 800-38A appendix B.1 with m = 32).
VAES_NI void VAesNi::CtrXorCore(const uint8_t* schedule, int32_t rounds, uint8_t* counter, const uint8_t* in,
                                int32_t length, uint8_t* out) {
    __m128i rk[kKeys];
    LoadKeys(schedule, rounds, rk);
    alignas(16) uint8_t prefix[16];
    std::memcpy(prefix, counter, 12);
    std::memset(prefix + 12, 0, 4);
    const __m128i base = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(prefix)), rk[0]);
    uint32_t ctr = VLoadBe32(counter + 12);
    int32_t off = 0;
    for (; length - off >= 128; off += 128) {
        __m128i b0 = CounterBlock(base, ctr), b1 = CounterBlock(base, ctr + 1),
                b2 = CounterBlock(base, ctr + 2), b3 = CounterBlock(base, ctr + 3),
                b4 = CounterBlock(base, ctr + 4), b5 = CounterBlock(base, ctr + 5),
                b6 = CounterBlock(base, ctr + 6), b7 = CounterBlock(base, ctr + 7);
        ctr += 8;
        // The counter may be secret (GCM J0 from a long IV); keep it out of the loop's exit test.
        __asm__("" : "+r"(ctr));
        for (int i = 1; i < rounds; ++i) VAES_ROUND8(_mm_aesenc_si128, rk[i]);
        VAES_ROUND8(_mm_aesenclast_si128, rk[rounds]);
        VAES_XOR_STORE(0, b0);
        VAES_XOR_STORE(1, b1);
        VAES_XOR_STORE(2, b2);
        VAES_XOR_STORE(3, b3);
        VAES_XOR_STORE(4, b4);
        VAES_XOR_STORE(5, b5);
        VAES_XOR_STORE(6, b6);
        VAES_XOR_STORE(7, b7);
    }
    for (; length - off >= 64; off += 64) {
        __m128i b0 = CounterBlock(base, ctr), b1 = CounterBlock(base, ctr + 1),
                b2 = CounterBlock(base, ctr + 2), b3 = CounterBlock(base, ctr + 3);
        ctr += 4;
        __asm__("" : "+r"(ctr));
        for (int i = 1; i < rounds; ++i) {
            const __m128i k = rk[i];
            b0 = _mm_aesenc_si128(b0, k);
            b1 = _mm_aesenc_si128(b1, k);
            b2 = _mm_aesenc_si128(b2, k);
            b3 = _mm_aesenc_si128(b3, k);
        }
        const __m128i k = rk[rounds];
        VAES_XOR_STORE(0, _mm_aesenclast_si128(b0, k));
        VAES_XOR_STORE(1, _mm_aesenclast_si128(b1, k));
        VAES_XOR_STORE(2, _mm_aesenclast_si128(b2, k));
        VAES_XOR_STORE(3, _mm_aesenclast_si128(b3, k));
    }
    alignas(16) uint8_t stream[16];
    for (; off < length; off += 16) {
        __m128i b = CounterBlock(base, ctr);
        ctr += 1;
        __asm__("" : "+r"(ctr));
        for (int i = 1; i < rounds; ++i) b = _mm_aesenc_si128(b, rk[i]);
        b = _mm_aesenclast_si128(b, rk[rounds]);
        if (length - off >= 16) {
            VAES_XOR_STORE(0, b);
        } else {
            // A partial last block uses the leading bytes of its keystream block.
            Store(stream, b);
            for (int32_t i = 0; off + i < length; ++i) out[off + i] = uint8_t(in[off + i] ^ stream[i]);
        }
    }
    VStoreBe32(counter + 12, ctr);
    WipeKeys(rk);
    SecureZero(stream, sizeof stream);
}

bool VAesNi::CtrXor(const uint8_t* schedule, int32_t rounds, uint8_t* counter, const uint8_t* in,
                    int32_t length, uint8_t* out) {
    if (!schedule || !counter || !in || !out || length <= 0 || !ValidRounds(rounds) ||
        PartiallyOverlap(in, out, uint64_t(length)))
        return false;
    CtrXorCore(schedule, rounds, counter, in, length, out);
    return true;
}

namespace {

void EncryptWithKey(const uint8_t* in, uint8_t* out, const uint8_t* key, int32_t keyLength) {
    if (!out) return;
    if (!in || !key) {
        std::memset(out, 0, 16);
        return;
    }
    alignas(16) uint8_t schedule[kKeys * 16];
    VAesNi::ExpandKey(key, keyLength, schedule);
    VAesNi::EncryptBlock(schedule, keyLength / 4 + 6, in, out);
    SecureZero(schedule, sizeof schedule);
}

}  // namespace

void VAesNi::EncryptBlockWithKey128(const uint8_t* in, uint8_t* out, const uint8_t* key) {
    EncryptWithKey(in, out, key, 16);
}
void VAesNi::EncryptBlockWithKey192(const uint8_t* in, uint8_t* out, const uint8_t* key) {
    EncryptWithKey(in, out, key, 24);
}
void VAesNi::EncryptBlockWithKey256(const uint8_t* in, uint8_t* out, const uint8_t* key) {
    EncryptWithKey(in, out, key, 32);
}
