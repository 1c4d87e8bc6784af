// Fuzzes the HTTP/2 receive side twice over the same input.
// Header decoder: the input is a run of header blocks of one connection, each a two-byte
// big-endian length and its bytes, decoded in order on one table. Whatever a block yields must
// pass the field rules, and coding the fields again and decoding them on fresh tables must give
// them back.
// Session: the input is what a server sends to a started client session with one open request.
// Fed whole, or cut into pieces, it must give the same output frames, events and verdict; every
// output chunk is one well-formed frame, and the windows this side announces stay within 65535.
#include "Net/Http/VHpack.h"
#include "Net/Http/VHttp2Frame.h"
#include "Net/Http/VHttp2Session.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t kFuzzFieldCapacity = 64;

void CheckRoundTrip(const VHpackField* fields, int32_t count) {
    VHpackTable encoder;
    std::vector<uint8_t> buffer(1 << 16);
    int32_t position = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!VHpackEncodeField(encoder, fields[i].name, fields[i].value, !fields[i].sensitive, (i & 1) != 0,
                               buffer.data(), int32_t(buffer.size()), position)) {
            buffer.resize(buffer.size() * 4);
            if (buffer.size() > (size_t(1) << 26)) std::abort();
            --i;
        }
    }
    VHpackTable decoder;
    VHpackField again[kFuzzFieldCapacity];
    int32_t n = 0;
    if (!VHpackDecodeBlock(decoder, buffer.data(), position, again, kFuzzFieldCapacity, &n) || n != count)
        std::abort();
    for (int32_t i = 0; i < count; ++i) {
        if (!VString::Equals(again[i].name, fields[i].name) ||
            !VString::Equals(again[i].value, fields[i].value))
            std::abort();
    }
}

// What a session produced: its output chunks and events, flattened for comparison.
struct Http2FuzzTrace {
    std::vector<std::vector<uint8_t>> output;
    std::vector<std::vector<uint8_t>> events;
    bool fed = true;
};

void Http2FuzzAppend(std::vector<uint8_t>& out, const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + n);
}

void Http2FuzzDrain(VHttp2Session& session, Http2FuzzTrace& trace) {
    for (VByteBuffer chunk = session.PopOutput(); !chunk.IsEmpty(); chunk = session.PopOutput()) {
        const uint8_t* p = chunk.Data();
        const uint32_t size = chunk.Size();
        const bool preface = size == 24 && p[0] == 'P';
        if (!preface) {
            if (size < 9) std::abort();
            const uint32_t length = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            if (length + 9 != size) std::abort();
            const int32_t frameSize = std::max(session.PeerMaxFrameSize(), VHttp2Session::kMinFrameSize);
            if (p[3] <= kHttp2FrameHeaders && length > uint32_t(frameSize)) std::abort();
            if (p[3] == kHttp2FrameWindowUpdate &&
                VHttp2ReadBe32(p + 9) > uint32_t(VHttp2Session::kDefaultWindow))
                std::abort();
        }
        trace.output.emplace_back(p, p + size);
    }
    VHttp2Event event;
    while (session.PollEvent(event)) {
        if (event.fieldCount < 0 || event.fieldCount > kHttp2EventMaxFields) std::abort();
        if (event.data.Size() > uint32_t(VHttp2Session::kMaxReceivedFrame)) std::abort();
        std::vector<uint8_t> flat;
        Http2FuzzAppend(flat, &event.kind, sizeof event.kind);
        Http2FuzzAppend(flat, &event.streamId, sizeof event.streamId);
        Http2FuzzAppend(flat, &event.code, sizeof event.code);
        Http2FuzzAppend(flat, &event.endStream, 1);
        Http2FuzzAppend(flat, event.data.Data(), event.data.Size());
        for (int32_t i = 0; i < event.fieldCount; ++i) {
            Http2FuzzAppend(flat, event.fields[i].name.Data(), size_t(event.fields[i].name.Length()) + 1);
            Http2FuzzAppend(flat, event.fields[i].value.Data(), size_t(event.fields[i].value.Length()) + 1);
        }
        trace.events.push_back(std::move(flat));
    }
    const int64_t window = session.ConnectionReceiveWindow();
    if (window < 0 || window > VHttp2Session::kDefaultWindow) std::abort();
    if (session.OutputCount() != 0 || session.EventCount() != 0) std::abort();
}

// A started client session with one open request, fed `data` in pieces no larger than `piece`.
Http2FuzzTrace Http2FuzzSession(const uint8_t* data, size_t size, size_t piece) {
    VHttp2Session session;
    session.StartClient();
    const VHpackField request[] = {{":method", "POST", false},
                                   {":scheme", "https", false},
                                   {":authority", "example.test", false},
                                   {":path", "/", false},
                                   {"authorization", "secret", true}};
    if (session.SubmitRequest(request, 5, false) != 1) std::abort();
    Http2FuzzTrace trace;
    for (size_t at = 0; at < size && trace.fed && !session.IsDead(); at += piece) {
        trace.fed = session.Feed(data + at, int32_t(std::min(piece, size - at)));
        Http2FuzzDrain(session, trace);
    }
    if (trace.fed && session.IsDead()) {
        if (session.Feed(data, 1)) std::abort();
    }
    // The owner's next moves on whatever state the input left.
    if (!session.IsDead()) {
        static const uint8_t body[40000] = {};
        const int64_t window = std::min(session.ConnectionSendWindow(), session.StreamSendWindow(1));
        const uint32_t sent = session.SendData(1, body, sizeof body, true);
        if (sent > sizeof body || int64_t(sent) > std::max<int64_t>(window, 0)) std::abort();
        const int32_t id = session.SubmitRequest(request, 4, true);
        if (id != 0 && (id < 3 || (id & 1) == 0 || session.IsClosed())) std::abort();
        Http2FuzzDrain(session, trace);
    }
    return trace;
}

void Http2FuzzSessions(const uint8_t* data, size_t size) {
    const Http2FuzzTrace whole = Http2FuzzSession(data, size, size > 0 ? size : 1);
    const size_t piece = size > 0 ? size_t(data[0] % 13) + 1 : 1;
    const Http2FuzzTrace pieces = Http2FuzzSession(data, size, piece);
    if (whole.fed != pieces.fed || whole.output != pieces.output || whole.events != pieces.events)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    Http2FuzzSessions(data, size);
    VHpackTable table;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        at += 2;
        VHpackField fields[kFuzzFieldCapacity];
        int32_t count = -1;
        const bool ok =
            VHpackDecodeBlock(table, data + at, int32_t(length), fields, kFuzzFieldCapacity, &count);
        at += length;
        if (!ok) {
            if (count != 0) std::abort();
            break;  // the connection would end here
        }
        if (count < 0 || count > kFuzzFieldCapacity || table.Size() > table.MaxSize()) std::abort();
        VHpackBlockState state;
        for (int32_t i = 0; i < count; ++i) {
            if (!VHpackCheckField(fields[i].name, fields[i].value, state)) std::abort();
        }
        CheckRoundTrip(fields, count);
    }
    return 0;
}
