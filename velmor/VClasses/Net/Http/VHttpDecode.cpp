// Content decoding of buffered response bodies: the codings of Content-Encoding undone from the
// last to the first, each with the client's body limit.
#include "Net/Http/VHttpClient.h"

#include "Data/Compress/VBrotli.h"
#include "Data/Compress/VInflate.h"
#include "Data/Compress/VZstd.h"
#include "Net/Http/VHttpText.h"

// Turns a coded response body into plain bytes in place. DecodeContent hands the body and its
// Content-Encoding value to DecodeContentCodings, which reports success and failure apart: a
// failed coding empties the body and sets lastError, while an unknown one sets neither flag and
// leaves contentEncoding standing. Clearing contentEncoding after success keeps a second call from
// decoding plain bytes again.
bool VHttpClient::DecodeContent(VHttpResponse* response) {
    if (!decodeContent || !response || response->contentEncoding.IsEmpty() || response->body.IsEmpty())
        return true;
    bool success = false;
    bool failed = false;
    VByteBuffer decoded = DecodeContentCodings(response->contentEncoding.Data(), response->body,
                                               BufferedBodyLimit(), &success, &failed);
    if (failed) {
        // Never the coded bytes in place of the decoded ones: a caller could not tell them apart.
        response->body.Reset();
        lastError = kErrorBadEncoding;
        return false;
    }
    response->body = static_cast<VByteBuffer&&>(decoded);
    if (success) response->contentEncoding.Reset();
    return true;
}

VByteBuffer VHttpClient::DecodeContentCodings(const char* codings, const VByteBuffer& body, int64_t limit,
                                              bool* success, bool* failed) {
    if (success) *success = false;
    if (failed) *failed = false;
    if (!codings || !*codings) return body;
    const char* tokens[kMaxCodings];
    int32_t lengths[kMaxCodings];
    int32_t count = 0;
    const char* p = codings;
    while (*p && count < kMaxCodings) {
        while (*p == '\t' || *p == ' ' || *p == ',') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ',') ++p;
        const char* end = p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
        if (end > start) {
            // The token points into codings and is not copied, so that string must stay alive
            // through the loop below.
            tokens[count] = start;
            lengths[count] = int32_t(end - start);
            ++count;
        }
    }
    VByteBuffer current = body;
    // For "gzip, br" count is 2: i = 1 feeds the body to brotli, then i = 0 feeds that result to
    // gunzip.
    for (int32_t i = count - 1; i >= 0; --i) {
        const char* token = tokens[i];
        const int32_t length = lengths[i];
        VByteBuffer next;
        if (VHttpCodingIs(token, length, "identity")) continue;
        if (VHttpCodingIs(token, length, "gzip") || VHttpCodingIs(token, length, "x-gzip")) {
            next = VGunzipBuffer(current, limit);
        } else if (VHttpCodingIs(token, length, "deflate")) {
            // Servers send deflate both with the zlib wrapper and as a raw stream, so raw is tried
            // when the wrapped form yields nothing.
            next = VZlibDecompressBuffer(current, limit);
            if (next.IsEmpty()) next = VInflateRawBuffer(current, limit);
        } else if (VHttpCodingIs(token, length, "br")) {
            next = VBrotliDecompressBuffer(current, limit);
        } else if (VHttpCodingIs(token, length, "zstd")) {
            next = VZstdDecompressBuffer(current, limit);
        } else {
            return current;
        }
        // An empty result from non-empty input is the failure sign for every coding above, and it
        // ends the decode whatever earlier steps achieved.
        if (next.IsEmpty() && !current.IsEmpty()) {
            if (failed) *failed = true;
            return current;
        }
        current = static_cast<VByteBuffer&&>(next);
    }
    if (success) *success = count > 0;
    return current;
}
