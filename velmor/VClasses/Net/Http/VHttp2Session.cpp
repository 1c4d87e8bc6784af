/*
 * Runs one HTTP/2 connection without touching a socket: received bytes go into Feed, and results
 * come out as events from PollEvent and as chunks to send from PopOutput. Feed cuts the buffered
 * input into frames, and DispatchFrame routes them to handlers that update the stream table, the
 * flow-control windows and the HPACK state. SubmitRequest and SendData put their frames in the
 * same output ring the handlers use for replies. A client calls StartClient first; a server sends
 * its SETTINGS once the client preface has arrived. Header blocks must be decoded in wire order,
 * because each can change the table the next one needs.
 */
#include "Net/Http/VHttp2Session.h"

#include "Net/Http/VHttp2Frame.h"
#include "Base/Memory/VMemory.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr uint8_t kClientPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Given by hand because sizeof would also count the terminating NUL, which must not be sent.
constexpr int32_t kClientPrefaceLength = 24;
constexpr int32_t kFirstBlockCapacity = 256;
constexpr int32_t kFirstEncodeRoom = 1024;
// A setting is a 2-byte id followed by a 4-byte value.
constexpr int32_t kSettingSize = 6;

// ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 65535 and MAX_CONCURRENT_STREAMS 16: the only settings this
// side sends. A client has no use for pushed responses (RFC 9113 8.4).
constexpr uint8_t kOwnSettings[] = {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                                    0x00, 0xFF, 0xFF, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10};
constexpr uint32_t kCancelCode = 8;

// Masks the reserved top bit, so the result is never negative: 0x80000005 reads as 5.
int32_t ReadStreamId(const uint8_t* p) { return int32_t(VHttp2ReadBe32(p) & 0x7FFFFFFF); }

// Strips the pad length byte and the padding of a PADDED frame; false when they do not fit.
bool StripPadding(uint8_t flags, const uint8_t*& payload, int32_t& length) {
    if (!(flags & kHttp2FlagPadded)) return true;
    // The pad count must leave room for its own byte. With length 10 and a count of 3, 6 data
    // bytes remain; with length 4 and a count of 3, none remain, which is still valid.
    if (length < 1 || int32_t(payload[0]) + 1 > length) return false;
    length -= int32_t(payload[0]) + 1;
    payload += 1;
    return true;
}

}  // namespace

// A link of the pending event list. Nodes are built with placement new in VMalloc memory, so
// releasing one takes an explicit destructor call and then VFree.
struct VHttp2Session::EventNode {
    VHttp2Event event;
    EventNode* next = nullptr;
};

VHttp2Session::VHttp2Session() = default;

VHttp2Session::~VHttp2Session() {
    VFree(input_);
    VFree(block_);
    while (eventHead_) {
        // The link is read before the node that holds it is destroyed.
        EventNode* next = eventHead_->next;
        eventHead_->~EventNode();
        VFree(eventHead_);
        eventHead_ = next;
    }
}

// Must run before SubmitRequest, which refuses to work until client_ is set. The preface has to be
// the first bytes on the connection, with SETTINGS right behind it. Client streams use odd ids,
// hence the start at 1.
void VHttp2Session::StartClient() {
    client_ = true;
    nextStreamId_ = 1;
    QueueOutput(VByteBuffer::FromBytes(kClientPreface, kClientPrefaceLength));
    SendSettings();
    prefaceDone_ = true;
}

void VHttp2Session::SendSettings() {
    QueueOutput(VHttp2BuildFrame(kHttp2FrameSettings, 0, 0, kOwnSettings, sizeof kOwnSettings));
}

// Appends to a ring that starts at outputHead_ and holds outputCount_ chunks. An empty chunk means
// a builder failed and is skipped without an error, so callers that must know compare outputCount_
// before and after. A full ring closes the session, since the peer would otherwise miss a frame.
void VHttp2Session::QueueOutput(VByteBuffer chunk) {
    if (chunk.IsEmpty()) return;
    if (outputCount_ >= kMaxOutputChunks) {
        closed_ = true;
        return;
    }
    output_[(outputHead_ + outputCount_) % kMaxOutputChunks] = std::move(chunk);
    ++outputCount_;
}

// Takes back chunks from the tail, newest first, leaving older ones in place. SendHeaders uses it
// to withdraw a block it could queue only in part.
void VHttp2Session::DropNewestOutput(int32_t count) {
    for (; count > 0 && outputCount_ > 0; --count) {
        // Lowering the count first makes the index below point at the last filled slot.
        --outputCount_;
        output_[(outputHead_ + outputCount_) % kMaxOutputChunks].Reset();
    }
}

// Does not look at closed_, so a GOAWAY queued just before the session closed can still be
// collected and sent.
VByteBuffer VHttp2Session::PopOutput() {
    if (outputCount_ == 0) return VByteBuffer();
    VByteBuffer chunk = std::move(output_[outputHead_]);
    outputHead_ = (outputHead_ + 1) % kMaxOutputChunks;
    --outputCount_;
    return chunk;
}

