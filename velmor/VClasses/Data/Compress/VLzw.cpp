#include "Data/Compress/VLzw.h"

#include <cstring>

namespace {

constexpr int32_t kTableSize = 4096;
constexpr int32_t kMaxString = 4096;
constexpr uint16_t kNoPrefix = 0xFFFF;
constexpr int64_t kNoLimit = VByteBuffer::kMaxSize;

// Sets up the table (roots 0 .. rootCount-1 map to themselves) and the output of one call.
bool StartState(VLzwState& s, int32_t rootCount, int32_t length, int64_t limit) {
    for (int32_t i = 0; i < kTableSize; ++i) {
        s.prefix[i] = kNoPrefix;
        s.suffix[i] = i < rootCount ? uint8_t(i) : 0;
    }
    s.bits = 0;
    s.bitCount = 0;
    s.position = 0;
    s.used = 0;
    s.limit = (limit == 0 || limit > kNoLimit) ? kNoLimit : limit;
    int64_t capacity = length < 128 ? 1024 : (length < (1 << 28) ? int64_t(length) * 8 : kNoLimit);
    if (capacity > s.limit) capacity = s.limit;
    s.capacity = capacity;
    return s.output.Resize(uint32_t(capacity));
}

bool Grow(VLzwState& s, int64_t needed) {
    if (needed > s.limit) return false;
    int64_t capacity = s.capacity * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > s.limit) capacity = s.limit;
    if (!s.output.Resize(uint32_t(capacity))) return false;
    s.capacity = capacity;
    return true;
}

VByteBuffer Finish(VLzwState& s) {
    if (s.used == 0) return VByteBuffer();
    s.output.Truncate(uint32_t(s.used));
    VByteBuffer out;
    out.InitMove(s.output);
    return out;
}

// The shared step after a code has been read: steps 5 to 7 of the algorithm (append the code's
// string, add the new table entry). Returns false on a decoding error.
inline bool DecodeCode(VLzwState& s, int32_t code) {
    if (code < s.next) {
        const int64_t start = s.used;
        if (!VLzwAppendCode(s, code)) return false;
        if (s.previous >= 0 && s.next < kTableSize) {
            s.prefix[s.next] = uint16_t(s.previous);
            s.suffix[s.next] = s.output.Data()[start];
            ++s.next;
        }
    } else if (code == s.next && s.previous >= 0 && s.next < kTableSize) {
        // The string of previous followed by its own first byte (the KwKwK case).
        int32_t first = s.previous;
        for (int32_t n = 0; s.prefix[first] != kNoPrefix; ++n) {
            if (n >= kMaxString) return false;
            first = s.prefix[first];
        }
        s.prefix[s.next] = uint16_t(s.previous);
        s.suffix[s.next] = s.suffix[first];
        ++s.next;
        if (!VLzwAppendCode(s, code)) return false;
    } else {
        return false;
    }
    s.previous = code;
    return true;
}

}  // namespace

bool VLzwAppendCode(VLzwState& s, int32_t code) {
    if (code < 0 || code >= kTableSize) return false;
    int32_t length = 1;
    for (int32_t c = code; s.prefix[c] != kNoPrefix;) {
        c = s.prefix[c];
        if (c >= kTableSize || ++length > kMaxString) return false;
    }
    const int64_t needed = s.used + length;
    if (needed > s.capacity && !Grow(s, needed)) return false;
    uint8_t* p = s.output.MutableData() + needed;
    int32_t c = code;
    for (int32_t i = 0; i < length; ++i) {
        *--p = s.suffix[c];
        c = s.prefix[c];
    }
    s.used = needed;
    return true;
}

VByteBuffer VGifLzwDecode(const uint8_t* data, int32_t length, int32_t minimumCodeSize, int64_t limit) {
    if (!data || length <= 0 || limit < 0 || minimumCodeSize < 2 || minimumCodeSize > 8) return VByteBuffer();
    VLzwState s;
    const int32_t clear = 1 << minimumCodeSize;
    const int32_t end = clear + 1;
    if (!StartState(s, clear, length, limit)) return VByteBuffer();
    s.next = clear + 2;
    s.width = minimumCodeSize + 1;
    s.previous = -1;
    for (;;) {
        while (s.bitCount < s.width) {
            if (s.position >= length) return Finish(s);
            s.bits |= uint64_t(data[s.position++]) << s.bitCount;
            s.bitCount += 8;
        }
        const int32_t code = int32_t(s.bits & ((1u << s.width) - 1));
        s.bits >>= s.width;
        s.bitCount -= s.width;
        if (code == clear) {
            s.next = clear + 2;
            s.width = minimumCodeSize + 1;
            s.previous = -1;
            continue;
        }
        if (code == end) return Finish(s);
        if (!DecodeCode(s, code)) return VByteBuffer();
        if (s.next == (1 << s.width) && s.width < 12) ++s.width;
    }
}

VByteBuffer VLzwDecode(const uint8_t* data, int32_t length, int64_t limit, bool earlyChange) {
    if (!data || length <= 0 || limit < 0) return VByteBuffer();
    VLzwState s;
    constexpr int32_t clear = 256;
    constexpr int32_t end = 257;
    if (!StartState(s, 256, length, limit)) return VByteBuffer();
    s.next = 258;
    s.width = 9;
    s.previous = -1;
    const int32_t early = earlyChange ? 1 : 0;
    for (;;) {
        while (s.bitCount < s.width) {
            if (s.position >= length) return Finish(s);
            s.bits = (s.bits << 8) | data[s.position++];
            s.bitCount += 8;
        }
        s.bitCount -= s.width;
        const int32_t code = int32_t((s.bits >> s.bitCount) & ((1u << s.width) - 1));
        s.bits &= (uint64_t(1) << s.bitCount) - 1;
        if (code == clear) {
            s.next = 258;
            s.width = 9;
            s.previous = -1;
            continue;
        }
        if (code == end) return Finish(s);
        if (!DecodeCode(s, code)) return VByteBuffer();
        if (s.next == (1 << s.width) - early && s.width < 12) ++s.width;
    }
}
