// The HTTP/2 driver of the client: requests become streams on a session, the streams of every
// coroutine that uses the kept connection wait in one queue, one coroutine at a time reads the
// connection and serves them all, and each stream completes into its response record.
#include "Net/Http/VHttpClient.h"

#include "Net/Http/VAltSvcCache.h"
#include "Async/VCoroutine.h"
#include "Async/VCoroutineWaiter.h"
#include "Async/VEventLoop.h"
#include "Net/Http/VHttp2Session.h"
#include "Async/VScheduler.h"
#include "Async/VTcpSocket.h"
#include "Base/Time/VTime.h"
#include "Net/Http/VHttp2Connection.h"
#include "Net/Http/VHttp2StreamNode.h"
#include "Net/Http/VHttp2StreamQueue.h"
#include "Net/Http/VHttpText.h"

#include <cstdio>
#include <cstring>

namespace {

// HTTP/2 error codes (RFC 9113 section 7), given to ResetStream to end one stream or to GoAway to
// end the session.
constexpr uint32_t kHttp2Protocol = 1;
constexpr uint32_t kHttp2Internal = 2;
constexpr uint32_t kHttp2Cancel = 8;

// The lengths are compared first, so memcmp never reads past either name. The match is
// case-sensitive: callers pass names that are already lower-case.
bool Http2NameIs(const char* name, int32_t length, const char* wanted) {
    return int32_t(std::strlen(wanted)) == length && std::memcmp(name, wanted, size_t(length)) == 0;
}

// Connection-specific fields have no meaning in HTTP/2 and make a peer refuse the stream.
bool Http2ForbiddenName(const char* name, int32_t length) {
    // "host" is in the list because the :authority pseudo-header carries that value instead.
    static const char* const kForbidden[] = {"connection",        "host",    "keep-alive",
                                             "transfer-encoding", "upgrade", "proxy-connection"};
    for (const char* forbidden : kForbidden)
        if (Http2NameIs(name, length, forbidden)) return true;
    return false;
}

// Fields named here are submitted with the sensitive flag, which keeps their values out of the
// header compression table.
bool Http2SensitiveName(const char* name, int32_t length) {
    return Http2NameIs(name, length, "authorization") || Http2NameIs(name, length, "proxy-authorization") ||
           Http2NameIs(name, length, "cookie");
}

// RFC 9113 8.3: a response head carries exactly one pseudo-header field, :status, ahead of
// every regular field; a trailer section carries none. Anything else makes the message malformed.
bool Http2ResponseFieldsWellFormed(const VHpackField* fields, int32_t count, bool trailers) {
    int32_t statusFields = 0;
    bool regularSeen = false;
    for (int32_t i = 0; i < count; ++i) {
        const VString& name = fields[i].name;
        // An empty name counts as a regular field here, so a pseudo-header after it is refused as
        // well.
        if (name.Length() == 0 || name.Data()[0] != ':') {
            regularSeen = true;
            continue;
        }
        if (trailers || regularSeen || !Http2NameIs(name.Data(), name.Length(), ":status")) return false;
        ++statusFields;
    }
    return trailers || statusFields == 1;
}

// Counts streams that are not opened yet as well as those with part of their body unsent.
// RunHttp2Batch uses it to decide whether a failed write matters.
bool Http2AnyLeftToSend(const VHttp2StreamQueue* queue) {
    for (const VHttp2StreamNode* node = queue->first; node; node = node->next)
        if (!node->done && !node->requestSent) return true;
    return false;
}

// These responses may announce a Content-Length without carrying a body, so OnHttp2StreamDone must
// not take the missing bytes for truncation.
bool Http2NoBodyExpected(const VHttp2StreamNode* node) {
    return std::strcmp(node->method.Data(), "HEAD") == 0 || node->status == 204 || node->status == 304 ||
           (node->status >= 100 && node->status <= 199);
}

}  // namespace

VHttp2StreamQueue* VHttpClient::GetHttp2Queue() {
    if (!http2Queue_) http2Queue_ = new VHttp2StreamQueue;
    return http2Queue_;
}