// Moves the oldest event into the caller's object and frees its node. False means that no event is
// waiting.
bool VHttp2Session::PollEvent(VHttp2Event& event) {
    if (!eventHead_) return false;
    EventNode* node = eventHead_;
    eventHead_ = node->next;
    // Without this the tail would point at the node freed below, and the next LinkEvent would
    // write through it.
    if (!eventHead_) eventTail_ = nullptr;
    --eventCount_;
    VHttp2Event& from = node->event;
    event.kind = from.kind;
    event.streamId = from.streamId;
    event.data = std::move(from.data);
    event.fieldCount = from.fieldCount;
    // Copies all slots, not just fieldCount of them, so a reused event object does not keep fields
    // from an earlier poll.
    for (int32_t i = 0; i < kHttp2EventMaxFields; ++i) {
        event.fields[i].name = std::move(from.fields[i].name);
        event.fields[i].value = std::move(from.fields[i].value);
        event.fields[i].sensitive = from.fields[i].sensitive;
    }
    event.endStream = from.endStream;
    event.code = from.code;
    node->~EventNode();
    VFree(node);
    return true;
}

// Takes ownership of the node and appends it, so events are polled in the order they were queued.
void VHttp2Session::LinkEvent(EventNode* node) {
    if (eventTail_) eventTail_->next = node;
    else eventHead_ = node;
    eventTail_ = node;
    ++eventCount_;
}

// Returns false only when memory runs out. On success eventTail_ is the new node, which
// DispatchData relies on to attach its bytes.
bool VHttp2Session::QueueEvent(VHttp2EventKind kind, int32_t streamId, int32_t code, bool endStream) {
    void* memory = VMalloc(sizeof(EventNode));
    if (!memory) return false;
    auto* node = new (memory) EventNode;
    node->event.kind = kind;
    node->event.streamId = streamId;
    node->event.code = code;
    node->event.endStream = endStream ? 1 : 0;
    LinkEvent(node);
    return true;
}

// Decodes a complete header block straight into the fields of a new node. The code argument
// carries the promised stream id for a PUSH_PROMISE and is 0 for ordinary headers.
bool VHttp2Session::QueueHeadersEvent(VHttp2EventKind kind, int32_t streamId, int32_t code, bool endStream,
                                      const uint8_t* block, int32_t length) {
    void* memory = VMalloc(sizeof(EventNode));
    if (!memory) return false;
    auto* node = new (memory) EventNode;
    int32_t count = 0;
    const bool decoded =
        VHpackDecodeBlock(decoderTable_, block, length, node->event.fields, kHttp2EventMaxFields, &count);
    // With kHttp2EventNone the block is decoded only for its effect on decoderTable_. The node is
    // thrown away, and the result still tells whether decoding worked.
    if (!decoded || kind == kHttp2EventNone) {
        node->~EventNode();
        VFree(node);
        return decoded;
    }
    node->event.kind = kind;
    node->event.streamId = streamId;
    node->event.code = code;
    node->event.endStream = endStream ? 1 : 0;
    node->event.fieldCount = count;
    LinkEvent(node);
    return true;
}

// Closed streams are still found here until OpenStream reuses their slot, so callers have to check
// the state themselves.
VHttp2Session::Stream* VHttp2Session::FindStream(int32_t streamId) {
    for (Stream& s : streams_)
        if (s.used && s.id == streamId) return &s;
    return nullptr;
}

const VHttp2Session::Stream* VHttp2Session::FindStream(int32_t streamId) const {
    for (const Stream& s : streams_)
        if (s.used && s.id == streamId) return &s;
    return nullptr;
}

// Returns the existing entry unchanged, even a closed one, or sets up a slot for a new id. Null
// means that all slots hold streams that are not closed.
VHttp2Session::Stream* VHttp2Session::OpenStream(int32_t streamId) {
    if (Stream* known = FindStream(streamId)) return known;
    Stream* slot = nullptr;
    for (Stream& s : streams_) {
        if (!s.used) {
            slot = &s;
            break;
        }
    }
    // Closed streams are evicted only when no slot is free, so their state, including
    // resetLocally, stays available for late frames as long as possible.
    if (!slot) {
        for (Stream& s : streams_) {
            if (s.state == kHttp2StreamClosed) {
                slot = &s;
                break;
            }
        }
    }
    if (!slot) return nullptr;
    slot->id = streamId;
    slot->state = kHttp2StreamIdle;
    // Each direction has its own start value: the peer's SETTINGS decide how much may be sent,
    // while the receive side starts from this session's default.
    slot->sendWindow = peerInitialWindow_;
    slot->receiveWindow = kDefaultWindow;
    slot->used = true;
    slot->resetLocally = false;
    return slot;
}

// Closed streams keep their slot until it is reused, so the used flag alone would count too many.
int32_t VHttp2Session::ActiveStreamCount() const {
    int32_t active = 0;
    for (const Stream& s : streams_)
        if (s.used && s.state != kHttp2StreamClosed) ++active;
    return active;
}

// Gives -1 for an id that has no slot, which covers both ids never seen and closed streams whose
// slot was reused.
int32_t VHttp2Session::StreamState(int32_t streamId) const {
    const Stream* s = FindStream(streamId);
    return s ? s->state : -1;
}

int64_t VHttp2Session::StreamSendWindow(int32_t streamId) const {
    const Stream* s = FindStream(streamId);
    return s ? s->sendWindow : -1;
}

int64_t VHttp2Session::StreamReceiveWindow(int32_t streamId) const {
    const Stream* s = FindStream(streamId);
    return s ? s->receiveWindow : -1;
}

