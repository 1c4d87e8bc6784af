// The HTTP/1.1 response reader of the plain exchange: the head within its limit with interim
// replies skipped, then the body by its framing (chunked, Content-Length or to the end of the
// connection), into the record or to the body callback.
#include "Net/Http/VHttpClient.h"

#include "Net/Http/VHttp2Connection.h"
#include "Net/Http/VHttpText.h"

#include <cstring>

namespace {

// Received bytes not yet consumed, between start and end of a growable block.
struct HttpReaderInput {
    uint8_t* data = nullptr;
    int32_t start = 0;
    int32_t end = 0;
    int32_t capacity = 0;

    HttpReaderInput() = default;
    ~HttpReaderInput() { VFree(data); }
    HttpReaderInput(const HttpReaderInput&) = delete;
    HttpReaderInput& operator=(const HttpReaderInput&) = delete;

    int32_t Available() const { return end - start; }
    const uint8_t* Begin() const { return data + start; }

    // Room for room more bytes after end: the consumed front is dropped first, then the block
    // doubles from 1024 bytes.
    [[nodiscard]] bool Reserve(int32_t room) {
        if (start > 0 && capacity - end < room) {
            std::memmove(data, data + start, size_t(end - start));
            end -= start;
            start = 0;
        }
        if (capacity - end >= room) return true;
        int64_t grown = capacity > 0 ? capacity : VHttpClient::kHeadInitialSize;
        while (grown - end < room) grown *= 2;
        if (grown > VHttpClient::kMaxBufferedBody) return false;
        auto* block = static_cast<uint8_t*>(VRealloc(data, size_t(grown)));
        if (!block) return false;
        data = block;
        capacity = int32_t(grown);
        return true;
    }
    [[nodiscard]] bool Append(const uint8_t* bytes, int32_t length) {
        if (length <= 0) return true;
        if (!Reserve(length)) return false;
        std::memcpy(data + end, bytes, size_t(length));
        end += length;
        return true;
    }
    // One receive of at most length bytes appended: the connection's result.
    [[nodiscard]] int32_t Receive(VHttp2Connection* connection, int32_t length, int32_t timeoutMs) {
        if (!Reserve(length)) return -31;
        const int32_t got = connection->Read(data + end, length, timeoutMs);
        if (got > 0) end += got;
        return got;
    }
    // Index (from start) of the first CR LF at or after from, or -1.
    int32_t FindLineEnd(int32_t from) const {
        const int64_t at = VFindBytes(Begin() + from, Available() - from, "\r\n", 2);
        return at < 0 ? -1 : int32_t(at) + from;
    }
};

// Where a body goes: into the record (grown as bytes arrive) or to the body callback.
struct HttpReaderBody {
    VHttpClient* client;
    VHttpResponse* response;
    bool streamed;
    int64_t received = 0;
    int64_t total;
    int64_t startMs;
    bool stopped = false;
    uint8_t* scratch = nullptr;  // one read's worth for streamed bodies

    // A body left by a failure is cut to what arrived, like a finished one.
    ~HttpReaderBody() {
        VFree(scratch);
        Finish();
    }

    // Space for length more buffered bytes; false when the body would pass what a buffer holds.
    [[nodiscard]] bool Grow(int64_t length) {
        const int64_t needed = received + length;
        if (needed > VHttpClient::kMaxBufferedBody) return false;
        VByteBuffer& body = response->body;
        if (needed <= int64_t(body.Size())) return true;
        int64_t size = int64_t(body.Size()) * 2;
        if (size < needed) size = needed;
        if (size > int64_t(VByteBuffer::kMaxSize)) size = VByteBuffer::kMaxSize;
        return body.Resize(uint32_t(size));
    }
    // After each piece: the receive throttle and the progress callback.
    void Advance(int64_t length) {
        received += length;
        client->ThrottleReceive(received, startMs);
        if (client->progressCallback) client->progressCallback(received, total, client->progressUser);
    }
    // Hands bytes on; false only when memory runs out or the body passes its limits.
    [[nodiscard]] bool Deliver(const uint8_t* bytes, int64_t length) {
        if (length <= 0 || stopped) return true;
        if (streamed) {
            if (!client->bodyCallback(bytes, int32_t(length), client->callbackUser)) stopped = true;
        } else {
            if (!Grow(length)) return false;
            std::memcpy(response->body.MutableData() + received, bytes, size_t(length));
        }
        Advance(length);
        return true;
    }
    // Receives at most length bytes straight into the body (buffered) or the scratch block and
    // delivers them: the connection's result, or -31 without memory, -27 past the limits.
    [[nodiscard]] int32_t ReceiveInto(VHttp2Connection* connection, int32_t length, int32_t timeoutMs) {
        if (streamed) {
            if (!scratch) scratch = static_cast<uint8_t*>(VMalloc(VHttpClient::kBodyReadSize));
            if (!scratch) return -31;
            const int32_t got = connection->Read(scratch, length, timeoutMs);
            if (got > 0 && !Deliver(scratch, got)) return -31;
            return got;
        }
        if (!Grow(length)) return -27;
        const int32_t got = connection->Read(response->body.MutableData() + received, length, timeoutMs);
        if (got > 0) Advance(got);
        return got;
    }
    // The body buffer cut to what arrived.
    void Finish() {
        if (streamed || int64_t(response->body.Size()) == received) return;
        if (received == 0) response->body.Reset();
        else response->body.Truncate(uint32_t(received));
    }
};

int32_t HttpReaderPiece(int64_t remaining) {
    return remaining < VHttpClient::kBodyReadSize ? int32_t(remaining) : VHttpClient::kBodyReadSize;
}

}  // namespace

