/*
 * Turns bytes into Base64 text, in two stages for longer inputs. VBase64Encode lets the vector
 * kernel take its 12-byte steps, then gives the remainder to the scalar loop, which also writes
 * the padding. The stages join cleanly because the kernel consumes a multiple of 3 bytes, so no
 * group is split. VBase64Text sizes a string first and has the encoder fill it in place.
 */
#include "Base/Buffer/VBase64.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Platform/VCpu.h"
#include "Base/String/VString.h"

#include <tmmintrin.h>

namespace {

// RFC 4648 section 4, Table 1.
constexpr char kAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint64_t EncodeScalar(const uint8_t* in, uint64_t n, char* out) {
    char* o = out;
    uint64_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E,
        // giving 19, 22, 5, 46 and so "TWFu".
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
        o += 4;
    }
    // Missing bytes count as zero bits and '=' fills the group: "M" alone gives 19, 16 and "TQ==".
    const uint64_t rest = n - i;
    if (rest == 1) {
        const uint32_t v = uint32_t(in[i]) << 16;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
        o += 4;
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = '=';
        o += 4;
    }
    return uint64_t(o - out);
}

}  // namespace

__attribute__((target("ssse3"))) uint64_t VBase64EncodeSsse3(const uint8_t* input, char* out, uint64_t n) {
    // Each 32-bit lane receives the bytes b1 b0 b2 b1 of one 3-byte group, so that the four
    // 6-bit fields sit at known bit positions of the two 16-bit halves.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i maskHigh = _mm_set1_epi32(0x0FC0FC00);
    const __m128i shiftHigh = _mm_set1_epi32(0x04000040);
    const __m128i maskLow = _mm_set1_epi32(0x003F03F0);
    const __m128i shiftLow = _mm_set1_epi32(0x01000010);
    // Offsets to add to a 6-bit value, indexed by its saturated distance above 51; values 0..25
    // (distance 0 like 26..51) are told apart by a compare and sent to entry 13.
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    const __m128i fiftyOne = _mm_set1_epi8(51);
    const __m128i twentySix = _mm_set1_epi8(26);
    const __m128i thirteen = _mm_set1_epi8(13);
    uint64_t done = 0;
    // A step loads 16 bytes but uses 12. With n = 28 it runs at 0 and 12, then stops with 4 bytes
    // left.
    while (n - done > 15) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + done));
        v = _mm_shuffle_epi8(v, spread);
        // Multiplying by a power of two shifts each 16-bit half by its own amount: right by 10 and
        // 6 here, left by 4 and 8 below. Each field lands in its own byte, so the results can be
        // combined with OR.
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(v, maskHigh), shiftHigh);
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(v, maskLow), shiftLow);
        const __m128i values = _mm_or_si128(high, low);
        // Value 5 gets index 0, then 13, and 5 + 'A' is 'F'; 30 keeps index 0 and becomes 'e'; 62
        // gets 11 and becomes '+'.
        __m128i index = _mm_subs_epu8(values, fiftyOne);
        const __m128i below26 = _mm_cmpgt_epi8(twentySix, values);
        index = _mm_or_si128(index, _mm_and_si128(below26, thirteen));
        const __m128i chars = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, index));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
        out += 16;
        done += 12;
    }
    return done;
}

uint64_t VBase64Encode(const uint8_t* input, uint64_t n, char* out) {
    uint64_t consumed = 0;
    if (n > 15 && VCpuHasFeature(kVCpuSsse3)) consumed = VBase64EncodeSsse3(input, out, n);
    // Every 3 bytes consumed made 4 characters: for n = 28, 24 bytes give 32, and the scalar part
    // adds 8.
    const uint64_t written = consumed / 3 * 4;
    return written + EncodeScalar(input + consumed, n - consumed, out + written);
}

VString VBase64Text(const uint8_t* input, uint32_t n) {
    // Above this size the text would not fit a VString.
    if (n == 0 || input == nullptr || n > VByteBuffer::kMaxBase64Input) return VString();
    VString text;
    char* out = text.GetBufferSetLength(int32_t(VBase64EncodedLength(n)));
    if (!out) return VString();
    (void)VBase64Encode(input, n, out);
    return text;
}

VString VByteBuffer::ToBase64() const { return VBase64Text(Data(), Size()); }