// ---- Input ----

bool VHttp2Session::AppendInput(const uint8_t* bytes, int32_t length) {
    // Only unread bytes count towards the need, because the consumed bytes in front of inputRead_
    // can be reclaimed.
    const int64_t need = inputLength_ + length;
    // With capacity 1024, 600 bytes consumed and 100 unread, 400 new bytes do not fit in the 324
    // at the end. The need is 500, so the unread part moves to the front instead of the buffer
    // growing.
    if (inputCapacity_ - inputRead_ - inputLength_ < length) {
        if (need <= inputCapacity_) {
            // The two ranges can overlap, which memcpy does not allow.
            std::memmove(input_, input_ + inputRead_, size_t(inputLength_));
        } else {
            int64_t capacity = inputCapacity_ > 0 ? inputCapacity_ : 1024;
            while (capacity < need) capacity *= 2;
            auto* grown = static_cast<uint8_t*>(VMalloc(uint64_t(capacity)));
            // The old buffer is released only after the copy, so a failed allocation leaves the
            // unread input as it was.
            if (!grown) return false;
            if (inputLength_ > 0) std::memcpy(grown, input_ + inputRead_, size_t(inputLength_));
            VFree(input_);
            input_ = grown;
            inputCapacity_ = capacity;
        }
        inputRead_ = 0;
    }
    std::memcpy(input_ + inputRead_ + inputLength_, bytes, size_t(length));
    inputLength_ += length;
    return true;
}

// Accepts input cut at arbitrary points and handles as many whole frames as it holds. True means
// the bytes were taken, even if no frame is complete yet; false means the connection cannot go on
// or the arguments were bad.
bool VHttp2Session::Feed(const uint8_t* bytes, int32_t length) {
    if (closed_) return false;
    // An empty read is a success, while a negative length or a null pointer with a positive length
    // is a failure.
    if (length <= 0 || !bytes) return length == 0;
    if (inputLength_ + length > kMaxInput) {
        GoAway(kHttp2ErrorFlowControl, VString());
        return false;
    }
    if (!AppendInput(bytes, length)) return false;
    if (!client_ && !prefaceDone_) {
        // The preface may arrive in pieces; nothing is compared until all 24 bytes are there.
        if (inputLength_ < kClientPrefaceLength) return true;
        if (std::memcmp(input_ + inputRead_, kClientPreface, kClientPrefaceLength) != 0) return false;
        prefaceDone_ = true;
        SendSettings();
        inputRead_ += kClientPrefaceLength;
        inputLength_ -= kClientPrefaceLength;
    }
    // A handler can set closed_ and still return true, for example on a GOAWAY with an error code,
    // so the flag is tested before each frame.
    while (inputLength_ >= kHttp2FrameHeaderSize && !closed_) {
        const uint8_t* header = input_ + inputRead_;
        // The bytes 00 01 02 give 258.
        const int32_t payloadLength = int32_t(header[0]) << 16 | int32_t(header[1]) << 8 | header[2];
        // Checked on the header alone, so an oversized frame is refused before its payload is
        // buffered.
        if (payloadLength > kMaxReceivedFrame) {
            GoAway(kHttp2ErrorFrameSize, VString());
            return false;
        }
        // An incomplete frame stays in the buffer for the next call: a header announcing 100 bytes
        // waits until 109 are present.
        if (inputLength_ < kHttp2FrameHeaderSize + payloadLength) break;
        if (!DispatchFrame(header[3], header[4], ReadStreamId(header + 5), header + kHttp2FrameHeaderSize,
                           payloadLength))
            return false;
        // Advanced only after the handler returns, because its payload pointer refers to this
        // buffer.
        inputRead_ += kHttp2FrameHeaderSize + payloadLength;
        inputLength_ -= kHttp2FrameHeaderSize + payloadLength;
    }
    // Going back to the front when nothing is left saves AppendInput a later memmove.
    if (inputLength_ == 0) inputRead_ = 0;
    return true;
}

// ---- Received frames ----

