// The HTTP/2 framing layer (RFC 9113) of the HTTP client, with no input or output of its own: the
// owner feeds it the bytes read from the connection, takes the frames to write from an output
// queue and the decoded stream events from an event queue. It keeps the stream table, both sides'
// flow-control windows and settings, header-block assembly and the two HPACK tables.
//
// The client role is the one the program uses. The server role only checks the connection
// preface and answers it with SETTINGS. A session belongs to one connection and is used on that
// connection's loop thread only.
#pragma once

#include "Net/Http/VHpack.h"
#include "Net/Http/VHpackTable.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>

enum VHttp2StreamState : int32_t {
    kHttp2StreamIdle = 0,
    kHttp2StreamOpen = 1,
    kHttp2StreamHalfClosedLocal = 2,
    kHttp2StreamHalfClosedRemote = 3,
    kHttp2StreamClosed = 4,
};

enum VHttp2EventKind : int32_t {
    kHttp2EventNone = 0,
    kHttp2EventHeaders = 1,
    kHttp2EventData = 2,
    kHttp2EventEndStream = 3,
    kHttp2EventGoAway = 4,
    kHttp2EventPushPromise = 5,
};

inline constexpr int32_t kHttp2EventMaxFields = 64;

struct VHttp2Event {
    VHttp2EventKind kind = kHttp2EventNone;
    int32_t streamId = 0;  // for a goaway, the peer's last stream id
    VByteBuffer data;      // a data event's payload without padding
    int32_t fieldCount = 0;
    VHpackField fields[kHttp2EventMaxFields];
    uint8_t endStream = 0;
    int32_t code = 0;  // RST_STREAM or GOAWAY error code, or a push promise's promised stream id
};

class VHttp2Session {
public:
    static constexpr int32_t kMaxStreams = 16;
    static constexpr int32_t kDefaultWindow = 65535;
    static constexpr int32_t kWindowUpdateThreshold = 32767;
    static constexpr int32_t kMaxReceivedFrame = 16384;  // this side never announces more
    static constexpr int32_t kMinFrameSize = 16384;
    static constexpr int32_t kMaxFrameSize = 0xFFFFFF;
    static constexpr int64_t kMaxInput = 0x2000000;  // unread input plus newly fed bytes
    static constexpr int32_t kMaxOutputChunks = 1024;
    static constexpr int32_t kMaxHeaderBlock = 0x100000;
    static constexpr int32_t kMaxEncodedBlock = 0xFFFFFF;
    static constexpr int32_t kMaxContinuations = 16;
    static constexpr int32_t kMaxRstStreams = 256;
    static constexpr int32_t kSettingsGroup = 16;
    static constexpr int32_t kMaxHeaderTableSize = 65536;
    static constexpr int64_t kMaxWindow = 0x7FFFFFFF;

    VHttp2Session();
    ~VHttp2Session();
    VHttp2Session(const VHttp2Session&) = delete;
    VHttp2Session& operator=(const VHttp2Session&) = delete;

    // Client role: queues the connection preface and this side's SETTINGS.
    void StartClient();
    // Consumes received bytes; false when the connection is unusable.
    [[nodiscard]] bool Feed(const uint8_t* bytes, int32_t length);
    // Opens a client stream and queues its header block. Returns the stream id; 0 when refused
    // (closed session, stream limit, no id left); -1 when the block could not be encoded, in which
    // case nothing was sent, the id stays unused and the session takes no new streams, because
    // its encoder table may no longer match the peer's.
    [[nodiscard]] int32_t SubmitRequest(const VHpackField* fields, int32_t count, bool endStream);
    // Queues DATA frames within the windows; returns the payload bytes accepted.
    [[nodiscard]] uint32_t SendData(int32_t streamId, const uint8_t* bytes, uint32_t length, bool endStream);
    // Moves the oldest event into `event`; false when none is queued.
    [[nodiscard]] bool PollEvent(VHttp2Event& event);
    // The oldest output chunk (one frame, or the preface); empty when nothing is queued.
    [[nodiscard]] VByteBuffer PopOutput();
    // Queues GOAWAY and closes the session.
    void GoAway(uint32_t code, const VString& message);
    // Queues RST_STREAM and marks a known stream closed (nothing for stream 0).
    void ResetStream(int32_t streamId, uint32_t code);

    // Closed to new streams: after any GOAWAY, a flood or an output overflow (the session is then
    // dead), or after the peer's graceful GOAWAY, which still lets its open streams finish.
    bool IsClosed() const { return closed_ || refusingStreams_; }
    // Dead: Feed refuses every byte.
    bool IsDead() const { return closed_; }
    bool SettingsReceived() const { return settingsReceived_; }
    int32_t OutputCount() const { return outputCount_; }
    int32_t EventCount() const { return eventCount_; }
    int64_t ConnectionReceiveWindow() const { return connectionReceiveWindow_; }
    int64_t ConnectionSendWindow() const { return connectionSendWindow_; }
    int32_t PeerInitialWindowSize() const { return peerInitialWindow_; }
    int32_t PeerMaxFrameSize() const { return peerMaxFrameSize_; }
    int32_t PeerMaxConcurrentStreams() const { return peerMaxConcurrentStreams_; }
    const VHpackTable& EncoderTable() const { return encoderTable_; }
    // A stream's state and windows; -1 when no slot carries the id.
    int32_t StreamState(int32_t streamId) const;
    int64_t StreamSendWindow(int32_t streamId) const;
    int64_t StreamReceiveWindow(int32_t streamId) const;
    // Streams open or half closed.
    int32_t ActiveStreamCount() const;

private:
    struct Stream {
        int32_t id = 0;
        int32_t state = kHttp2StreamIdle;
        int64_t sendWindow = 0;
        int64_t receiveWindow = 0;
        bool used = false;
        bool resetLocally = false;  // our RST_STREAM: frames still in flight are dropped
    };
    struct EventNode;

