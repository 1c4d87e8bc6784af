#include "Crypto/VPem.h"

#include "Base/Memory/VMemory.h"

#include <cstring>

namespace {

constexpr char kPemBegin[] = "-----BEGIN ";
constexpr int32_t kPemBeginLength = 11;
constexpr char kPemEnd[] = "-----END ";
constexpr int32_t kPemEndLength = 9;
constexpr int32_t kPemDashesLength = 5;

bool PemAt(const uint8_t* text, int32_t length, int32_t at, const char* marker, int32_t markerLength) {
    return at >= 0 && markerLength <= length - at &&
           std::memcmp(text + at, marker, size_t(markerLength)) == 0;
}

// The first position at or after `from` where `marker` starts, or -1.
int32_t PemFind(const uint8_t* text, int32_t length, int32_t from, const char* marker, int32_t markerLength) {
    for (int32_t i = from; i <= length - markerLength; ++i)
        if (PemAt(text, length, i, marker, markerLength)) return i;
    return -1;
}

// The sextet of a Base64 character, or -1.
int32_t PemSextet(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool PemIsSpace(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

bool VPem::IsValidLabel(const uint8_t* label, int32_t length) {
    if (!label || length < 1 || length > kMaxLabelLength) return false;
    for (int32_t i = 0; i < length; ++i)
        if (label[i] < 0x20 || label[i] > 0x7E || label[i] == '-') return false;
    return true;
}

int32_t VPem::FailDecode(DecodeState* state) {
    VSecureZero(state->group, sizeof state->group);
    if (state->out && state->written > 0) VSecureZero(state->out, size_t(state->written));
    state->written = 0;
    return -1;
}

int32_t VPem::DecodeBlock(const uint8_t* text, int32_t length, const char* label, uint8_t* out,
                          int32_t capacity) {
    if (!text || !out || capacity < 0 || length < 1) return -1;
    const int32_t begin = PemFind(text, length, 0, kPemBegin, kPemBeginLength);
    if (begin < 0) return -1;
    const int32_t labelStart = begin + kPemBeginLength;
    const int32_t labelEnd = PemFind(text, length, labelStart, "-----", kPemDashesLength);
    if (labelEnd < 0) return -1;
    const int32_t labelLength = labelEnd - labelStart;
    if (!IsValidLabel(text + labelStart, labelLength)) return -1;
    if (label) {
        const size_t wanted = std::strlen(label);
        if (wanted != size_t(labelLength) || std::memcmp(label, text + labelStart, wanted) != 0) return -1;
    }

    DecodeState state{};
    state.out = out;
    uint32_t* group = state.group;
    int32_t filled = 0;
    int32_t i = labelEnd + kPemDashesLength;
    bool ended = false;
    for (; i < length; ++i) {
        if (PemAt(text, length, i, kPemEnd, kPemEndLength)) {
            ended = true;
            break;
        }
        const uint8_t c = text[i];
        if (PemIsSpace(c)) continue;
        if (c == '=') {
            if (filled < 2) return FailDecode(&state);
            ++state.padding;
            group[filled++] = 0;
        } else {
            const int32_t sextet = PemSextet(c);
            if (sextet < 0 || state.padding > 0) return FailDecode(&state);
            group[filled++] = uint32_t(sextet);
        }
        if (filled < 4) continue;
        const int32_t produced = 3 - state.padding;
        if (produced > capacity - state.written) return FailDecode(&state);
        // Only the canonical encoding passes: the bits the padding leaves unused are zero.
        if (state.padding == 1 && (group[2] & 0x03) != 0) return FailDecode(&state);
        if (state.padding == 2 && (group[1] & 0x0F) != 0) return FailDecode(&state);
        const uint32_t bits = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
        const uint8_t bytes[3] = {uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
        std::memcpy(out + state.written, bytes, size_t(produced));
        state.written += produced;
        filled = 0;
    }
    const bool incomplete = filled != 0;
    VSecureZero(state.group, sizeof state.group);
    if (incomplete || !ended) return FailDecode(&state);

    const int32_t endLabel = i + kPemEndLength;
    const int32_t closing = PemFind(text, length, endLabel, "-----", kPemDashesLength);
    if (closing != endLabel + labelLength ||
        std::memcmp(text + endLabel, text + labelStart, size_t(labelLength)) != 0)
        return FailDecode(&state);
    return state.written;
}