bool VHttp2Session::DispatchFrame(uint8_t type, uint8_t flags, int32_t streamId, const uint8_t* payload,
                                  int32_t length) {
    // Once a header block is open, only a CONTINUATION on the same stream may follow. Anything
    // else would mix two blocks in the one buffer they share.
    if (blockStream_ != 0 && (type != kHttp2FrameContinuation || streamId != blockStream_)) return false;
    switch (type) {
    case kHttp2FrameData: return DispatchData(flags, streamId, payload, length);
    case kHttp2FrameHeaders: return DispatchHeaders(flags, streamId, payload, length);
    // Priorities are checked for form, including a stream depending on itself, and otherwise have
    // no effect.
    case kHttp2FramePriority: return streamId != 0 && length == 5 && ReadStreamId(payload) != streamId;
    case kHttp2FrameRstStream: {
        if (streamId == 0 || length != 4) return false;
        // Counted before the lookup, so resets of unknown streams use up the allowance as well.
        if (++rstStreamCount_ > kMaxRstStreams) {
            GoAway(kHttp2ErrorEnhanceYourCalm, "rapid RST_STREAM flood");
            return false;
        }
        Stream* stream = FindStream(streamId);
        // The slot may have been reused since the stream ended, so an unknown id is not an error
        // and produces no event.
        if (!stream) return true;
        stream->state = kHttp2StreamClosed;
        return QueueEvent(kHttp2EventEndStream, streamId, int32_t(VHttp2ReadBe32(payload)), true);
    }
    case kHttp2FrameSettings: return DispatchSettings(flags, streamId, payload, length);
    case kHttp2FramePushPromise: return DispatchPushPromise(flags, streamId, payload, length);
    case kHttp2FramePing:
        if (streamId != 0 || length != 8) return false;
        // Only a PING without ACK is answered; answering acknowledgements too would make the two
        // ends echo each other endlessly.
        if (!(flags & kHttp2FlagAck)) QueueOutput(VHttp2BuildPing(payload, true));
        return true;
    case kHttp2FrameGoAway: {
        if (streamId != 0 || length < 8) return false;
        // The payload is the last stream id, the error code and optional debug text, which is not
        // read. The event carries that stream id and the code.
        const uint32_t code = VHttp2ReadBe32(payload + 4);
        // A graceful GOAWAY lets the streams the peer has taken finish; only new ones are refused.
        if (code == kHttp2ErrorNone) refusingStreams_ = true;
        else closed_ = true;
        return QueueEvent(kHttp2EventGoAway, ReadStreamId(payload), int32_t(code), false);
    }
    case kHttp2FrameWindowUpdate: return DispatchWindowUpdate(streamId, payload, length);
    case kHttp2FrameContinuation: return DispatchContinuation(flags, streamId, payload, length);
    default: return true;  // unknown frame types are ignored
    }
}

// Charges both receive windows, queues the bytes as an event, then advances the stream state. The
// state checks come first because closed streams need separate accounting.
bool VHttp2Session::DispatchData(uint8_t flags, int32_t streamId, const uint8_t* payload, int32_t length) {
    if (streamId == 0) return false;
    Stream* stream = FindStream(streamId);
    if (!stream) return false;
    if (stream->state == kHttp2StreamIdle) {
        GoAway(kHttp2ErrorProtocol, "DATA on idle stream");
        return false;
    }
    if (stream->state == kHttp2StreamHalfClosedRemote) {
        ResetStream(streamId, kHttp2ErrorStreamClosed);
        return false;
    }
    if (stream->state == kHttp2StreamClosed) {
        // The data is dropped, but the peer counted it against the connection window: without
        // this, data in flight on a stream reset here would shrink that window for good.
        if (length > connectionReceiveWindow_) return false;
        connectionReceiveWindow_ -= length;
        // Null stands for no stream, so only the connection window is topped up.
        RestoreReceiveWindows(nullptr);
        return true;
    }
    const uint8_t* data = payload;
    int32_t dataLength = length;
    if (!StripPadding(flags, data, dataLength)) return false;
    // Flow control counts the whole payload, padding included: a PADDED frame of 100 bytes with 20
    // of padding costs 100 but delivers 79. Both windows are tested before either is charged.
    if (length > connectionReceiveWindow_ || length > stream->receiveWindow) return false;
    connectionReceiveWindow_ -= length;
    stream->receiveWindow -= length;
    const bool endStream = (flags & kHttp2FlagEndStream) != 0;
    VByteBuffer bytes = VByteBuffer::FromBytes(data, uint32_t(dataLength));
    // An empty buffer is normal for a frame without data; with data it means the copy failed.
    if (dataLength > 0 && bytes.IsEmpty()) return false;
    if (!QueueEvent(kHttp2EventData, streamId, 0, endStream)) return false;
    // The tail is the event queued just above, so no other event may be queued between these two
    // steps.
    eventTail_->event.data = std::move(bytes);
    if (endStream) {
        // This side had already finished, so the stream is now closed and a separate end event
        // follows the data event. Otherwise only the peer's half closes.
        if (stream->state == kHttp2StreamHalfClosedLocal) {
            stream->state = kHttp2StreamClosed;
            if (!QueueEvent(kHttp2EventEndStream, streamId, 0, true)) return false;
        } else {
            stream->state = kHttp2StreamHalfClosedRemote;
        }
    }
    // Runs after the state change so that a stream the peer has finished gets no pointless
    // WINDOW_UPDATE.
    RestoreReceiveWindows(stream);
    return true;
}

// Sends no update until a window has dropped to the threshold, which joins many small credits into
// one frame. The increment is exactly what is missing from the default. Credit is given as frames
// arrive and does not wait for PollEvent.
void VHttp2Session::RestoreReceiveWindows(Stream* stream) {
    if (connectionReceiveWindow_ <= kWindowUpdateThreshold) {
        QueueOutput(VHttp2BuildWindowUpdate(0, uint32_t(kDefaultWindow - connectionReceiveWindow_)));
        connectionReceiveWindow_ = kDefaultWindow;
    }
    if (!stream || stream->state == kHttp2StreamHalfClosedRemote || stream->state == kHttp2StreamClosed)
        return;
    if (stream->receiveWindow <= kWindowUpdateThreshold) {
        QueueOutput(VHttp2BuildWindowUpdate(stream->id, uint32_t(kDefaultWindow - stream->receiveWindow)));
        stream->receiveWindow = kDefaultWindow;
    }
}

