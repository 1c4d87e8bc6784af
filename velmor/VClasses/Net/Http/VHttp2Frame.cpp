/*
 * Builds outgoing HTTP/2 frames as single buffers: a 9-byte header (24-bit length, type, flags,
 * 31-bit stream id), then the payload, with numbers in big-endian order. PING, RST_STREAM and
 * WINDOW_UPDATE pass a small payload to the general builder, while GOAWAY writes its own header so
 * that its text is copied only once.
 */
#include "Net/Http/VHttp2Frame.h"

#include <cstring>

namespace {

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

VByteBuffer VHttp2BuildFrame(uint8_t type, uint8_t flags, int32_t streamId, const uint8_t* payload,
                             uint32_t length) {
    VByteBuffer frame;
    // The length field has 24 bits, so 0xFFFFFF is the largest payload; testing it first also
    // keeps the sum from wrapping.
    if (length > 0xFFFFFF || !frame.Allocate(uint32_t(kHttp2FrameHeaderSize) + length)) return VByteBuffer();
    uint8_t* p = frame.MutableData();
    p[0] = uint8_t(length >> 16);
    p[1] = uint8_t(length >> 8);
    p[2] = uint8_t(length);
    p[3] = type;
    p[4] = flags;
    // The top bit of the id field is reserved and goes out as 0.
    PutBe32(p + 5, uint32_t(streamId) & 0x7FFFFFFF);
    if (length > 0) std::memcpy(p + kHttp2FrameHeaderSize, payload, length);
    return frame;
}

VByteBuffer VHttp2BuildGoAway(int32_t lastStreamId, uint32_t code, const VString& message) {
    const uint32_t textLength = uint32_t(message.Length());
    VByteBuffer frame;
    if (textLength > 0xFFFFFF - 8 || !frame.Allocate(uint32_t(kHttp2FrameHeaderSize) + 8 + textLength))
        return VByteBuffer();
    // The 8 bytes are the last stream id and the error code: a 5-byte text gives length 13 and a
    // 22-byte buffer.
    const uint32_t length = 8 + textLength;
    uint8_t* p = frame.MutableData();
    p[0] = uint8_t(length >> 16);
    p[1] = uint8_t(length >> 8);
    p[2] = uint8_t(length);
    p[3] = kHttp2FrameGoAway;
    p[4] = 0;
    PutBe32(p + 5, 0);
    PutBe32(p + 9, uint32_t(lastStreamId) & 0x7FFFFFFF);
    PutBe32(p + 13, code);
    if (textLength > 0) std::memcpy(p + 17, message.Data(), textLength);
    return frame;
}

VByteBuffer VHttp2BuildPing(const uint8_t opaque[8], bool ack) {
    return VHttp2BuildFrame(kHttp2FramePing, ack ? kHttp2FlagAck : 0, 0, opaque, 8);
}

VByteBuffer VHttp2BuildRstStream(int32_t streamId, uint32_t code) {
    uint8_t payload[4];
    PutBe32(payload, code);
    return VHttp2BuildFrame(kHttp2FrameRstStream, 0, streamId, payload, 4);
}

VByteBuffer VHttp2BuildWindowUpdate(int32_t streamId, uint32_t increment) {
    uint8_t payload[4];
    PutBe32(payload, increment & 0x7FFFFFFF);
    return VHttp2BuildFrame(kHttp2FrameWindowUpdate, 0, streamId, payload, 4);
}
