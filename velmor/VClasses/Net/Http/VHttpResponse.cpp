/*
 * Clears and moves response records and answers questions about a received head. Reset works
 * through MoveFrom, so the field list there also defines what clearing covers. ForcesClose relies
 * on the version stored by SetVersionFromStatusLine and on the connection flags, so both must be
 * filled in first.
 */
#include "Net/Http/VHttpResponse.h"

#include "Net/Http/VHttpText.h"

void VHttpResponse::Reset() {
    // The fresh record receives the old strings and body in the exchange and releases them when it
    // goes out of scope.
    VHttpResponse fresh;
    MoveFrom(fresh);
}

// A new field must be added here, or it would also survive Reset. Afterwards other holds this
// record's former strings and body but keeps its own numbers, so it is not empty.
void VHttpResponse::MoveFrom(VHttpResponse& other) {
    if (&other == this) return;
    status = other.status;
    contentType.Swap(other.contentType);
    setCookie.Swap(other.setCookie);
    contentLength = other.contentLength;
    location.Swap(other.location);
    contentRange.Swap(other.contentRange);
    etag.Swap(other.etag);
    lastModified.Swap(other.lastModified);
    contentEncoding.Swap(other.contentEncoding);
    server.Swap(other.server);
    rawHeaders.Swap(other.rawHeaders);
    connectMs = other.connectMs;
    resolveMs = other.resolveMs;
    tlsMs = other.tlsMs;
    headSentMs = other.headSentMs;
    redirectMs = other.redirectMs;
    firstByteMs = other.firstByteMs;
    serverWaitMs = other.serverWaitMs;
    totalMs = other.totalMs;
    chunked = other.chunked;
    connectionClose = other.connectionClose;
    connectionKeepAlive = other.connectionKeepAlive;
    redirectCount = other.redirectCount;
    hstsMaxAge = other.hstsMaxAge;
    hstsIncludeSubdomains = other.hstsIncludeSubdomains;
    body.Swap(other.body);
    httpVersion.Swap(other.httpVersion);
    newConnection = other.newConnection;
    tlsVerifyResult = other.tlsVerifyResult;
    truncated = other.truncated;
}

VString VHttpResponse::GetHeader(const char* name) const {
    if (!name || !*name) return VString();
    const int32_t nameLength = int32_t(VCStrLen(name));
    const char* text = rawHeaders.Data();
    const int32_t length = rawHeaders.Length();
    int32_t lineStart = 0;
    while (lineStart < length) {
        int32_t lineEnd = lineStart;
        while (lineEnd < length && text[lineEnd] != '\r' && text[lineEnd] != '\n') ++lineEnd;
        const int32_t lineLength = lineEnd - lineStart;
        // The length test guards the read of the colon, and the colon keeps "Content" from
        // matching "Content-Type: x".
        if (lineLength > nameLength && text[lineStart + nameLength] == ':' &&
            VHttpHeaderNameIs(text + lineStart, lineLength, name)) {
            int32_t value = lineStart + nameLength + 1;
            while (value < lineEnd && (text[value] == ' ' || text[value] == '\t')) ++value;
            return VString(text + value, lineEnd - value);
        }
        lineStart = lineEnd;
        while (lineStart < length && (text[lineStart] == '\r' || text[lineStart] == '\n')) ++lineStart;
    }
    return VString();
}

void VHttpResponse::SetVersionFromStatusLine(VHttpResponse* response, const char* line, int32_t length) {
    if (!response || !line || length < 6 || VFindBytes(line, 5, "HTTP/", 5) != 0) return;
    // "HTTP/1.1 200 OK" stops at index 8 and stores "1.1".
    int32_t end = 5;
    while (end < length && end - 5 < 8 && line[end] != ' ' && line[end] != '\r' && line[end] != '\n') ++end;
    response->httpVersion = VString(line + 5, end - 5);
}

bool VHttpResponse::ForcesClose() const {
    if (connectionClose) return true;
    // An unset version is not "1.0", so it forces nothing.
    return httpVersion.Compare("1.0") == 0 && !connectionKeepAlive;
}