bool VHttp2Session::DispatchHeaders(uint8_t flags, int32_t streamId, const uint8_t* payload, int32_t length) {
    if (streamId == 0) return false;
    // The pad length is the first payload byte, ahead of the priority fields, so it has to be
    // removed first.
    if (!StripPadding(flags, payload, length)) return false;
    if (flags & kHttp2FlagPriority) {
        // The priority part is a 4-byte dependency and a 1-byte weight.
        if (length < 5 || ReadStreamId(payload) == streamId) return false;
        payload += 5;
        length -= 5;
    }
    Stream* stream = OpenStream(streamId);
    if (!stream) return false;
    // Must come before the closed check below: streams reset by this side are closed too, and
    // would otherwise end the whole connection.
    if (stream->resetLocally) {
        // A stream we reset may still carry frames the peer sent before it knew: the block is
        // decoded, because it changes the dynamic table, and dropped (RFC 9113 5.1).
        return TakeHeaderBlock(flags, kHttp2EventNone, streamId, 0, payload, length);
    }
    if (stream->state == kHttp2StreamHalfClosedRemote || stream->state == kHttp2StreamClosed) {
        GoAway(kHttp2ErrorStreamClosed, "HEADERS on closed stream");
        return false;
    }
    if (stream->state == kHttp2StreamIdle) stream->state = kHttp2StreamOpen;
    const bool endStream = (flags & kHttp2FlagEndStream) != 0;
    // The state moves even if the block is still incomplete. FinishHeaderBlock later reads it to
    // decide whether an end event is due.
    if (endStream) {
        stream->state =
            stream->state == kHttp2StreamHalfClosedLocal ? kHttp2StreamClosed : kHttp2StreamHalfClosedRemote;
    }
    if (flags & kHttp2FlagEndHeaders) {
        // A block that fits in one frame is decoded directly from the input buffer, without going
        // through block_.
        if (!QueueHeadersEvent(kHttp2EventHeaders, streamId, 0, endStream, payload, length)) return false;
        if (endStream && stream->state == kHttp2StreamClosed)
            return QueueEvent(kHttp2EventEndStream, streamId, 0, true);
        return true;
    }
    if (length > kMaxHeaderBlock) return false;
    // A non-zero blockStream_ marks the block as open and makes DispatchFrame insist on
    // CONTINUATION. The other block fields keep what the final event needs.
    blockStream_ = streamId;
    blockKind_ = kHttp2EventHeaders;
    blockPromisedId_ = 0;
    blockEndStream_ = endStream;
    AppendHeaderBlock(payload, length);
    return true;
}

bool VHttp2Session::DispatchPushPromise(uint8_t flags, int32_t streamId, const uint8_t* payload,
                                        int32_t length) {
    if (streamId == 0) return false;
    if (!StripPadding(flags, payload, length)) return false;
    if (length < 4) return false;
    const int32_t promised = ReadStreamId(payload);
    // Promised streams belong to the server side and therefore have even ids; 0 is the connection
    // itself.
    if (promised == 0 || (promised & 1) != 0) return false;
    payload += 4;
    length -= 4;
    VHttp2EventKind kind = kHttp2EventPushPromise;
    if (client_) {
        // Our SETTINGS say ENABLE_PUSH 0. Once the peer has acknowledged them a promise is a
        // connection error (RFC 9113 6.6); before that it is legal, and refused with
        // RST_STREAM CANCEL on the promised stream (8.4). Its header block is still decoded.
        if (ownSettingsAcked_) {
            GoAway(kHttp2ErrorProtocol, "PUSH_PROMISE with push disabled");
            return false;
        }
        // The refused stream still gets a slot, marked closed and reset, so that later HEADERS on
        // it are decoded and dropped and its DATA is charged to the connection window only.
        Stream* reserved = OpenStream(promised);
        if (!reserved) return false;
        reserved->state = kHttp2StreamClosed;
        reserved->resetLocally = true;
        QueueOutput(VHttp2BuildRstStream(promised, kCancelCode));
        kind = kHttp2EventNone;
    } else if (Stream* reserved = OpenStream(promised)) {
        reserved->state = kHttp2StreamHalfClosedLocal;
    }
    return TakeHeaderBlock(flags, kind, streamId, promised, payload, length);
}

// Decodes the block at once if it is complete, or stores it for CONTINUATION. It serves promises
// and dropped blocks, neither of which ends a stream, so the end flag is always false here.
bool VHttp2Session::TakeHeaderBlock(uint8_t flags, VHttp2EventKind kind, int32_t streamId, int32_t promised,
                                    const uint8_t* payload, int32_t length) {
    if (flags & kHttp2FlagEndHeaders)
        return QueueHeadersEvent(kind, streamId, promised, false, payload, length);
    if (length > kMaxHeaderBlock) return false;
    blockStream_ = streamId;
    blockKind_ = kind;
    blockPromisedId_ = promised;
    blockEndStream_ = false;
    AppendHeaderBlock(payload, length);
    return true;
}