    [[nodiscard]] bool DispatchFrame(uint8_t type, uint8_t flags, int32_t streamId, const uint8_t* payload,
                                     int32_t length);
    [[nodiscard]] bool DispatchData(uint8_t flags, int32_t streamId, const uint8_t* payload, int32_t length);
    [[nodiscard]] bool DispatchHeaders(uint8_t flags, int32_t streamId, const uint8_t* payload,
                                       int32_t length);
    [[nodiscard]] bool DispatchSettings(uint8_t flags, int32_t streamId, const uint8_t* payload,
                                        int32_t length);
    [[nodiscard]] bool DispatchPushPromise(uint8_t flags, int32_t streamId, const uint8_t* payload,
                                           int32_t length);
    [[nodiscard]] bool DispatchWindowUpdate(int32_t streamId, const uint8_t* payload, int32_t length);
    [[nodiscard]] bool DispatchContinuation(uint8_t flags, int32_t streamId, const uint8_t* payload,
                                            int32_t length);
    [[nodiscard]] bool AppendInput(const uint8_t* bytes, int32_t length);
    Stream* OpenStream(int32_t streamId);
    Stream* FindStream(int32_t streamId);
    const Stream* FindStream(int32_t streamId) const;
    [[nodiscard]] bool SendHeaders(int32_t streamId, const VHpackField* fields, int32_t count,
                                   bool endStream);
    void SendSettings();
    // Appends a chunk; an empty one (a frame that could not be built) is dropped, and a full
    // queue closes the session.
    void QueueOutput(VByteBuffer chunk);
    // Takes back the newest chunks, for a header block that could not be queued whole.
    void DropNewestOutput(int32_t count);
    void LinkEvent(EventNode* node);
    [[nodiscard]] bool QueueEvent(VHttp2EventKind kind, int32_t streamId, int32_t code, bool endStream);
    // Decodes a header block into a headers or push-promise event; kind kHttp2EventNone decodes
    // it only, for the dynamic table, and drops it.
    [[nodiscard]] bool QueueHeadersEvent(VHttp2EventKind kind, int32_t streamId, int32_t code, bool endStream,
                                         const uint8_t* block, int32_t length);
    // The first fragment of a promise's or a dropped stream's header block: decoded at once when
    // it ends the block, else kept until CONTINUATION frames complete it.
    [[nodiscard]] bool TakeHeaderBlock(uint8_t flags, VHttp2EventKind kind, int32_t streamId,
                                       int32_t promised, const uint8_t* payload, int32_t length);
    void AppendHeaderBlock(const uint8_t* fragment, int32_t length);
    [[nodiscard]] bool FinishHeaderBlock();
    void ClearHeaderBlock();
    // Returns the windows the peer used up once they fall to half or less.
    void RestoreReceiveWindows(Stream* stream);

    bool client_ = false;
    bool closed_ = false;
    bool refusingStreams_ = false;  // the peer's graceful GOAWAY, or our encoder table went astray
    bool prefaceDone_ = false;
    int32_t nextStreamId_ = 0;
    int64_t connectionReceiveWindow_ = kDefaultWindow;
    int64_t connectionSendWindow_ = kDefaultWindow;
    int32_t peerInitialWindow_ = kDefaultWindow;
    int32_t peerMaxFrameSize_ = kMinFrameSize;
    int32_t peerMaxConcurrentStreams_ = kMaxStreams;
    bool settingsReceived_ = false;
    bool ownSettingsAcked_ = false;  // the peer has acknowledged ENABLE_PUSH 0

    uint8_t* input_ = nullptr;
    int64_t inputCapacity_ = 0;
    int64_t inputLength_ = 0;  // unread bytes
    int64_t inputRead_ = 0;    // where they start

    // A ring, so that queueing a built frame never needs memory.
    VByteBuffer output_[kMaxOutputChunks];
    int32_t outputHead_ = 0;
    int32_t outputCount_ = 0;

    Stream streams_[kMaxStreams];

    EventNode* eventHead_ = nullptr;
    EventNode* eventTail_ = nullptr;
    int32_t eventCount_ = 0;

    VHpackTable encoderTable_;
    VHpackTable decoderTable_;

    int32_t blockStream_ = 0;  // 0: no header block is being assembled
    VHttp2EventKind blockKind_ = kHttp2EventHeaders;
    int32_t blockPromisedId_ = 0;
    uint8_t* block_ = nullptr;
    int32_t blockLength_ = 0;
    int32_t blockCapacity_ = 0;
    int32_t blockContinuations_ = 0;
    bool blockEndStream_ = false;
    bool blockOverflow_ = false;

    int32_t rstStreamCount_ = 0;
};
