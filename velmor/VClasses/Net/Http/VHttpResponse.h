// VHttpResponse: what one request fills in — the final status, the header values the client
// keeps, the raw header text, the body, timings and a few flags. Strings and the body are handles,
// so moving a record moves no bytes.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

class VHttpResponse {
public:
    VHttpResponse() = default;
    ~VHttpResponse() = default;
    VHttpResponse(const VHttpResponse&) = delete;
    VHttpResponse& operator=(const VHttpResponse&) = delete;

    // Every field back to its initial value.
    void Reset();
    // Takes every field of other (strings and the body by exchange of handles).
    void MoveFrom(VHttpResponse& other);
    // The value of the first raw header line whose name equals name (ASCII case ignored) and is
    // followed directly by ':'; leading spaces and tabs skipped. "" when there is none.
    [[nodiscard]] VString GetHeader(const char* name) const;
    // The version is the text after "HTTP/" up to the first space, CR or LF, at most 8 bytes.
    static void SetVersionFromStatusLine(VHttpResponse* response, const char* line, int32_t length);
    // The server asked for the connection to end: Connection names "close", or the version is
    // "1.0" without a Connection naming "keep-alive".
    [[nodiscard]] bool ForcesClose() const;

    int32_t status = -1;
    VString contentType;
    VString setCookie;
    int64_t contentLength = -1;
    VString location;
    VString contentRange;
    VString etag;
    VString lastModified;
    VString contentEncoding;
    VString server;
    VString rawHeaders;
    int32_t connectMs = 0;
    int32_t resolveMs = 0;
    int32_t tlsMs = 0;
    int32_t headSentMs = 0;
    int32_t redirectMs = 0;
    int32_t firstByteMs = 0;
    int32_t serverWaitMs = 0;
    int32_t totalMs = 0;
    uint8_t chunked = 0;
    uint8_t connectionClose = 0;
    uint8_t connectionKeepAlive = 0;
    int32_t redirectCount = 0;
    int64_t hstsMaxAge = -1;
    uint8_t hstsIncludeSubdomains = 0;
    VByteBuffer body;
    VString httpVersion;
    int32_t newConnection = 0;
    int32_t tlsVerifyResult = 0;
    uint8_t truncated = 0;

    VELMOR_HEAP_OPERATORS
};