bool VHttp2Session::DispatchContinuation(uint8_t flags, int32_t streamId, const uint8_t* payload,
                                         int32_t length) {
    // The zero test matters because blockStream_ is 0 when no block is open, and a stray
    // CONTINUATION on stream 0 would then match.
    if (streamId == 0 || streamId != blockStream_) return false;
    // Frames are limited apart from bytes, since empty CONTINUATION frames would never reach the
    // size limit.
    if (++blockContinuations_ > kMaxContinuations) {
        GoAway(kHttp2ErrorEnhanceYourCalm, "excessive CONTINUATION frames");
        return false;
    }
    if (int64_t(blockLength_) + length > kMaxHeaderBlock) return false;
    AppendHeaderBlock(payload, length);
    if (flags & kHttp2FlagEndHeaders) return FinishHeaderBlock();
    return true;
}

// Has no result of its own: a block that is too long or cannot be stored sets blockOverflow_,
// later fragments are then ignored, and FinishHeaderBlock reports the failure.
void VHttp2Session::AppendHeaderBlock(const uint8_t* fragment, int32_t length) {
    if (blockOverflow_ || length <= 0) return;
    const int64_t need = int64_t(blockLength_) + length;
    if (need > kMaxHeaderBlock) {
        blockOverflow_ = true;
        return;
    }
    if (need > blockCapacity_) {
        // Doubles from 256, so a need of 700 bytes gives 1024.
        int64_t capacity = blockCapacity_ > 0 ? blockCapacity_ : kFirstBlockCapacity;
        while (capacity < need) capacity *= 2;
        // The result goes into a local first, so a null return does not overwrite block_.
        auto* grown = static_cast<uint8_t*>(VRealloc(block_, uint64_t(capacity)));
        if (!grown) {
            blockOverflow_ = true;
            return;
        }
        block_ = grown;
        blockCapacity_ = int32_t(capacity);
    }
    std::memcpy(block_ + blockLength_, fragment, size_t(length));
    blockLength_ = int32_t(need);
}

// Resets the state of the open block but keeps block_ and its capacity for the next one. Setting
// blockStream_ to 0 is what lets other frame types through DispatchFrame again.
void VHttp2Session::ClearHeaderBlock() {
    blockStream_ = 0;
    blockKind_ = kHttp2EventHeaders;
    blockPromisedId_ = 0;
    blockLength_ = 0;
    blockContinuations_ = 0;
    blockEndStream_ = false;
    blockOverflow_ = false;
}

bool VHttp2Session::FinishHeaderBlock() {
    // Copied out because ClearHeaderBlock resets both members before the end event is decided. The
    // clearing happens on failure as well.
    const int32_t streamId = blockStream_;
    const bool endStream = blockEndStream_;
    bool ok = !blockOverflow_ &&
              QueueHeadersEvent(blockKind_, streamId, blockPromisedId_, endStream, block_, blockLength_);
    ClearHeaderBlock();
    if (ok && endStream) {
        const Stream* stream = FindStream(streamId);
        if (stream && stream->state == kHttp2StreamClosed)
            ok = QueueEvent(kHttp2EventEndStream, streamId, 0, true);
    }
    return ok;
}

bool VHttp2Session::DispatchSettings(uint8_t flags, int32_t streamId, const uint8_t* payload,
                                     int32_t length) {
    if (streamId != 0) return false;
    if (flags & kHttp2FlagAck) {
        if (length != 0) return false;
        // From here on DispatchPushPromise treats a promise as a connection error.
        ownSettingsAcked_ = true;
        return true;
    }
    if (length % kSettingSize != 0) return false;
    const int32_t entries = length / kSettingSize;
    for (int32_t group = 0; group < entries; group += kSettingsGroup) {
        const int32_t end = group + kSettingsGroup < entries ? group + kSettingsGroup : entries;
        // Entries take effect in wire order, so if an id is repeated its last value stands.
        for (int32_t i = group; i < end; ++i) {
            const uint8_t* entry = payload + i * kSettingSize;
            const uint16_t id = uint16_t(entry[0] << 8 | entry[1]);
            const uint32_t value = VHttp2ReadBe32(entry + 2);
            switch (id) {
            case kHttp2SettingInitialWindowSize: {
                if (value > uint32_t(kMaxWindow)) return false;
                // A new initial size shifts open streams by the difference instead of replacing
                // their windows. Going from 65535 to 16384 gives -49151, so a stream with 10000
                // left drops to -39151 and cannot send until updates lift it above 0.
                const int64_t delta = int64_t(value) - peerInitialWindow_;
                // All streams are tested before any is changed, so a refused value leaves every
                // window as it was.
                for (const Stream& s : streams_) {
                    if (!s.used || s.state == kHttp2StreamClosed) continue;
                    const int64_t window = s.sendWindow + delta;
                    if (window > kMaxWindow || window < -kMaxWindow - 1) {
                        GoAway(kHttp2ErrorFlowControl, "window overflow");
                        return false;
                    }
                }
                peerInitialWindow_ = int32_t(value);
                for (Stream& s : streams_)
                    if (s.used && s.state != kHttp2StreamClosed) s.sendWindow += delta;
                break;
            }
            case kHttp2SettingMaxFrameSize:
                if (value < uint32_t(kMinFrameSize) || value > uint32_t(kMaxFrameSize)) return false;
                peerMaxFrameSize_ = int32_t(value);
                break;
            // The peer states an upper limit, so using a smaller table is allowed. The comparison
            // is unsigned because a large value cast to int32_t could turn negative.
            case kHttp2SettingHeaderTableSize:
                encoderTable_.RecordMaxSize(value > uint32_t(kMaxHeaderTableSize) ? kMaxHeaderTableSize
                                                                                  : int32_t(value));
                break;
            // Cast directly, 0xFFFFFFFF would become -1 and SubmitRequest would refuse all
            // requests; it is capped instead.
            case kHttp2SettingMaxConcurrentStreams:
                peerMaxConcurrentStreams_ =
                    value > uint32_t(kMaxWindow) ? int32_t(kMaxWindow) : int32_t(value);
                break;
            default: break;  // ENABLE_PUSH, MAX_HEADER_LIST_SIZE and unknown settings
            }
        }
    }
    settingsReceived_ = true;
    // The ACK tells the peer that its values are in force, so it is queued only after all entries
    // were applied.
    QueueOutput(VHttp2BuildFrame(kHttp2FrameSettings, kHttp2FlagAck, 0, nullptr, 0));
    return true;
}