bool VHttpClient::ReadPlainResponse(VHttp2Connection* connection, VHttpResponse* response, int32_t timeoutMs,
                                    const char* method, int64_t startMs, bool* toEnd, bool* stopped,
                                    bool* streamed) {
    *toEnd = false;
    *stopped = false;
    *streamed = false;
    HttpReaderInput input;
    // Every failure leaves its own number; a time-out noted by a read keeps its 28.
    auto fail = [this](int32_t code) {
        if (lastError == 0) lastError = code;
        return false;
    };
    // A read that ended the head or body early: time-out, a close, or a receive failure.
    auto failRead = [&](int32_t got, int32_t closedCode) {
        if (got == -2) return fail(kErrorTimedOut);
        if (got == -27) return fail(kErrorTooLarge);
        if (got == -31) return fail(kErrorMemory);
        return fail(got == 0 ? closedCode : kErrorReceive);
    };
    if (carryOverCount > 0 && !input.Append(carryOver.Data(), carryOverCount)) return fail(kErrorMemory);
    carryOverCount = 0;
    const int64_t bufferedLimit = BufferedBodyLimit();

    // The head, with interim 1xx replies (other than 101) dropped.
    int32_t headEnd = -1;
    int32_t status = -1;
    for (;;) {
        const int64_t found = VHttpFindHeadEnd(input.Begin(), input.Available());
        if (found >= 0) {
            status = VHttpParseStatusCode(reinterpret_cast<const char*>(input.Begin()), int32_t(found));
            if (status >= 100 && status <= 199 && status != 101) {
                input.start += int32_t(found) + 4;
                continue;
            }
            headEnd = int32_t(found);
            break;
        }
        const int32_t got = input.Receive(connection, kHeadReadSize, timeoutMs);
        if (got <= 0) return failRead(got, kErrorEmptyReply);
        if (!responseBytesSeen) {
            responseBytesSeen = 1;
            const int64_t now = NowMs();
            if (firstByteTime == 0) firstByteTime = now;
            response->firstByteMs = int32_t(now - startMs);
            response->serverWaitMs = response->firstByteMs - response->headSentMs;
        }
        if (input.Available() > maxHeaderBlock) return fail(kErrorHeadTooLarge);
    }

    const char* head = reinterpret_cast<const char*>(input.Begin());
    int32_t lineEnd = 0;
    while (lineEnd < headEnd && head[lineEnd] != '\r') ++lineEnd;
    response->status = VHttpParseStatusCode(head, lineEnd);
    VHttpResponse::SetVersionFromStatusLine(response, head, lineEnd);
    if (response->status < 0) return fail(kErrorBadResponse);
    if (lineEnd < headEnd) response->rawHeaders = VString(head + lineEnd + 2, headEnd - lineEnd - 2);
    bool bad = false;
    ParseResponseHeaders(response->rawHeaders.Data(), response->rawHeaders.Length(), response, &bad);
    if (bad) return fail(kErrorBadLength);
    if (secondPass_) ReadSecondPass(response, secondPass_);
    input.start += headEnd + 4;

    // Which body, and where it goes.
    const int32_t code = response->status;
    const bool candidate = code >= 300 && code <= 399 && !response->location.IsEmpty() && maxRedirects >= 1;
    HttpReaderBody body{this, response, bodyCallback != nullptr && !candidate, 0, -1, startMs};
    *streamed = body.streamed;
    if (method && std::strcmp(method, "HEAD") == 0) return true;
    if (code == 204 || code == 304 || (code >= 100 && code <= 199)) return true;
    if (body.streamed && headerCallback && !headerCallback(response, callbackUser)) {
        // The body stays unread on the connection, which therefore cannot carry another request.
        *stopped = true;
        return true;
    }

    // A chunked body that ends early is returned as far as it came, marked truncated.
    auto cutShort = [&]() {
        response->truncated = 1;
        body.Finish();
        return true;
    };
    if (response->chunked) {
        for (;;) {
            int32_t sizeEnd = input.FindLineEnd(0);
            while (sizeEnd < 0) {
                if (input.Available() >= kChunkLineLimit) return fail(kErrorBadResponse);
                const int32_t got = input.Receive(connection, kHeadReadSize, timeoutMs);
                if (got == -2 || got == -31) return failRead(got, kErrorTruncated);
                if (got <= 0) return cutShort();
                sizeEnd = input.FindLineEnd(0);
            }
            if (sizeEnd > kChunkLineLimit) return fail(kErrorBadResponse);
            const int64_t size = VHttpParseChunkSize(reinterpret_cast<const char*>(input.Begin()), sizeEnd);
            if (size < 0) return fail(kErrorBadResponse);
            if (size == 0) {
                // The last chunk: an empty line at once, or trailer lines up to one; trailers are
                // dropped.
                for (;;) {
                    const int64_t end =
                        VHttpFindHeadEnd(input.Begin() + sizeEnd, input.Available() - sizeEnd);
                    if (end >= 0) break;
                    if (input.Available() - sizeEnd > maxHeaderBlock) return fail(kErrorHeadTooLarge);
                    const int32_t got = input.Receive(connection, kHeadReadSize, timeoutMs);
                    if (got == -2 || got == -31) return failRead(got, kErrorTruncated);
                    if (got <= 0) {
                        response->truncated = 1;
                        break;
                    }
                }
                body.Finish();
                return true;
            }
            const int64_t limit = body.streamed ? maxBody : bufferedLimit;
            if (limit > 0 && body.received + size > limit) return fail(kErrorTooLarge);
            input.start += sizeEnd + 2;
            int64_t remaining = size;
            const int32_t buffered = input.Available() < remaining ? input.Available() : int32_t(remaining);
            if (!body.Deliver(input.Begin(), buffered)) return fail(kErrorTooLarge);
            input.start += buffered;
            remaining -= buffered;
            while (remaining > 0 && !body.stopped) {
                const int32_t got = body.ReceiveInto(connection, HttpReaderPiece(remaining), timeoutMs);
                if (got == -2 || got == -27 || got == -31) return failRead(got, kErrorTruncated);
                if (got <= 0) return cutShort();
                remaining -= got;
            }
            if (body.stopped) {
                *stopped = true;
                return true;
            }
            while (input.Available() < 2) {
                const int32_t got = input.Receive(connection, kHeadReadSize, timeoutMs);
                if (got == -2 || got == -31) return failRead(got, kErrorTruncated);
                if (got <= 0) return cutShort();
            }
            if (input.Begin()[0] != '\r' || input.Begin()[1] != '\n') return fail(kErrorBadResponse);
            input.start += 2;
        }
    }

    if (response->contentLength >= 0) {
        const int64_t length = response->contentLength;
        body.total = length;
        if (maxBody > 0 && length > maxBody) return fail(kErrorTooLarge);
        // A buffered body is grown as bytes arrive: an announced length alone never decides how
        // much memory is taken, and one beyond what a buffer holds is refused.
        if (!body.streamed) {
            if (length > kMaxBufferedBody || length > bufferedLimit) return fail(kErrorTooLarge);
            const int64_t first = length < kMaxBodyPrealloc ? length : kMaxBodyPrealloc;
            if (first > 0 && !body.Grow(first)) return fail(kErrorMemory);
        }
        const int64_t buffered = input.Available() < length ? input.Available() : length;
        if (!body.Deliver(input.Begin(), buffered)) return fail(kErrorMemory);
        while (body.received < length && !body.stopped) {
            const int32_t got =
                body.ReceiveInto(connection, HttpReaderPiece(length - body.received), timeoutMs);
            if (got == -2 || got == -27 || got == -31) return failRead(got, kErrorTruncated);
            if (got <= 0) break;
        }
        if (body.received < length) response->truncated = 1;
        *stopped = body.stopped;
        body.Finish();
        return true;
    }

    // To the end of the connection.
    *toEnd = true;
    if (!body.Deliver(input.Begin(), input.Available())) return fail(kErrorTooLarge);
    if (!body.streamed && body.received > bufferedLimit) return fail(kErrorTooLarge);
    while (!body.stopped) {
        const int32_t got = body.ReceiveInto(connection, kBodyReadSize, timeoutMs);
        if (got == 0) break;
        if (got < 0) return failRead(got, kErrorReceive);
        if (!body.streamed && body.received > bufferedLimit) return fail(kErrorTooLarge);
    }
    *stopped = body.stopped;
    body.Finish();
    return true;
}