bool VHttpClient::SetHttp2ConnectionForTesting(VHttp2Connection* connection) {
    // Queued nodes hold stream ids of the present session, so the session may not be replaced
    // under them.
    if (http2Queue_ && http2Queue_->first) return false;
    VDelete(keptSession_);
    // Both pointers are cleared before the new session is made: if its allocation fails,
    // ExchangeHttp2 finds no kept pair and falls back to a private session.
    keptSession_ = nullptr;
    keptHttp2_ = nullptr;
    if (!connection) return true;
    keptSession_ = VNew<VHttp2Session>();
    if (!keptSession_) return false;
    keptSession_->StartClient();
    keptHttp2_ = connection;
    return true;
}

// Runs a single request as a batch of one. On the kept connection it joins the shared session, so
// other coroutines' streams can run beside it; otherwise it gets a session that lives for this
// call. The node sits on this stack frame and points at the caller's body without copying it,
// which works because RunHttp2Batch returns after the node has left the queue.
bool VHttpClient::ExchangeHttp2(VHttp2Connection* connection, const char* method, const char* host,
                                uint16_t port, const char* path, const void* body, int32_t length,
                                const char* contentType, VHttpResponse* response, int32_t timeoutMs) {
    VHttp2Session* session = nullptr;
    VHttp2Session* privateSession = nullptr;
    if (connection && connection == keptHttp2_ && keptSession_) {
        session = keptSession_;
    } else {
        privateSession = VNew<VHttp2Session>();
        if (!privateSession) {
            if (lastError == 0) lastError = kErrorMemory;
            return false;
        }
        privateSession->StartClient();
        session = privateSession;
    }
    VHttp2StreamNode node;
    node.method = method && *method ? method : "GET";
    node.host = host ? host : "";
    node.port = port;
    node.path = path && *path ? path : "/";
    node.body = static_cast<const uint8_t*>(body);
    // A null body forces the length to 0, whatever the caller passed, so the request goes out
    // without a body.
    node.bodyLength = body ? length : 0;
    node.contentType = contentType ? contentType : "";
    node.userAgent = userAgent;
    node.extraHeaders = extraHeaders;
    if (useCookieJar)
        node.cookie =
            cookieJar.BuildCookieHeader(node.host.Data(), node.path.Data(), true, VNowUnixSeconds());
    node.response = response;
    node.startMs = NowMs();
    VHttp2StreamNode* nodes[1] = {&node};
    const bool ok = RunHttp2Batch(connection, session, nodes, 1, timeoutMs);
    VDelete(privateSession);
    return ok;
}