// Adds send credit to the connection (stream 0) or to one stream. An overflow on the connection
// ends the session, while one on a stream resets just that stream.
bool VHttp2Session::DispatchWindowUpdate(int32_t streamId, const uint8_t* payload, int32_t length) {
    if (length != 4) return false;
    const int64_t increment = VHttp2ReadBe32(payload) & 0x7FFFFFFF;
    if (increment == 0) return false;
    if (streamId == 0) {
        connectionSendWindow_ += increment;
        if (connectionSendWindow_ > kMaxWindow) {
            GoAway(kHttp2ErrorFlowControl, "window overflow");
            return false;
        }
        return true;
    }
    Stream* stream = FindStream(streamId);
    // An update may already be under way when a stream ends, so it is ignored, not treated as an
    // error.
    if (!stream || stream->state == kHttp2StreamClosed) return true;
    stream->sendWindow += increment;
    if (stream->sendWindow > kMaxWindow) {
        ResetStream(streamId, kHttp2ErrorFlowControl);
        // The caller learns of the reset through an end event carrying the flow-control code.
        return QueueEvent(kHttp2EventEndStream, streamId, int32_t(kHttp2ErrorFlowControl), true);
    }
    return true;
}

// ---- Sending ----

int32_t VHttp2Session::SubmitRequest(const VHpackField* fields, int32_t count, bool endStream) {
    if (!client_ || IsClosed() || !fields || count < 0) return 0;
    if (ActiveStreamCount() >= peerMaxConcurrentStreams_ || nextStreamId_ <= 0) return 0;
    const int32_t streamId = nextStreamId_;
    Stream* stream = OpenStream(streamId);
    if (!stream) return 0;
    // Past the last odd id the sum wraps negative, which means no id is left.
    nextStreamId_ = int32_t(uint32_t(nextStreamId_) + 2);
    // With endStream the request has no body, so this side is finished as soon as the headers are
    // out.
    stream->state = endStream ? kHttp2StreamHalfClosedLocal : kHttp2StreamOpen;
    if (!SendHeaders(streamId, fields, count, endStream)) {
        // The peer never hears of this id. The encoder table may hold fields of the lost block,
        // so later blocks could refer to entries the peer does not have: no new streams.
        stream->used = false;
        refusingStreams_ = true;
        return -1;
    }
    return streamId;
}

// Encodes the whole block into one buffer first, then cuts it into HEADERS and CONTINUATION
// frames. False means that none of its frames remain queued.
bool VHttp2Session::SendHeaders(int32_t streamId, const VHpackField* fields, int32_t count, bool endStream) {
    int32_t room = kFirstEncodeRoom;
    auto* buffer = static_cast<uint8_t*>(VMalloc(uint64_t(room)));
    if (!buffer) return false;
    int32_t position = 0;
    // Table size changes recorded from the peer's SETTINGS have to stand at the start of a block,
    // before its first field.
    bool ok = VHpackWriteSizeUpdates(encoderTable_, buffer, room, position);
    for (int32_t i = 0; ok && i < count;) {
        if (VHpackEncodeField(encoderTable_, fields[i].name, fields[i].value, !fields[i].sensitive, false,
                              buffer, room, position)) {
            ++i;
            continue;
        }
        // The field did not fit: double the buffer and code it again. The old bytes can hold
        // credentials, so they are wiped before release.
        if (room >= kMaxEncodedBlock) {
            ok = false;
            break;
        }
        // Compares with half the limit so that the last doubling stops at the limit exactly.
        const int32_t grownRoom = room > kMaxEncodedBlock / 2 ? kMaxEncodedBlock : room * 2;
        auto* grown = static_cast<uint8_t*>(VMalloc(uint64_t(grownRoom)));
        if (!grown) {
            ok = false;
            break;
        }
        std::memcpy(grown, buffer, size_t(position));
        VSecureZero(buffer, size_t(room));
        VFree(buffer);
        buffer = grown;
        room = grownRoom;
    }
    if (ok) {
        // All frames of the block or none: a peer left inside a header block could not go on.
        const int32_t frameSize = peerMaxFrameSize_ > kMinFrameSize ? peerMaxFrameSize_ : kMinFrameSize;
        // Rounds up: 40000 bytes at a frame size of 16384 make 3 frames of 16384, 16384 and 7232.
        // An empty block still needs one frame.
        const int32_t frames = position <= frameSize ? 1 : (position + frameSize - 1) / frameSize;
        const int32_t queuedBefore = outputCount_;
        // Checked before the first frame is queued, because QueueOutput closes the session when
        // the ring is full.
        ok = frames <= kMaxOutputChunks - outputCount_;
        for (int32_t at = 0, i = 0; ok && i < frames; ++i, at += frameSize) {
            const int32_t piece = position - at < frameSize ? position - at : frameSize;
            // END_HEADERS goes on the last frame, but END_STREAM belongs on the HEADERS frame even
            // when CONTINUATION follows.
            uint8_t flags = i + 1 == frames ? kHttp2FlagEndHeaders : 0;
            if (i == 0 && endStream) flags |= kHttp2FlagEndStream;
            QueueOutput(VHttp2BuildFrame(i == 0 ? kHttp2FrameHeaders : kHttp2FrameContinuation, flags,
                                         streamId, buffer + at, uint32_t(piece)));
            // A count that did not rise means the frame could not be built.
            ok = outputCount_ == queuedBefore + i + 1;
        }
        if (!ok) DropNewestOutput(outputCount_ - queuedBefore);
    }
    VSecureZero(buffer, size_t(room));
    VFree(buffer);
    return ok;
}

