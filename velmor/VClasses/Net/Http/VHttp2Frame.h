// HTTP/2 frame layout (RFC 9113 section 4) and the builders of the frames the session sends. Each
// builder returns the whole frame, header included, or an empty buffer when memory runs out.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>

inline constexpr int32_t kHttp2FrameHeaderSize = 9;

enum VHttp2FrameType : uint8_t {
    kHttp2FrameData = 0,
    kHttp2FrameHeaders = 1,
    kHttp2FramePriority = 2,
    kHttp2FrameRstStream = 3,
    kHttp2FrameSettings = 4,
    kHttp2FramePushPromise = 5,
    kHttp2FramePing = 6,
    kHttp2FrameGoAway = 7,
    kHttp2FrameWindowUpdate = 8,
    kHttp2FrameContinuation = 9,
};

inline constexpr uint8_t kHttp2FlagEndStream = 0x1;
inline constexpr uint8_t kHttp2FlagAck = 0x1;
inline constexpr uint8_t kHttp2FlagEndHeaders = 0x4;
inline constexpr uint8_t kHttp2FlagPadded = 0x8;
inline constexpr uint8_t kHttp2FlagPriority = 0x20;

enum VHttp2ErrorCode : uint32_t {
    kHttp2ErrorNone = 0,
    kHttp2ErrorProtocol = 1,
    kHttp2ErrorInternal = 2,
    kHttp2ErrorFlowControl = 3,
    kHttp2ErrorStreamClosed = 5,
    kHttp2ErrorFrameSize = 6,
    kHttp2ErrorCancel = 8,
    kHttp2ErrorEnhanceYourCalm = 11,
};

enum VHttp2SettingId : uint16_t {
    kHttp2SettingHeaderTableSize = 1,
    kHttp2SettingEnablePush = 2,
    kHttp2SettingMaxConcurrentStreams = 3,
    kHttp2SettingInitialWindowSize = 4,
    kHttp2SettingMaxFrameSize = 5,
};

inline uint32_t VHttp2ReadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A frame with the given payload; empty for a payload above 0xFFFFFF bytes.
[[nodiscard]] VByteBuffer VHttp2BuildFrame(uint8_t type, uint8_t flags, int32_t streamId,
                                           const uint8_t* payload, uint32_t length);
[[nodiscard]] VByteBuffer VHttp2BuildGoAway(int32_t lastStreamId, uint32_t code, const VString& message);
[[nodiscard]] VByteBuffer VHttp2BuildPing(const uint8_t opaque[8], bool ack);
[[nodiscard]] VByteBuffer VHttp2BuildRstStream(int32_t streamId, uint32_t code);
[[nodiscard]] VByteBuffer VHttp2BuildWindowUpdate(int32_t streamId, uint32_t increment);
