// VHttp2StreamNode: one request carried on an HTTP/2 stream, from queueing to completion. It
// lives on its caller's stack for one exchange; pointers to the body and the response record are
// borrowed.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

class VHttpResponse;
struct VHttp2BatchWait;

// A byte array that grows by doubling from 1024 bytes.
struct VHttp2Bytes {
    uint8_t* data = nullptr;
    int32_t length = 0;
    int32_t capacity = 0;

    [[nodiscard]] bool Append(const void* bytes, int32_t count);
    void Clear() { length = 0; }
    void Free();
};

struct VHttp2StreamNode {
    VHttp2StreamNode() = default;
    ~VHttp2StreamNode();
    VHttp2StreamNode(const VHttp2StreamNode&) = delete;
    VHttp2StreamNode& operator=(const VHttp2StreamNode&) = delete;

    VString method;
    VString host;
    uint16_t port = 0;
    VString path;
    const uint8_t* body = nullptr;
    int32_t bodyLength = 0;
    VString contentType;
    VString userAgent;
    VString extraHeaders;
    VString cookie;
    VHttpResponse* response = nullptr;
    int64_t startMs = 0;
    int64_t requestSentMs = 0;
    VHttp2BatchWait* wait = nullptr;
    int32_t streamId = 0;
    int32_t bodySent = 0;
    uint8_t requestSent = 0;
    VHttp2Bytes headerText;
    VHttp2Bytes received;
    int64_t bytesReceived = 0;
    int32_t status = -1;
    uint8_t headersDelivered = 0;
    uint8_t streaming = 0;
    uint8_t aborted = 0;
    uint8_t ended = 0;
    uint8_t done = 0;
    uint8_t ok = 0;
    int32_t resultCode = 0;
    VHttp2StreamNode* next = nullptr;

    VELMOR_HEAP_OPERATORS
};