// Returns how many bytes were queued, which may be fewer than length; the caller offers the rest
// again later. Ending a stream with an empty frame also returns 0, so that value alone does not
// mean failure.
uint32_t VHttp2Session::SendData(int32_t streamId, const uint8_t* bytes, uint32_t length, bool endStream) {
    Stream* stream = FindStream(streamId);
    if (!stream) return 0;
    bool endSent = false;
    int64_t amount = 0;
    // An empty DATA frame uses no flow-control credit, so it can close this side even when both
    // windows are used up.
    if (length == 0) {
        if (!endStream) return 0;
        const int32_t queuedBefore = outputCount_;
        QueueOutput(VHttp2BuildFrame(kHttp2FrameData, kHttp2FlagEndStream, streamId, nullptr, 0));
        endSent = outputCount_ > queuedBefore;
    } else {
        if (!bytes) return 0;
        // The smaller window decides. With 50000 on the connection, 20000 on the stream and 30000
        // bytes offered, 20000 are sent; at a frame size of 16384 that is one full frame and one
        // of 3616.
        amount = connectionSendWindow_ < stream->sendWindow ? connectionSendWindow_ : stream->sendWindow;
        if (int64_t(length) < amount) amount = length;
        const int32_t frameSize = peerMaxFrameSize_ > kMinFrameSize ? peerMaxFrameSize_ : kMinFrameSize;
        // Never more frames than the output queue has room for: a large window would otherwise
        // overflow the queue and kill the connection. The caller sends the rest later.
        const int64_t queueRoom = int64_t(kMaxOutputChunks - outputCount_) * frameSize;
        if (amount > queueRoom) amount = queueRoom;
        // The stream window can be negative after the peer lowered its initial size, so this tests
        // for more than zero.
        if (amount <= 0) return 0;
        // END_STREAM may be sent only if this call takes all the bytes; after a partial send the
        // caller has to pass endStream again with the rest.
        const bool last = endStream && amount == int64_t(length);
        int64_t queued = 0;
        while (queued < amount) {
            const int64_t piece = amount - queued < frameSize ? amount - queued : frameSize;
            const uint8_t flags = last && queued + piece == amount ? kHttp2FlagEndStream : 0;
            const int32_t queuedBefore = outputCount_;
            QueueOutput(VHttp2BuildFrame(kHttp2FrameData, flags, streamId, bytes + queued, uint32_t(piece)));
            if (outputCount_ == queuedBefore) break;  // out of memory: what was queued is what was sent
            queued += piece;
        }
        endSent = last && queued == amount;
        amount = queued;
        // Only bytes that were really queued are charged, so the windows stay in step with what
        // the peer will count.
        connectionSendWindow_ -= amount;
        stream->sendWindow -= amount;
    }
    // The state follows the END_STREAM flag that was actually queued, not the request for it, so a
    // failed attempt can be repeated.
    if (endSent) {
        stream->state =
            stream->state == kHttp2StreamHalfClosedRemote ? kHttp2StreamClosed : kHttp2StreamHalfClosedLocal;
    }
    return uint32_t(amount);
}

// Queues the final frame and closes the session: Feed takes nothing more, but PopOutput still
// hands out what is queued. Frame handlers return false after calling it.
void VHttp2Session::GoAway(uint32_t code, const VString& message) {
    int32_t lastStreamId = 0;
    for (const Stream& s : streams_)
        if (s.used && s.id > lastStreamId) lastStreamId = s.id;
    QueueOutput(VHttp2BuildGoAway(lastStreamId, code, message));
    closed_ = true;
}

// Marks the stream as reset by this side, so frames the peer sent before it learns of this are
// dropped and not treated as errors. RST_STREAM is not defined for stream 0, hence the early
// return.
void VHttp2Session::ResetStream(int32_t streamId, uint32_t code) {
    if (streamId == 0) return;
    if (Stream* stream = FindStream(streamId)) {
        stream->state = kHttp2StreamClosed;
        stream->resetLocally = true;
    }
    QueueOutput(VHttp2BuildRstStream(streamId, code));
}