// Translates a node into HTTP/2 fields and opens its stream. The result is what SubmitRequest
// returns, and SubmitHttp2Stream reads it as a stream id above 0, 0 for "try again later" and a
// negative value for a request that can't be encoded. Pseudo-headers are added first because
// HTTP/2 requires them ahead of the regular fields.
int32_t VHttpClient::BuildHttp2Headers(VHttp2Session* session, VHttp2StreamNode* node) {
    VHpackField fields[kHttp2MaxFields];
    int32_t count = 0;
    // Does not check the array bound. At most nine fields are added ahead of the extra headers,
    // and the loop over those tests count itself.
    auto add = [&](const char* name, const VString& value, bool sensitive) {
        fields[count].name = name;
        fields[count].value = value;
        fields[count].sensitive = sensitive;
        ++count;
    };
    add(":method", node->method.Length() > 0 ? node->method : VString("GET"), false);
    add(":scheme", VString("https"), false);
    VString authority;
    // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart
    // from the port: ::1 with port 8443 becomes [::1]:8443, while example.com with port 443 stays
    // example.com.
    const bool bracket = std::strchr(node->host.Data(), ':') != nullptr;
    if (node->port == 443)
        authority.Printf("%s%s%s", bracket ? "[" : "", node->host.Data(), bracket ? "]" : "");
    else
        authority.Printf("%s%s%s:%u", bracket ? "[" : "", node->host.Data(), bracket ? "]" : "",
                         unsigned(node->port));
    add(":authority", authority, false);
    add(":path", node->path.Length() > 0 ? node->path : VString("/"), false);
    add("user-agent", node->userAgent, false);
    const char* extra = node->extraHeaders.Data();
    const int32_t extraLength = node->extraHeaders.Length();
    // The default is left out when the caller's own headers name accept, which would otherwise be
    // sent twice.
    if (!VHttpHeaderListHas(extra, extraLength, "accept:")) add("accept", VString("*/*"), false);
    const bool hasBody = node->body && node->bodyLength > 0;
    if (hasBody) {
        add("content-type",
            node->contentType.Length() > 0 ? node->contentType : VString("application/octet-stream"), false);
        VString lengthText;
        lengthText.Printf("%d", node->bodyLength);
        add("content-length", lengthText, false);
    }
    if (node->cookie.Length() > 0) add("cookie", node->cookie, true);

    int32_t accepted = 0;
    int32_t at = 0;
    // Walks the extra headers line by line, ending at "\n" and trimming "\r". The line "X-Id: 7"
    // gives the name x-id and the value 7. Lines that are malformed or forbidden are skipped and
    // do not use up the kHttp2MaxExtraFields allowance.
    while (at < extraLength && accepted < kHttp2MaxExtraFields) {
        int32_t end = at;
        while (end < extraLength && extra[end] != '\n') ++end;
        const char* line = extra + at;
        int32_t lineLength = end - at;
        at = end + 1;
        while (lineLength > 0 && line[lineLength - 1] == '\r') --lineLength;
        int32_t colon = 0;
        while (colon < lineLength && line[colon] != ':') ++colon;
        // Drops a line with no colon, with an empty name or with a name too long for the buffer
        // below, which has one byte more for the terminator.
        if (colon >= lineLength || colon < 1 || colon > kHttp2MaxFieldName) continue;
        char name[kHttp2MaxFieldName + 1];
        for (int32_t i = 0; i < colon; ++i) {
            const char c = line[i];
            // HTTP/2 field names must be lower-case, and the two name checks that follow rely on
            // it too.
            name[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        }
        name[colon] = 0;
        if (Http2ForbiddenName(name, colon)) continue;
        int32_t valueStart = colon + 1;
        while (valueStart < lineLength && (line[valueStart] == ' ' || line[valueStart] == '\t')) ++valueStart;
        ++accepted;
        if (count >= kHttp2MaxFields) continue;
        add(name, VString(line + valueStart, lineLength - valueStart), Http2SensitiveName(name, colon));
    }
    // Without a body the header block itself ends the request, which is why SubmitHttp2Stream
    // marks such a node as sent at once.
    return session->SubmitRequest(fields, count, !hasBody);
}

bool VHttpClient::SubmitHttp2Stream(VHttp2Connection* connection, VHttp2Session* session,
                                    VHttp2StreamQueue* queue) {
    // A write can suspend this coroutine and let another one in. That one may leave at once: its
    // nodes are already queued, and the coroutine that is flushing scans the queue again after
    // each successful write. True therefore means "no failure", not "sent".
    if (queue->flushing) return true;
    queue->flushing = 1;
    for (;;) {
        // Until the peer's SETTINGS arrive its stream limit is unknown, so one stream is open at a
        // time. Afterwards the lower of the peer's limit and kHttp2MaxStreams holds.
        const int32_t limit = session->SettingsReceived()
                                  ? (session->PeerMaxConcurrentStreams() < kHttp2MaxStreams
                                         ? session->PeerMaxConcurrentStreams()
                                         : kHttp2MaxStreams)
                                  : 1;
        bool submitting = true;
        VHttp2StreamNode* next = nullptr;
        for (VHttp2StreamNode* node = queue->first; node; node = next) {
            // Taken now because OnHttp2StreamDone unlinks the node.
            next = node->next;
            if (node->done) continue;
            if (node->streamId == 0) {
                // A closed session opens no more streams, but the pass goes on so that streams
                // already open can still send their bodies. RunHttp2Batch fails the nodes left
                // without an id.
                if (!submitting || session->IsClosed()) {
                    submitting = false;
                    continue;
                }
                if (session->ActiveStreamCount() >= limit) continue;
                const int32_t id = BuildHttp2Headers(session, node);
                if (id < 0) {
                    // The block cannot be encoded and never will be: fail it now instead of
                    // offering it again on every pass.
                    OnHttp2StreamDone(queue, node, false, kErrorSend);
                    continue;
                }
                // The node keeps stream id 0 and stays queued, so a later pass offers it again.
                if (id == 0) continue;
                node->streamId = id;
                if (!node->body || node->bodyLength <= 0) {
                    node->requestSent = 1;
                    node->requestSentMs = NowMs();
                }
            } else if (!node->requestSent) {
                const int32_t remaining = node->bodyLength - node->bodySent;
                if (remaining > 0) {
                    // The session may take less than it is offered, and bodySent remembers how far
                    // it got. If it takes 65535 bytes of a 100000-byte body, the remaining 34465
                    // wait for a later pass.
                    const uint32_t taken = session->SendData(node->streamId, node->body + node->bodySent,
                                                             uint32_t(remaining), true);
                    node->bodySent += int32_t(taken);
                    bytesSent += taken;
                    if (node->bodySent >= node->bodyLength) {
                        node->requestSent = 1;
                        node->requestSentMs = NowMs();
                    }
                } else {
                    (void)session->SendData(node->streamId, nullptr, 0, true);
                    node->requestSent = 1;
                    node->requestSentMs = NowMs();
                }
            }
        }
        // The loop ends when a scan produced nothing to write. Nothing suspends between that scan
        // and clearing the flag, so a node queued by another coroutine is not missed.
        if (session->OutputCount() == 0) break;
        if (!WriteHttp2Output(connection, session)) {
            // Must be cleared on failure too, or later calls would return true without sending a
            // byte.
            queue->flushing = 0;
            return false;
        }
    }
    queue->flushing = 0;
    return true;
}

// Small frames are gathered into pieces of up to 16 KiB, so that a burst of frames costs one
// write rather than one per frame.
bool VHttpClient::WriteHttp2Output(VHttp2Connection* connection, VHttp2Session* session) {
    // The buffer is kept for later calls. When it can't be allocated, the chunks are written
    // directly, one piece at a time.
    if (!http2WriteBuffer_) http2WriteBuffer_ = static_cast<uint8_t*>(VMalloc(kHttp2WritePiece));
    int32_t gathered = 0;
    while (session->OutputCount() > 0) {
        VByteBuffer chunk = session->PopOutput();
        uint32_t at = 0;
        while (at < chunk.Size()) {
            const uint32_t left = chunk.Size() - at;
            // A remainder that fits is copied behind what is already gathered. With 10000 bytes
            // gathered, a 9000-byte chunk does not fit in 16384, so the 10000 go out first and the
            // chunk is then copied into the empty buffer.
            if (http2WriteBuffer_ && left <= uint32_t(kHttp2WritePiece - gathered)) {
                std::memcpy(http2WriteBuffer_ + gathered, chunk.Data() + at, left);
                gathered += int32_t(left);
                break;
            }
            // Gathered bytes must leave before a direct write, or frames would reach the peer out
            // of order.
            if (gathered > 0) {
                if (connection->Write(http2WriteBuffer_, gathered) <= 0) return false;
                gathered = 0;
                continue;
            }
            // Reached with nothing gathered: a 40000-byte chunk is written as two pieces of 16384,
            // and the last 7232 bytes go into the buffer when there is one.
            const uint32_t piece = left < uint32_t(kHttp2WritePiece) ? left : uint32_t(kHttp2WritePiece);
            if (connection->Write(chunk.Data() + at, int32_t(piece)) <= 0) return false;
            at += piece;
        }
    }
    return gathered == 0 || connection->Write(http2WriteBuffer_, gathered) > 0;
}

// Hands the reading over when a reader leaves. The first parked batch that still has a stream in
// the queue is resumed, finds queue->reader at 0 and reads next. One is enough, since a single
// coroutine reads for them all.
void VHttpClient::WakeHttp2Waiter(VHttp2StreamQueue* queue) {
    for (VHttp2StreamNode* node = queue->first; node; node = node->next) {
        VHttp2BatchWait* wait = node->wait;
        if (!wait || !wait->waiter) continue;
        VCoroutineWaiter* waiter = wait->waiter;
        // Cleared before the resume is posted, so OnHttp2StreamDone can't post the same waiter
        // again.
        wait->waiter = nullptr;
        if (waiter->TryClaim() && waiter->loop) waiter->loop->Post(&VCoroutineWaiter::ResumeTask, waiter);
        return;
    }
}

// The one place where a stream ends, well or badly. It unlinks the node, fills the response,
// records the result and counts down the owner's batch. Calling it for a finished node does
// nothing. A stream passed in as ok can still turn into a failure here, through a failed copy, a
// wrong length or an undecodable body.
void VHttpClient::OnHttp2StreamDone(VHttp2StreamQueue* queue, VHttp2StreamNode* node, bool ok, int32_t code) {
    if (!node || node->done) return;
    queue->Remove(node);
    node->done = 1;
    VHttpResponse* response = node->response;
    if (response) {
        response->httpVersion = "2";
        if (ok) {
            response->rawHeaders =
                VString(reinterpret_cast<const char*>(node->headerText.data), node->headerText.length);
            if (!node->streaming) {
                response->body = VByteBuffer::FromBytes(node->received.data, uint32_t(node->received.length));
                // A size that differs from what was received means the copy could not be
                // allocated.
                if (node->received.length > 0 && response->body.Size() != uint32_t(node->received.length)) {
                    ok = false;
                    if (code == 0) code = kErrorMemory;
                }
            }
            const int64_t got = node->streaming ? node->bytesReceived : node->received.length;
            // Compares before DecodeContent runs, because Content-Length counts the encoded bytes.
            // With 1000 announced and 600 received, the response is marked truncated and keeps the
            // 600. A negative contentLength skips the test, and so does a stream that a callback
            // stopped on purpose.
            if (ok && !Http2NoBodyExpected(node) && !node->aborted && response->contentLength >= 0 &&
                response->contentLength != got) {
                response->truncated = 1;
                ok = false;
                if (code == 0) code = kErrorTruncated;
            }
            bytesReceived += got;
            if (response->hstsMaxAge > 0)
                StoreHsts(node->host.Data(), response->hstsMaxAge, response->hstsIncludeSubdomains);
            // Alternative services and cookies are stored even when the body turned out truncated,
            // since the header section had arrived whole.
            if (useAltSvc) {
                const VString altSvc = response->GetHeader("Alt-Svc");
                if (!altSvc.IsEmpty() && GetAltSvcCache())
                    altSvcCache_->StoreHeader(node->host.Data(), node->port, altSvc.Data(),
                                              uint64_t(VNowUnixSeconds()));
            }
            StoreSetCookie(*response, node->host.Data(), node->path.Data(), true);
            // A streamed body has already gone to the callback as received, so there is nothing
            // left to decode.
            if (ok && !node->streaming && !DecodeContent(response)) {
                ok = false;
                code = kErrorBadEncoding;
            }
            if (node->requestSentMs > 0 && node->requestSentMs >= node->startMs)
                response->headSentMs = int32_t(node->requestSentMs - node->startMs);
        }
        response->totalMs = int32_t(NowMs() - node->startMs);
    }
    node->ok = ok ? 1 : 0;
    node->resultCode = code;
    if (ok) ++requestsDone;
    VHttp2BatchWait* wait = node->wait;
    if (!wait) return;
    // A parked batch is resumed when its last stream ends, not for each one: with three streams
    // pending, the first two completions leave it asleep.
    --wait->pending;
    if (wait->pending <= 0 && wait->waiter) {
        VCoroutineWaiter* waiter = wait->waiter;
        wait->waiter = nullptr;
        if (waiter->TryClaim() && waiter->loop) waiter->loop->Post(&VCoroutineWaiter::ResumeTask, waiter);
    }
}

// Ends the streams of every coroutine in this queue, not just the caller's, because they share the
// connection. Code 0 stands for a close by the peer: a stream gets kErrorEmptyReply if nothing had
// arrived, kErrorReceive otherwise. The loop ends because OnHttp2StreamDone unlinks the first node
// each time.
void VHttpClient::FailQueuedStreams(VHttp2StreamQueue* queue, int32_t code, bool dataSeen) {
    while (queue->first) {
        VHttp2StreamNode* node = queue->first;
        const int32_t nodeCode =
            code != 0 ? code : (dataSeen || node->headersDelivered ? kErrorReceive : kErrorEmptyReply);
        OnHttp2StreamDone(queue, node, false, nodeCode);
    }
}

// Needs a final response head plus either the end of the stream or a stop by a callback. A stopped
// stream thus completes as a success with what came so far.
void VHttpClient::FinishHttp2StreamIfComplete(VHttp2StreamQueue* queue, VHttp2StreamNode* node) {
    if (!node->done && node->headersDelivered && node->status >= 0 && (node->ended || node->aborted))
        OnHttp2StreamDone(queue, node, true, 0);
}

// Applies one session event to the queue; eventRecord must point to a VHttp2Event. Connection-wide
// events are dealt with first, then the stream's node is looked up, and header, data and end
// events move it towards OnHttp2StreamDone. After that call the event is finished with, so these
// branches return without touching the node again.
void VHttpClient::HandleHttp2Event(VHttp2StreamQueue* queue, VHttp2Session* session, int32_t batchCount,
                                   void* eventRecord) {
    VHttp2Event& event = *static_cast<VHttp2Event*>(eventRecord);
    if (event.kind == kHttp2EventGoAway) {
        if (event.code != 0) {
            FailQueuedStreams(queue, kErrorReceive, true);
            return;
        }
        // A graceful GOAWAY: streams the peer took (at or below its last id) still finish.
        VHttp2StreamNode* next = nullptr;
        for (VHttp2StreamNode* node = queue->first; node; node = next) {
            next = node->next;
            // With a last id of 5, streams 1, 3 and 5 keep waiting, while stream 7 and requests
            // without an id fail.
            if (!node->done && (node->streamId == 0 || node->streamId > event.streamId))
                OnHttp2StreamDone(queue, node, false, kErrorReceive);
        }
        return;
    }
    if (event.kind == kHttp2EventPushPromise || event.streamId <= 0) return;
    VHttp2StreamNode* node = queue->first;
    while (node && node->streamId != event.streamId) node = node->next;
    // Finished nodes are no longer in the queue, so frames still arriving for a stream that was
    // reset end here.
    if (!node || node->done) return;

    if (event.kind == kHttp2EventHeaders) {
        // headersDelivered is set by the final head alone, so a block that follows an interim 1xx
        // response is still treated as a head and not as trailers.
        const bool trailers = node->headersDelivered != 0;
        if (!Http2ResponseFieldsWellFormed(event.fields, event.fieldCount, trailers)) {
            // RFC 9113 8.1.1: a malformed response is a stream error of type PROTOCOL_ERROR.
            session->ResetStream(node->streamId, kHttp2Protocol);
            OnHttp2StreamDone(queue, node, false, kErrorHttp2Malformed);
            return;
        }
        for (int32_t i = 0; i < event.fieldCount; ++i) {
            const VHpackField& field = event.fields[i];
            if (!trailers && std::strcmp(field.name.Data(), ":status") == 0) {
                int32_t status = 0;
                // Stops at the first non-digit, and the bound on status keeps the value to five
                // digits, so a long run of digits can't overflow.
                for (int32_t k = 0; k < field.value.Length() && status < 10000; ++k) {
                    const char c = field.value.Data()[k];
                    if (c < '0' || c > '9') break;
                    status = status * 10 + (c - '0');
                }
                node->status = status;
                continue;
            }
            if (field.name.Length() > 0 && field.name.Data()[0] == ':') continue;
            // The fields are rebuilt as "name: value" lines, the form ParseResponseHeaders reads.
            // Trailer fields are appended to the same text and so end up in rawHeaders.
            if (!node->headerText.Append(field.name.Data(), field.name.Length()) ||
                !node->headerText.Append(": ", 2) ||
                !node->headerText.Append(field.value.Data(), field.value.Length()) ||
                !node->headerText.Append("\r\n", 2)) {
                session->ResetStream(node->streamId, kHttp2Cancel);
                OnHttp2StreamDone(queue, node, false, kErrorMemory);
                return;
            }
        }
        if (trailers) {
            if (event.endStream) node->ended = 1;
            FinishHttp2StreamIfComplete(queue, node);
            return;
        }
        // An interim response such as 103 is dropped: its fields must not mix with those of the
        // final head, and headersDelivered stays 0 so that the next block counts as that head.
        if (node->status >= 100 && node->status <= 199 && !event.endStream) {
            node->headerText.Clear();
            return;
        }
        if (node->response) {
            VHttpResponse* response = node->response;
            response->status = node->status;
            bool error = false;
            ParseResponseHeaders(reinterpret_cast<const char*>(node->headerText.data),
                                 node->headerText.length, response, &error);
            if (error) {
                // Once the peer has ended the stream there is nothing left to reset.
                if (!event.endStream) session->ResetStream(node->streamId, kHttp2Protocol);
                OnHttp2StreamDone(queue, node, false, kErrorProtocol);
                return;
            }
            response->firstByteMs = int32_t(NowMs() - node->startMs);
            node->headersDelivered = 1;
            // The body of a redirect that may be followed is not the answer the caller wants, so
            // it is buffered rather than passed to the body callback.
            const bool redirect = node->status >= 300 && node->status <= 399 &&
                                  response->location.Length() > 0 && maxRedirects > 0;
            node->streaming = bodyCallback && !redirect && batchCount == 1;
            if (node->streaming && headerCallback && !headerCallback(response, callbackUser)) {
                // The stop takes effect in FinishHttp2StreamIfComplete below, which completes the
                // stream without waiting for its end.
                node->aborted = 1;
                if (!event.endStream) session->ResetStream(node->streamId, kHttp2Cancel);
            }
        } else {
            node->headersDelivered = 1;
        }
        if (event.endStream) node->ended = 1;
        FinishHttp2StreamIfComplete(queue, node);
        return;
    }

    if (event.kind == kHttp2EventData) {
        const int32_t length = int32_t(event.data.Size());
        if (length > 0 && !node->aborted) {
            if (node->streaming) {
                // The limit is tested before delivery. With maxBody 1000 and 900 bytes passed on,
                // a 200-byte piece fails the stream and never reaches the callback. A maxBody of 0
                // or less sets no limit here.
                if (maxBody > 0 && node->bytesReceived + length > maxBody) {
                    session->ResetStream(node->streamId, kHttp2Cancel);
                    OnHttp2StreamDone(queue, node, false, kErrorTooLarge);
                    return;
                }
                node->bytesReceived += length;
                if (!bodyCallback(event.data.Data(), length, callbackUser)) {
                    node->aborted = 1;
                    if (!event.endStream) session->ResetStream(node->streamId, kHttp2Cancel);
                }
            } else {
                // The sum is made in 64 bits so that two large lengths can't wrap below the limit.
                const bool tooLarge = int64_t(node->received.length) + length > BufferedBodyLimit();
                if (tooLarge || !node->received.Append(event.data.Data(), length)) {
                    session->ResetStream(node->streamId, kHttp2Cancel);
                    OnHttp2StreamDone(queue, node, false, tooLarge ? kErrorTooLarge : kErrorMemory);
                    return;
                }
                node->bytesReceived += length;
            }
        }
        if (event.endStream) node->ended = 1;
        FinishHttp2StreamIfComplete(queue, node);
        return;
    }

    if (event.kind == kHttp2EventEndStream) {
        // A non-zero code means the stream was broken off, so what has arrived is not delivered as
        // a complete response.
        if (event.code != 0) {
            OnHttp2StreamDone(queue, node, false, kErrorReceive);
            return;
        }
        node->ended = 1;
        if (node->headersDelivered && node->status >= 0) OnHttp2StreamDone(queue, node, true, 0);
        else OnHttp2StreamDone(queue, node, false, kErrorReceive);
    }
}

// Queues the nodes, sends what it can and then waits until its own streams are done. Coroutines on
// the kept connection share one queue and take turns as reader; the reader feeds the session and
// completes anyone's streams, while the others sleep. Nodes and wait record belong to the caller
// and to this frame, so once they are queued it returns only after they have left the queue.
bool VHttpClient::RunHttp2Batch(VHttp2Connection* connection, VHttp2Session* session,
                                VHttp2StreamNode** nodes, int32_t count, int32_t timeoutMs) {
    if (!connection || !session || !nodes || count <= 0) return false;
    VHttp2StreamQueue localQueue;
    // A connection that is not the kept one has a single user, so a queue on the stack is enough.
    VHttp2StreamQueue* queue = &localQueue;
    if (connection == keptHttp2_) {
        queue = GetHttp2Queue();
        if (!queue) {
            if (lastError == 0) lastError = kErrorMemory;
            return false;
        }
    }
    // The reads of this batch end by one deadline, not a fresh time-out each.
    const uint64_t deadline = timeoutMs > 0 ? VTcpSocket::NowMs() + uint64_t(timeoutMs) : 0;
    VHttp2BatchWait wait;
    wait.pending = count;
    for (int32_t i = 0; i < count; ++i) {
        // Lets whichever coroutine is reading find this batch, count it down and wake it.
        nodes[i]->wait = &wait;
        queue->Append(nodes[i]);
    }

    if (!SubmitHttp2Stream(connection, session, queue)) {
        session->GoAway(kHttp2Internal, VString());
        FailQueuedStreams(queue, kErrorSend, responseBytesSeen != 0);
        if (lastError == 0) lastError = kErrorSend;
        return false;
    }

    while (wait.pending > 0) {
        // The sleeper is woken either because its streams are done, which ends the outer loop, or
        // because the reader left, in which case it takes over the reading.
        if (queue->reader) {
            VCoroutineWaiter waiter;
            waiter.coroutine = VCoroutine::Current();
            waiter.scheduler = VScheduler::Current();
            waiter.loop = loop;
            wait.waiter = &waiter;
            // No time-out of its own: the reader's read time-out bounds this wait.
            VCoroutine::Yield();
            // The waiter goes out of scope with this pass, so no pointer to it may stay behind.
            wait.waiter = nullptr;
            continue;
        }
        // Allocated before the reader flag is set, so the failure path has no flag to give back.
        auto* buffer = static_cast<uint8_t*>(VMalloc(kHttp2ReadSize));
        if (!buffer) {
            FailQueuedStreams(queue, kErrorMemory, false);
            if (lastError == 0) lastError = kErrorMemory;
            return false;
        }
        queue->reader = 1;
        VHttp2Event event;
        // Stops as soon as this batch is done, even if other streams are still open; the wake-up
        // below finds them a new reader.
        while (queue->first && wait.pending > 0) {
            // Nothing will open a stream the session no longer takes: those requests fail now.
            if (session->IsClosed()) {
                VHttp2StreamNode* next = nullptr;
                for (VHttp2StreamNode* node = queue->first; node; node = next) {
                    next = node->next;
                    if (node->streamId == 0) OnHttp2StreamDone(queue, node, false, kErrorReceive);
                }
                if (!queue->first || wait.pending <= 0) break;
            }
            const uint64_t now = deadline != 0 ? VTcpSocket::NowMs() : 0;
            // A deadline already reached is treated like a read that timed out. With 800 ms left,
            // the read gets 800 ms and not the full time-out.
            const int32_t got = deadline != 0 && now >= deadline
                                    ? -2
                                    : connection->Read(buffer, kHttp2ReadSize,
                                                       deadline != 0 ? int32_t(deadline - now) : timeoutMs);
            if (got <= 0) {
                int32_t code = kErrorReceive;
                if (got == -51) {
                    lastError = kErrorReceive;
                } else if (got == -2) {
                    lastError = kErrorTimedOut;
                    code = kErrorTimedOut;
                } else if (got == 0) {
                    // Leaves the choice between an empty reply and a broken one to
                    // FailQueuedStreams, which decides for each stream.
                    code = 0;
                }
                session->GoAway(kHttp2Internal, VString());
                FailQueuedStreams(queue, code, responseBytesSeen != 0);
                break;
            }
            responseBytesSeen = 1;
            if (!session->Feed(buffer, got)) {
                session->GoAway(kHttp2Protocol, VString());
                FailQueuedStreams(queue, kErrorReceive, true);
                break;
            }
            while (session->PollEvent(event)) HandleHttp2Event(queue, session, count, &event);
            // Noted before the call, which changes it. A failed write is fatal if a request was
            // still incomplete; otherwise the requests are already out and their responses may
            // still arrive, so reading goes on.
            const bool leftToSend = Http2AnyLeftToSend(queue);
            if (!SubmitHttp2Stream(connection, session, queue) && leftToSend) {
                session->GoAway(kHttp2Internal, VString());
                FailQueuedStreams(queue, kErrorSend, true);
                break;
            }
        }
        // Must be 0 by the time the woken batch runs, or that batch would park again with nobody
        // reading.
        queue->reader = 0;
        VFree(buffer);
        WakeHttp2Waiter(queue);
    }

    int32_t firstCode = 0;
    bool allOk = true;
    for (int32_t i = 0; i < count; ++i) {
        if (nodes[i]->ok) continue;
        // The reported code is that of the first failed node in the order given, not the first to
        // fail in time, and an error already in lastError is kept.
        if (allOk) firstCode = nodes[i]->resultCode;
        allOk = false;
    }
    if (allOk) return true;
    if (lastError == 0) lastError = firstCode != 0 ? firstCode : kErrorReceive;
    return false;
}
