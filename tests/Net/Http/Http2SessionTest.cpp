// The HTTP/2 session: a client session against a python3-h2 server in a child process (requests,
// windowed data both ways, settings and table changes, padding, CONTINUATION, server push,
// RST_STREAM and a graceful GOAWAY), misbehaving peers scripted with python3-hyperframe, and the
// window, slot and settings arithmetic on hand-made frames.
#include "Net/Http/VHttp2Frame.h"
#include "Net/Http/VHttp2Session.h"

#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Drives sessions from outside through one small loop: bytes go in through Http2Feed, and queued
// frames and events come out through Http2DrainFrames and Http2DrainEvents as plain copies to
// compare. Against a live server, Http2Interop joins a session to an Http2PeerProcess, moves both
// sides' bytes in strict turns and sorts events by stream until the awaited one ends. The other
// tests build a fresh session, usually with Http2StartedClient, and feed it frames made by hand or
// printed by a Python script. Draining has an effect: it empties the queues, so helpers and tests
// drain first to make later counts cover just the step under test.
extern char** environ;

namespace {

// An absolute path is needed because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kHttp2Python = "/usr/bin/python3";

// ---- Frames and session helpers ----

vtest::Bytes Http2Frame(uint8_t type, uint8_t flags, int32_t stream, const vtest::Bytes& payload) {
    // The length field is 24 bits, high byte first, and counts the payload without the 9 header
    // bytes: 16385 bytes give 00 40 01. Nothing here checks it against a frame size limit, so a
    // test can build frames that the session has to refuse.
    vtest::Bytes f = {uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8), uint8_t(payload.size()),
                      type, flags};
    // Four more bytes complete the 9-byte header. For the non-negative ids used here the top bit,
    // which HTTP/2 reserves, stays 0.
    vtest::AppendBe32(f, uint32_t(stream));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Makes the whole payload of a WINDOW_UPDATE or RST_STREAM frame, and also the length prefix that
// Http2PeerProcess puts before a message.
vtest::Bytes Http2Be32(uint32_t v) {
    vtest::Bytes b;
    vtest::AppendBe32(b, v);
    return b;
}

// Takes a list and not a map because order and repeated ids matter to the receiver, and one test
// sends the same id twice. An entry takes 6 bytes, so id 4 with value 1000 becomes 00 04 00 00 03
// E8. An empty list gives a valid SETTINGS frame with no payload.
vtest::Bytes Http2Settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries) {
    vtest::Bytes payload;
    for (const auto& [id, value] : entries) {
        payload.push_back(uint8_t(id >> 8));
        payload.push_back(uint8_t(id));
        vtest::AppendBe32(payload, value);
    }
    return Http2Frame(kHttp2FrameSettings, 0, 0, payload);
}

// Holds its own copy of the payload, so parsed frames stay usable after the session that queued
// them is gone; SurvivesEachAllocationFailure depends on that.
struct Http2Parsed {
    uint8_t type;
    uint8_t flags;
    int32_t stream;
    vtest::Bytes payload;
};

// Every queued output chunk but the preface, parsed as one frame each.
std::vector<Http2Parsed> Http2DrainFrames(VHttp2Session& session) {
    std::vector<Http2Parsed> frames;
    // An empty chunk from PopOutput marks the end of the queue, so this loop leaves the session
    // with no output waiting.
    for (VByteBuffer chunk = session.PopOutput(); !chunk.IsEmpty(); chunk = session.PopOutput()) {
        const vtest::Bytes b = vtest::ToBytes(chunk);
        // No frame of this size can be taken for the preface: 24 bytes in total mean a payload of
        // 15, so its first length byte would be 0 and not 'P'.
        if (b.size() == 24 && b[0] == 'P') continue;  // the preface
        EXPECT_GE(b.size(), 9u);
        // The top byte of the length comes first. Comparing it with the chunk size shows both that
        // the header is right and that no second frame shares the chunk.
        const uint32_t length = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
        EXPECT_EQ(b.size(), 9u + length) << "one frame per chunk";
        // Offsets follow the frame header: 3 is the type, 4 the flags, 5 to 8 the stream id, and
        // the payload starts at 9.
        frames.push_back(
            {b[3], b[4], int32_t(VHttp2ReadBe32(b.data() + 5)), vtest::Bytes(b.begin() + 9, b.end())});
    }
    return frames;
}

// Polls straight into a new last element, so there is always one element more than there are
// events when PollEvent reports an empty queue. That unfilled one is removed before returning, and
// a session without events gives an empty vector.
std::vector<VHttp2Event> Http2DrainEvents(VHttp2Session& session) {
    std::vector<VHttp2Event> events;
    for (;;) {
        events.emplace_back();
        if (!session.PollEvent(events.back())) break;
    }
    events.pop_back();
    return events;
}

bool Http2Feed(VHttp2Session& session, const vtest::Bytes& bytes) {
    return session.Feed(bytes.data(), int32_t(bytes.size()));
}

// The four pseudo-header fields come first because HTTP/2 requires them ahead of the regular
// fields; extra is therefore appended and must hold regular names.
std::vector<VHpackField> Http2Request(const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<VHpackField> fields = {{vtest::V(":method"), vtest::V("GET"), false},
                                       {vtest::V(":scheme"), vtest::V("https"), false},
                                       {vtest::V(":authority"), vtest::V("example.test"), false},
                                       {vtest::V(":path"), vtest::V(path), false}};
    for (const auto& [name, value] : extra) fields.push_back({vtest::V(name), vtest::V(value), false});
    return fields;
}

// Returns what SubmitRequest returns: the new stream id (1, 3, 5 and so on), 0 when no stream may
// be opened, or -1 when the header block could not be encoded. With endStream false the stream
// stays open for SendData.
int32_t Http2Submit(VHttp2Session& session, const std::string& path, bool endStream = true) {
    const std::vector<VHpackField> fields = Http2Request(path);
    return session.SubmitRequest(fields.data(), int32_t(fields.size()), endStream);
}

// The first field with that name wins. The marker for a missing field differs from an empty
// string, so a test can tell an absent header from an empty one.
std::string Http2Field(const VHttp2Event& e, const std::string& name) {
    for (int32_t i = 0; i < e.fieldCount; ++i)
        if (vtest::Str(e.fields[i].name) == name) return vtest::Str(e.fields[i].value);
    return "<none>";
}

// A started client session with one open request (stream 1) that has read the peer's SETTINGS.
void Http2StartedClient(VHttp2Session& session, const vtest::Bytes& peerSettings = Http2Settings({})) {
    session.StartClient();
    // ASSERT macros need a function returning void, which is why the session is passed in and not
    // returned. The request goes out without END_STREAM, so stream 1 can still carry data in both
    // directions.
    ASSERT_EQ(Http2Submit(session, "/", false), 1);
    ASSERT_TRUE(Http2Feed(session, peerSettings));
    // Throws away the start-up output (preface, our SETTINGS, the request and the
    // acknowledgement), so the caller's next drain shows just the answer to its own input.
    Http2DrainFrames(session);
}

// ---- A python3-h2 peer in a child process ----

// Speaks to a child over a socket pair in lockstep: each turn sends our bytes as a 4-byte length
// and the bytes, and reads the peer's answer framed the same way.
class Http2PeerProcess {
public:
    // One socket pair serves both directions: the child sees its end as standard input and
    // standard output, and we keep the other. The script travels as the argument of -c, so no
    // temporary file is needed.
    bool Start(const std::string& script) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The child must not keep a copy of our end. With one still open it would not see end of
        // file when we close ours, and the wait in the destructor would hang.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv = {const_cast<char*>(kHttp2Python), const_cast<char*>("-c"),
                                   const_cast<char*>(script.c_str()), nullptr};
        // posix_spawn returns an error number directly and 0 on success, so the result is kept in
        // rc instead of being looked up in errno.
        const int rc = posix_spawn(&pid_, kHttp2Python, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Our copy of the child's end is closed so that a child that exits shows up as end of file
        // in ReadAll, not as a silent wait for the deadline.
        close(fds[1]);
        // Stored even when the spawn failed, so that the destructor closes it in that case too.
        fd_ = fds[0];
        return rc == 0;
    }
    // The order matters: closing the socket makes the script's blocked read return nothing, on
    // which it exits, and only then can waitpid return. Waiting first would block both processes.
    ~Http2PeerProcess() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // Sends one whole message, then reads one whole answer. The script likewise reads a full
    // message before it writes, so the two sides do not get stuck writing to each other. An empty
    // out still goes as four zero bytes, because the peer answers only after it has received a
    // message.
    bool Exchange(const vtest::Bytes& out, vtest::Bytes* in) {
        vtest::Bytes message = Http2Be32(uint32_t(out.size()));
        message.insert(message.end(), out.begin(), out.end());
        if (!WriteAll(message)) return false;
        vtest::Bytes length(4);
        if (!ReadAll(length.data(), 4)) return false;
        // A zero length is a normal answer from a peer with nothing to send: the buffer becomes
        // empty and ReadAll returns true without touching the socket.
        in->resize(VHttp2ReadBe32(length.data()));
        return ReadAll(in->data(), in->size());
    }

private:
    bool WriteAll(const vtest::Bytes& b) {
        size_t at = 0;
        while (at < b.size()) {
            // send may take just part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to
            // a dead peer into an error return; without it SIGPIPE would end the whole test
            // program.
            const ssize_t n = send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }
    bool ReadAll(uint8_t* p, size_t n) {
        size_t at = 0;
        while (at < n) {
            // The poll is repeated for each partial read, so the deadline covers a gap without
            // bytes and not the length of the whole answer.
            pollfd pfd{fd_, POLLIN, 0};
            // A deadline for a peer that died or hangs, not a pause: answers come in milliseconds.
            if (poll(&pfd, 1, 60000) <= 0) return false;
            const ssize_t got = read(fd_, p + at, n - at);
            // Zero is end of file, meaning the peer exited in the middle of a turn; it counts as a
            // failure just like a read error.
            if (got <= 0) return false;
            at += size_t(got);
        }
        return true;
    }

    // The starting values tell the destructor that there is nothing to close or to wait for, so an
    // object that was never started can be destroyed.
    int fd_ = -1;
    pid_t pid_ = 0;
};

// The server. Each request's path picks its answer; response headers report what the server
// saw, so the test can check that our header blocks and bodies arrived intact.
const char* const kHttp2ServerScript = R"PY(
import os, sys, hashlib
import h2.config, h2.connection, h2.events, h2.settings

def read_exact(n):
    out = b''
    while len(out) < n:
        chunk = os.read(0, n - len(out))
        if not chunk:
            sys.exit(0)
        out += chunk
    return out

def write(data):
    data = len(data).to_bytes(4, 'big') + data
    while data:
        data = data[os.write(1, data):]

conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
conn.initiate_connection()
pending = {}      # stream -> body bytes still to send
uploads = {}      # stream -> received body
requests = {}     # stream -> request headers
late = b''        # frames held back to go after the others of this turn

def body_of(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))

def pump():
    for sid in list(pending):
        data = pending[sid]
        while data:
            room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if room <= 0:
                break
            conn.send_data(sid, data[:room], end_stream=len(data) <= room)
            data = data[room:]
        if data:
            pending[sid] = data
        else:
            del pending[sid]

def answer(sid):
    global late
    h = requests[sid]
    path = h[b':path'].decode()
    echo = [(b'x-path', path.encode()), (b'x-token', h.get(b'x-token', b'-')),
            (b'x-big-length', str(len(h.get(b'x-big', b''))).encode())]
    if path.startswith('/big/'):
        conn.send_headers(sid, [(b':status', b'200')] + echo)
        pending[sid] = body_of(int(path[5:]))
    elif path == '/upload':
        body = uploads.get(sid, b'')
        conn.send_headers(sid, [(b':status', b'200'), (b'x-length', str(len(body)).encode()),
                                (b'x-sha256', hashlib.sha256(body).hexdigest().encode())], end_stream=True)
    elif path == '/padded':
        conn.send_headers(sid, [(b':status', b'200')] + echo)
        conn.send_data(sid, b'padded body', end_stream=True, pad_length=40)
    elif path == '/long-headers':
        fields = [(b':status', b'200')] + [(b'x-long-%d' % i, body_of(3000).hex().encode()) for i in range(8)]
        conn.send_headers(sid, fields, end_stream=True)
    elif path == '/push':
        # What our SETTINGS said about push, as the library took them.
        conn.send_headers(sid, [(b':status', b'200'),
                                (b'x-enable-push', str(conn.remote_settings.enable_push).encode())] + echo)
        conn.send_data(sid, b'main body', end_stream=True)
    elif path == '/settings':
        conn.update_settings({h2.settings.SettingCodes.HEADER_TABLE_SIZE: 200,
                              h2.settings.SettingCodes.MAX_FRAME_SIZE: 20000})
        conn.send_headers(sid, [(b':status', b'204')] + echo, end_stream=True)
    elif path == '/reset':
        conn.reset_stream(sid, error_code=8)
    elif path == '/graceful':
        # Headers, then GOAWAY(NO_ERROR) naming this stream, then the body.
        conn.send_headers(sid, [(b':status', b'200')] + echo)
        head = conn.data_to_send()
        conn.send_data(sid, b'after goaway', end_stream=True)
        body = conn.data_to_send()
        conn.close_connection(error_code=0, last_stream_id=sid)
        late = head + conn.data_to_send() + body
    else:
        conn.send_headers(sid, [(b':status', b'200'), (b'content-type', b'text/plain')] + echo)
        conn.send_data(sid, b'hello', end_stream=True)

while True:
    data = read_exact(int.from_bytes(read_exact(4), 'big'))
    late = b''
    for event in conn.receive_data(data):
        if isinstance(event, h2.events.RequestReceived):
            requests[event.stream_id] = dict(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            uploads[event.stream_id] = uploads.get(event.stream_id, b'') + event.data
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id in requests:
                answer(event.stream_id)
    pump()
    write(conn.data_to_send() if not late else late)
)PY";

// The running result for one stream, filled by Http2Interop::Record. An entry can exist before its
// stream has had an event, since looking up an id in the map creates it with these defaults.
struct Http2Stream {
    std::map<std::string, std::string> headers;
    std::string body;
    int dataEvents = 0;
    bool ended = false;
    // The code of the end-of-stream event; after a reset it is the peer's error code, such as 8
    // for the /reset request.
    int32_t endCode = 0;
    std::vector<int32_t> promised;
};

// Our client session and the python server, turned in lockstep.
class Http2Interop {
public:
    // StartClient just queues the preface and our SETTINGS. They reach the server with the first
    // Turn, in the same message as whatever was submitted by then.
    bool Start() {
        session.StartClient();
        return peer.Start(kHttp2ServerScript);
    }
    // One turn: our output to the peer, its answer into the session. False when the peer died
    // or the session refused the answer.
    bool Turn(bool* quiet = nullptr) {
        // Everything queued is joined into one message, which keeps the lockstep at one message
        // out and one back however many frames there are.
        vtest::Bytes out;
        for (VByteBuffer c = session.PopOutput(); !c.IsEmpty(); c = session.PopOutput()) {
            const vtest::Bytes b = vtest::ToBytes(c);
            out.insert(out.end(), b.begin(), b.end());
        }
        vtest::Bytes in;
        if (!peer.Exchange(out, &in)) return false;
        // Quiet means that neither side had a byte to say in this turn. The server acts only on
        // input, so a further turn would bring nothing new either.
        if (quiet) *quiet = out.empty() && in.empty();
        const bool fed = Http2Feed(session, in);
        // Events are recorded even when Feed refused the input, so whatever the session reported
        // before the error is not lost. The refusal itself is returned afterwards.
        for (VHttp2Event& e : Http2DrainEvents(session)) Record(e);
        return fed;
    }
    // Turns until the stream has ended; false when the exchange stalls or fails.
    bool RunUntilEnded(int32_t id) {
        // The count is a backstop against an exchange that keeps talking without finishing. The
        // check comes before the turn, so a stream that has already ended costs no exchange and
        // returns true at once.
        for (int turn = 0; turn < 200; ++turn) {
            if (streams[id].ended) return true;
            bool quiet = false;
            if (!Turn(&quiet)) return false;
            // A silent turn with the stream still open is a stall, for example a window that was
            // not handed back; stopping here reports it without running through the remaining
            // turns.
            if (quiet && !streams[id].ended) return false;
        }
        return false;
    }

    // Files an event under its stream. The fields streamId and code change meaning with the kind:
    // a push promise carries the promised id in code, and a GOAWAY carries the last stream id in
    // streamId.
    void Record(VHttp2Event& e) {
        Http2Stream& s = streams[e.streamId];
        switch (e.kind) {
        case kHttp2EventHeaders:
            // A name that occurs twice keeps its last value, and a later header block on the same
            // stream overwrites names from the first.
            for (int32_t i = 0; i < e.fieldCount; ++i)
                s.headers[vtest::Str(e.fields[i].name)] = vtest::Str(e.fields[i].value);
            break;
        case kHttp2EventData:
            // Appends, because a body arrives as several DATA events; their order is the order of
            // the bytes.
            s.body += vtest::Str(e.data);
            ++s.dataEvents;
            break;
        case kHttp2EventEndStream:
            s.ended = true;
            s.endCode = e.code;
            break;
        case kHttp2EventPushPromise: s.promised.push_back(e.code); break;
        case kHttp2EventGoAway: goaways.push_back({e.streamId, e.code}); break;
        default: break;
        }
    }

    VHttp2Session session;
    Http2PeerProcess peer;
    std::map<int32_t, Http2Stream> streams;
    std::vector<std::pair<int32_t, int32_t>> goaways;  // last stream id, code
};

// The argument is an import list, so "hyperframe, hpack" checks both at once. A missing
// interpreter or module gives false, on which the callers skip the test and do not fail it.
bool Http2HavePython(const char* modules) {
    if (!vtest::HaveTool(kHttp2Python)) return false;
    return vtest::RunTool({kHttp2Python, "-c", std::string("import ") + modules}).exitCode == 0;
}

// Must stay the same formula as body_of in the server script, since the tests compare the two. The
// bytes start 3, 10, 17; byte 36 is 255 and byte 37 wraps to 6. As 7 is odd, the values repeat
// only after 256 bytes, so data shifted by a few bytes does not match.
std::string Http2Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + 3) & 0xFF);
    return s;
}

}  // namespace

// Requests and responses of every shape the server knows, on one connection in order, so the
// HPACK tables on both sides carry over from block to block.
TEST(Http2Session, ServesRequestsAgainstPythonPeer) {
    if (!Http2HavePython("h2")) GTEST_SKIP() << "python3-h2 is not installed";
    Http2Interop io;
    ASSERT_TRUE(io.Start());

    // A plain request, twice, so the second header block uses the dynamic table.
    for (const char* token : {"first", "second"}) {
        // Just the token differs between the two requests, so the echo in x-token proves that the
        // second block was decoded for itself and not answered with the first one's value.
        const std::vector<VHpackField> fields = Http2Request("/hello", {{"x-token", token}});
        const int32_t id = io.session.SubmitRequest(fields.data(), int32_t(fields.size()), true);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(io.RunUntilEnded(id));
        EXPECT_EQ(io.streams[id].headers[":status"], "200");
        EXPECT_EQ(io.streams[id].headers["x-token"], token);
        EXPECT_EQ(io.streams[id].body, "hello");
        // Both directions have ended here: ours with the request, the server's with its last DATA
        // frame.
        EXPECT_EQ(io.session.StreamState(id), kHttp2StreamClosed);
    }
    EXPECT_TRUE(io.session.SettingsReceived());

    // A 300000-byte response crosses our 65535-byte windows many times over: the session must
    // hand the windows back as the data arrives, or the server stalls.
    {
        // 300000 bytes are more than four full windows of 65535 (262140), so at least four
        // windows' worth must be handed back before the last byte can come.
        const int32_t id = Http2Submit(io.session, "/big/300000");
        ASSERT_TRUE(io.RunUntilEnded(id));
        EXPECT_EQ(io.streams[id].body, Http2Pattern(300000));
        // An update gives back what was consumed and no more, so the window may return to its
        // starting size but must not rise above it.
        EXPECT_LE(io.session.ConnectionReceiveWindow(), VHttp2Session::kDefaultWindow);
    }

    // A 100000-byte upload spans the server's window updates.
    {
        const std::vector<VHpackField> fields = Http2Request("/upload");
        const int32_t id = io.session.SubmitRequest(fields.data(), int32_t(fields.size()), false);
        ASSERT_GT(id, 0);
        const std::string body = Http2Pattern(100000);
        size_t sent = 0;
        // SendData accepts what the windows allow and returns that count, and the turn after it
        // brings in the server's window updates for the next piece. At most 65535 bytes fit the
        // first time, so at least two passes are needed. The true argument is repeated on every
        // call, but END_STREAM goes out only with the final byte.
        for (int turn = 0; turn < 50 && sent < body.size(); ++turn) {
            sent += io.session.SendData(id, reinterpret_cast<const uint8_t*>(body.data()) + sent,
                                        uint32_t(body.size() - sent), true);
            ASSERT_TRUE(io.Turn());
        }
        // Checked before waiting for the answer, because the server replies to /upload only once
        // it has seen the end of the stream.
        ASSERT_EQ(sent, body.size());
        ASSERT_TRUE(io.RunUntilEnded(id));
        EXPECT_EQ(io.streams[id].headers["x-length"], "100000");
        // The digest comes from a separate Python process fed with our copy of the body, so it
        // does not rest on what the server reports.
        const vtest::ToolResult sha =
            vtest::RunTool({kHttp2Python, "-c",
                            "import hashlib,sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())"},
                           vtest::Bytes(body.begin(), body.end()));
        // print ends its output with a newline that the header does not have, so one is added
        // before comparing.
        EXPECT_EQ(io.streams[id].headers["x-sha256"] + "\n", vtest::OutText(sha));
    }

    // Padding, a response header block split into CONTINUATION frames, and a request header
    // block large enough that we must split it too.
    {
        // The server adds 40 bytes of padding to the DATA frame. The body must come out without
        // them, although they count against the windows.
        const int32_t padded = Http2Submit(io.session, "/padded");
        ASSERT_TRUE(io.RunUntilEnded(padded));
        EXPECT_EQ(io.streams[padded].body, "padded body");

        const int32_t longHeaders = Http2Submit(io.session, "/long-headers");
        ASSERT_TRUE(io.RunUntilEnded(longHeaders));
        // 3000 bytes written as hex make 6000 characters, and there are eight such fields. Even at
        // 5 bits a character, the shortest Huffman code in HPACK, that is 30000 bytes, which
        // cannot fit in one 16384-byte frame.
        EXPECT_EQ(io.streams[longHeaders].headers["x-long-7"].size(), 6000u);

        // A 40000-byte value needs three frames at the 16384-byte limit. The server reports the
        // length it decoded, which shows that the pieces were joined in order.
        const std::vector<VHpackField> fields = Http2Request("/hello", {{"x-big", Http2Pattern(40000)}});
        const int32_t bigRequest = io.session.SubmitRequest(fields.data(), int32_t(fields.size()), true);
        ASSERT_TRUE(io.RunUntilEnded(bigRequest));
        EXPECT_EQ(io.streams[bigRequest].headers["x-big-length"], "40000");
    }

    // Our SETTINGS turn server push off (RFC 9113 8.4): the server's library must see 0.
    {
        const int32_t id = Http2Submit(io.session, "/push");
        ASSERT_TRUE(io.RunUntilEnded(id));
        EXPECT_EQ(io.streams[id].headers["x-enable-push"], "0");
        EXPECT_TRUE(io.streams[id].promised.empty());
        EXPECT_EQ(io.streams[id].body, "main body");
    }

    // The server shrinks our encoder table and raises its frame size; the next blocks must
    // announce the new table size and still decode on the server's side.
    {
        const int32_t id = Http2Submit(io.session, "/settings");
        ASSERT_TRUE(io.RunUntilEnded(id));
        // RunUntilEnded returns as soon as the response is in, with our acknowledgement of the new
        // settings still queued. This turn delivers it; the h2 library puts its own changed
        // settings into force when the acknowledgement arrives.
        ASSERT_TRUE(io.Turn());
        EXPECT_EQ(io.session.EncoderTable().MaxSize(), 200);
        EXPECT_EQ(io.session.PeerMaxFrameSize(), 20000);
        // HPACK counts an entry as name plus value plus 32 bytes, so x-token with after-settings
        // takes 7 + 14 + 32 = 53 of the 200 bytes, while the 30000-byte field is far too large for
        // the table and has to travel as a literal.
        const std::vector<VHpackField> fields =
            Http2Request("/hello", {{"x-token", "after-settings"}, {"x-big", Http2Pattern(30000)}});
        const int32_t next = io.session.SubmitRequest(fields.data(), int32_t(fields.size()), true);
        ASSERT_TRUE(io.RunUntilEnded(next));
        EXPECT_EQ(io.streams[next].headers["x-token"], "after-settings");
        EXPECT_EQ(io.streams[next].headers["x-big-length"], "30000");
        // The encoder's table must keep within the peer's limit, or its indexes would point at
        // entries that the server's decoder has already dropped.
        EXPECT_LE(io.session.EncoderTable().Size(), 200);
    }

    // The server resets a stream: the end-of-stream event carries CANCEL.
    {
        // A reset also produces the end-of-stream event, which is why RunUntilEnded works for a
        // stream that gets no response.
        const int32_t id = Http2Submit(io.session, "/reset");
        ASSERT_TRUE(io.RunUntilEnded(id));
        EXPECT_EQ(io.streams[id].endCode, 8);
        EXPECT_EQ(io.session.StreamState(id), kHttp2StreamClosed);
    }
    // After the whole sequence the connection must still be usable: a reset or a settings change
    // concerns one stream or some limits and does not end the session.
    EXPECT_TRUE(io.goaways.empty());
    EXPECT_FALSE(io.session.IsClosed());
}

// A graceful GOAWAY that names an open stream: that stream still completes, new ones are refused.
TEST(Http2Session, GracefulGoAwayLetsOpenStreamFinish) {
    if (!Http2HavePython("h2")) GTEST_SKIP() << "python3-h2 is not installed";
    Http2Interop io;
    ASSERT_TRUE(io.Start());
    // Gets the opening exchange out of the way and uses up stream 1, so the GOAWAY below names
    // stream 3 and the session has a finished stream as well as an open one.
    const int32_t warmUp = Http2Submit(io.session, "/hello");
    ASSERT_TRUE(io.RunUntilEnded(warmUp));
    const int32_t id = Http2Submit(io.session, "/graceful");
    // The script orders its bytes as headers, GOAWAY, body. The last DATA frame therefore reaches
    // a session that has already been told to close, and it still has to be delivered.
    ASSERT_TRUE(io.RunUntilEnded(id));
    ASSERT_EQ(io.goaways.size(), 1u);
    EXPECT_EQ(io.goaways[0], std::make_pair(id, 0));
    EXPECT_EQ(io.streams[id].body, "after goaway");
    // The two states differ: closed means that no new stream is accepted, while dead means that
    // input is refused as well.
    EXPECT_TRUE(io.session.IsClosed());
    EXPECT_FALSE(io.session.IsDead());
    EXPECT_EQ(Http2Submit(io.session, "/hello"), 0);
}

// ---- Misbehaving peers ----

// Each case is what a peer sends after its SETTINGS while our stream 1 is open (request sent,
// no END_STREAM), built with python3-hyperframe.
const char* const kHttp2HostileScript = R"PY(
from hyperframe.frame import *
from hpack import Encoder

def hexs(frames):
    return b''.join(f.serialize() for f in frames).hex()

def header_block(continuations):
    raw = Encoder().encode([(':status', '200'), ('x-pad', 'p' * 64)], huffman=False)
    n = continuations + 1
    pieces = [raw[i * len(raw) // n:(i + 1) * len(raw) // n] for i in range(n)]
    frames = [HeadersFrame(1, data=pieces[0])]
    for i, piece in enumerate(pieces[1:]):
        frames.append(ContinuationFrame(1, data=piece, flags=['END_HEADERS'] if i == n - 2 else []))
    return frames

def settings(values):
    return SettingsFrame(0, settings=values)

def wu(stream, inc):
    return WindowUpdateFrame(stream, window_increment=inc)

def patched(frame, at, value):
    raw = bytearray(frame.serialize())
    raw[at:at + len(value)] = value
    return bytes(raw).hex()

cases = {
    'rst-256': [RstStreamFrame(1, error_code=8) for _ in range(256)],
    'rst-257': [RstStreamFrame(1, error_code=8) for _ in range(257)],
    'continuation-16': header_block(16),
    'continuation-17': [HeadersFrame(1, data=b'')] + [ContinuationFrame(1, data=b'') for _ in range(17)],
    'frame-16385': [settings({SettingsFrame.MAX_FRAME_SIZE: 65536}), DataFrame(1, data=b'x' * 16385)],
    'settings-window-overflow': [wu(1, 0x7FFFFFFF - 65535), settings({SettingsFrame.INITIAL_WINDOW_SIZE: 65536})],
    'connection-window-overflow': [wu(0, 0x7FFFFFFF)],
    'stream-window-overflow': [wu(1, 0x7FFFFFFF)],
    'data-unknown-stream': [DataFrame(3, data=b'x')],
    'data-half-closed-remote': [HeadersFrame(1, data=bytes([0x88]), flags=['END_HEADERS', 'END_STREAM']),
                                DataFrame(1, data=b'x')],
    'headers-closed-stream': [RstStreamFrame(1, error_code=8), HeadersFrame(1, data=bytes([0x88]), flags=['END_HEADERS'])],
    'interleaved-in-block': [HeadersFrame(1, data=bytes([0x88])), PingFrame(0, opaque_data=b'12345678')],
    'continuation-other-stream': [HeadersFrame(1, data=bytes([0x88])), ContinuationFrame(3, data=b'', flags=['END_HEADERS'])],
    'continuation-without-block': [ContinuationFrame(1, data=bytes([0x88]), flags=['END_HEADERS'])],
    'priority-on-itself': [PriorityFrame(1, depends_on=1)],
    'push-odd-promise': [PushPromiseFrame(1, promised_stream_id=3, data=bytes([0x82]), flags=['END_HEADERS'])],
    'push-before-ack': [PushPromiseFrame(1, promised_stream_id=2, data=bytes([0x82, 0x84]), flags=['END_HEADERS']),
                        HeadersFrame(2, data=bytes([0x88]), flags=['END_HEADERS']),
                        DataFrame(2, data=b'pushed', flags=['END_STREAM']),
                        SettingsFrame(0, flags=['ACK']),
                        HeadersFrame(1, data=bytes([0x88]), flags=['END_HEADERS', 'END_STREAM'])],
    'push-after-ack': [SettingsFrame(0, flags=['ACK']),
                       PushPromiseFrame(1, promised_stream_id=2, data=bytes([0x82]), flags=['END_HEADERS'])],
    'goaway-error': [GoAwayFrame(0, last_stream_id=1, error_code=2, additional_data=b'bye')],
    'bad-header-block': [HeadersFrame(1, data=bytes([0xFF, 0xFF, 0xFF, 0xFF, 0x7F]), flags=['END_HEADERS'])],
    'ping': [PingFrame(0, opaque_data=b'ABCDEFGH')],
}
for name, frames in cases.items():
    print(name, hexs(frames))
# Malformed on purpose, so patched after hyperframe built them.
print('settings-ack-payload', patched(settings({SettingsFrame.MAX_FRAME_SIZE: 16384}), 4, b'\x01'))
print('window-update-zero', patched(wu(1, 1), 9, b'\0\0\0\0'))
# hyperframe leaves an extension frame's length at 0, so this one is written out whole.
print('unknown-type', (bytes([0, 0, 7, 0xFA, 0, 0, 0, 0, 0]) + b'ignored' + PingFrame(0, opaque_data=b'ABCDEFGH').serialize()).hex())
print('bad-padding', patched(DataFrame(1, data=b'\x05ab'), 4, b'\x08'))
)PY";

// One row of expectations. The name has to match a line printed by the script, and the codes are
// those found in the frames that the session itself sends in answer.
struct Http2HostileCase {
    const char* name;
    // What Feed must return for the whole input. False together with a goawayCode of -1 means that
    // the input is refused without a GOAWAY from us.
    bool feedOk;
    int goawayCode;  // -1: the session sends no GOAWAY of its own
    const char* goawayText;
    int rstCode;  // -1: no RST_STREAM
};

// The script runs once and prints all inputs, then each row gets a session of its own. A row fails
// if its name was not printed, so the table cannot quietly check nothing.
TEST(Http2Session, ReactsToHostilePeers) {
    if (!Http2HavePython("hyperframe, hpack")) GTEST_SKIP() << "python3-hyperframe is not installed";
    const vtest::ToolResult built = vtest::RunTool({kHttp2Python, "-c", kHttp2HostileScript});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    std::map<std::string, vtest::Bytes> inputs;
    std::istringstream lines(vtest::OutText(built));
    // A line is a name and one run of hex digits, neither with a space inside, so plain word
    // extraction splits the output.
    for (std::string name, hex; lines >> name >> hex;) {
        vtest::Bytes b;
        // Two digits make one byte; the bound i + 1 keeps substr from being asked for half a pair.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        inputs[name] = b;
    }

    // The paired rows mark limits: 256 resets and 16 CONTINUATION frames pass, one more of either
    // does not. For settings-window-overflow the update lifts stream 1 from 65535 to exactly
    // 0x7FFFFFFF, and raising the initial size from 65535 to 65536 adds 1 to every open stream,
    // which is too much. An overflow of one stream's window costs that stream (RST_STREAM 3), one
    // of the connection costs the session (GOAWAY 3).
    const Http2HostileCase cases[] = {
        {"rst-256", true, -1, "", -1},
        {"rst-257", false, 11, "rapid RST_STREAM flood", -1},
        {"continuation-16", true, -1, "", -1},
        {"continuation-17", false, 11, "excessive CONTINUATION frames", -1},
        {"frame-16385", false, 6, "", -1},
        {"settings-window-overflow", false, 3, "window overflow", -1},
        {"connection-window-overflow", false, 3, "window overflow", -1},
        {"stream-window-overflow", true, -1, "", 3},
        {"window-update-zero", false, -1, "", -1},
        {"data-unknown-stream", false, -1, "", -1},
        {"data-half-closed-remote", false, -1, "", 5},
        {"headers-closed-stream", false, 5, "HEADERS on closed stream", -1},
        {"settings-ack-payload", false, -1, "", -1},
        {"interleaved-in-block", false, -1, "", -1},
        {"continuation-other-stream", false, -1, "", -1},
        {"continuation-without-block", false, -1, "", -1},
        {"bad-padding", false, -1, "", -1},
        {"priority-on-itself", false, -1, "", -1},
        {"push-odd-promise", false, -1, "", -1},
        {"push-before-ack", true, -1, "", 8},
        {"push-after-ack", false, 1, "PUSH_PROMISE with push disabled", -1},
        {"goaway-error", true, -1, "", -1},
        {"bad-header-block", false, -1, "", -1},
        {"ping", true, -1, "", -1},
        {"unknown-type", true, -1, "", -1},
    };
    for (const Http2HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(inputs.count(c.name));
        VHttp2Session session;
        // A fresh session per row, because a refused input can leave the session dead and a
        // counter such as the one for resets would carry over. The start-up frames are already
        // drained, so whatever is queued next answers this input.
        Http2StartedClient(session);
        EXPECT_EQ(Http2Feed(session, inputs[c.name]), c.feedOk);
        // Starting at -1 matches the table's value for a frame that was not sent, so the
        // comparisons below also catch a GOAWAY or RST_STREAM that should not be there.
        int goaway = -1, rst = -1;
        std::string text, pingAck;
        for (const Http2Parsed& f : Http2DrainFrames(session)) {
            if (f.type == kHttp2FramePing && f.flags == kHttp2FlagAck)
                pingAck.assign(f.payload.begin(), f.payload.end());
            if (f.type == kHttp2FrameGoAway) {
                // A GOAWAY payload holds the last stream id in bytes 0 to 3, the error code in 4
                // to 7 and free text from 8 on.
                goaway = int(VHttp2ReadBe32(f.payload.data() + 4));
                text.assign(f.payload.begin() + 8, f.payload.end());
            }
            if (f.type == kHttp2FrameRstStream) rst = int(VHttp2ReadBe32(f.payload.data()));
        }
        EXPECT_EQ(goaway, c.goawayCode);
        EXPECT_EQ(text, c.goawayText);
        EXPECT_EQ(rst, c.rstCode);
        // A session that sends a GOAWAY on its own account is finished. For the rows without one
        // the state is left unchecked.
        if (c.goawayCode >= 0) {
            EXPECT_TRUE(session.IsDead());
        }
        // In unknown-type an unknown frame with 7 payload bytes comes right before the PING. The
        // echoed PING data shows that the session skipped exactly the declared length and picked
        // up at the next frame.
        if (std::string(c.name) == "ping" || std::string(c.name) == "unknown-type") {
            EXPECT_EQ(pingAck, "ABCDEFGH");
        }
        if (std::string(c.name) == "goaway-error") {
            // A GOAWAY with an error ends the connection: its event, then no more input.
            const std::vector<VHttp2Event> events = Http2DrainEvents(session);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, kHttp2EventGoAway);
            EXPECT_EQ(events[0].streamId, 1);
            EXPECT_EQ(events[0].code, 2);
            EXPECT_TRUE(session.IsDead());
            // A well-formed PING, so the refusal is due to the state of the session and not to the
            // input.
            EXPECT_FALSE(Http2Feed(session, Http2Frame(kHttp2FramePing, 0, 0, vtest::Bytes(8))));
        }
        // The block arrives in 17 pieces, one HEADERS and 16 CONTINUATION frames, and the pieces
        // cut through the 64-character value. One event with the value intact shows that they are
        // joined before decoding.
        if (std::string(c.name) == "continuation-16") {
            const std::vector<VHttp2Event> events = Http2DrainEvents(session);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(Http2Field(events[0], "x-pad"), std::string(64, 'p'));
        }
    }
}

// ---- Hand-made frames: windows, slots, settings, framing ----

TEST(Http2Session, ClientStartsWithPrefaceAndSettings) {
    VHttp2Session session;
    session.StartClient();
    EXPECT_EQ(vtest::Str(session.PopOutput()), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    // The payload of 18 bytes is three entries: id 2 (server push) is 0, id 4 (initial window) is
    // 65535 and id 3 (concurrent streams) is 16. The comparison is byte for byte, so changing the
    // order of the entries breaks it too.
    const vtest::Bytes settings = {0, 0, 18, 4, 0, 0,    0,    0, 0, 0, 2, 0, 0,   0,
                                   0, 0, 4,  0, 0, 0xFF, 0xFF, 0, 3, 0, 0, 0, 0x10};
    EXPECT_EQ(vtest::ToBytes(session.PopOutput()), settings);
    EXPECT_TRUE(session.PopOutput().IsEmpty());
}

// A session on which StartClient was not called takes the server role and expects the client's
// preface as its first input.
TEST(Http2Session, ServerRoleChecksPreface) {
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    VHttp2Session good;
    // Split mid-preface: nothing happens until all 24 bytes are in.
    ASSERT_TRUE(good.Feed(reinterpret_cast<const uint8_t*>(preface.data()), 10));
    EXPECT_EQ(good.OutputCount(), 0);
    ASSERT_TRUE(good.Feed(reinterpret_cast<const uint8_t*>(preface.data()) + 10, 14));
    // The session's opening frame goes out only now, once the preface is complete and correct.
    ASSERT_EQ(Http2DrainFrames(good).size(), 1u);

    VHttp2Session bad;
    std::string wrong = preface;
    wrong[3] = 'X';
    // One wrong byte is enough. The peer is evidently not speaking HTTP/2, so the refusal queues
    // nothing, not even a GOAWAY.
    EXPECT_FALSE(bad.Feed(reinterpret_cast<const uint8_t*>(wrong.data()), int32_t(wrong.size())));
    EXPECT_EQ(bad.OutputCount(), 0);
}

// 32 frames of 1000 bytes leave both windows at 33535, above half; the 33rd brings them to
// 32535 and hands back 33000 on the connection and on the stream. Padding counts too.
TEST(Http2Session, ReceiveWindowsAreHandedBackAtHalf) {
    VHttp2Session session;
    Http2StartedClient(session);
    // The payload 0x88 is HPACK's one-byte form of ":status: 200"; the tests below use it wherever
    // they need the smallest valid response block.
    ASSERT_TRUE(Http2Feed(session, Http2Frame(kHttp2FrameHeaders, kHttp2FlagEndHeaders, 1, {0x88})));
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(Http2Feed(session, Http2Frame(kHttp2FrameData, 0, 1, vtest::Bytes(1000, 'a'))));
    // 32000 bytes are used and no update is sent yet. Updates are held back and combined, so a
    // small frame does not cost two frames in return.
    EXPECT_TRUE(Http2DrainFrames(session).empty());
    EXPECT_EQ(session.ConnectionReceiveWindow(), 33535);
    ASSERT_TRUE(Http2Feed(session, Http2Frame(kHttp2FrameData, 0, 1, vtest::Bytes(1000, 'a'))));
    std::vector<Http2Parsed> updates = Http2DrainFrames(session);
    ASSERT_EQ(updates.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(updates[i].type, kHttp2FrameWindowUpdate);
        // The connection's update (stream 0) is queued before the one for stream 1, which lets the
        // loop index stand for the stream id.
        EXPECT_EQ(updates[i].stream, int32_t(i));
        EXPECT_EQ(VHttp2ReadBe32(updates[i].payload.data()), 33000u);
    }
    EXPECT_EQ(session.ConnectionReceiveWindow(), 65535);
    EXPECT_EQ(session.StreamReceiveWindow(1), 65535);

    // 3 data bytes with 96 bytes of padding: the event holds the data, the windows lose 100.
    vtest::Bytes padded = {96, 'x', 'y', 'z'};
    // The payload is 1 length byte, 3 data bytes and 96 padding bytes, 100 in total. 65535 less
    // 100 is 65435, still above half, so the windows stay there with no update.
    padded.resize(100, 0);
    ASSERT_TRUE(Http2Feed(session, Http2Frame(kHttp2FrameData, kHttp2FlagPadded, 1, padded)));
    EXPECT_EQ(session.ConnectionReceiveWindow(), 65435);
    EXPECT_EQ(session.StreamReceiveWindow(1), 65435);
    std::vector<VHttp2Event> events = Http2DrainEvents(session);
    EXPECT_EQ(vtest::Str(events.back().data), "xyz");
}

// A reset stream's late data is dropped but still counted on the connection, so the peer's view
// of the connection window is handed back instead of shrinking for good.
TEST(Http2Session, LateDataOnResetStreamCountsOnConnection) {
    VHttp2Session session;
    Http2StartedClient(session);
    session.ResetStream(1, kHttp2ErrorCancel);
    // Removes our own RST_STREAM, so the single frame expected below can only be an answer to the
    // late data.
    Http2DrainFrames(session);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Http2Feed(session, Http2Frame(kHttp2FrameData, 0, 1, vtest::Bytes(16384))));
    const std::vector<Http2Parsed> frames = Http2DrainFrames(session);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].stream, 0);
    // Two frames take the window from 65535 to 32767, which triggers an update of 32768. The third
    // leaves it at 49151, above half, so there is no second update, and none is sent for the reset
    // stream.
    EXPECT_EQ(VHttp2ReadBe32(frames[0].payload.data()), 32768u);
    // Neither our own reset nor the dropped data is reported: the caller who reset the stream has
    // no further use for it.
    EXPECT_TRUE(Http2DrainEvents(session).empty());
}

// 100000 bytes against fresh windows: 65535 accepted in frames of 16384, 16384, 16384, 16383
// without END_STREAM; once both windows open, the rest with END_STREAM on its last frame.
TEST(Http2Session, SendDataFollowsWindowsAndFrameSize) {
    VHttp2Session session;
    Http2StartedClient(session);
    // Random content, so that a piece sent twice, left out or out of order shows up when the
    // joined payloads are compared with the body.
    const vtest::Bytes body = vtest::RandomBytes(100000, 7);
    EXPECT_EQ(session.SendData(1, body.data(), uint32_t(body.size()), true), 65535u);
    std::vector<Http2Parsed> frames = Http2DrainFrames(session);
    ASSERT_EQ(frames.size(), 4u);
    vtest::Bytes sent;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].type, kHttp2FrameData);
        EXPECT_EQ(frames[i].flags, 0);
        EXPECT_EQ(frames[i].payload.size(), i < 3 ? 16384u : 16383u);
        sent.insert(sent.end(), frames[i].payload.begin(), frames[i].payload.end());
    }
    // A single byte is refused as well, and the request for END_STREAM has no effect until the
    // data before it has been accepted.
    EXPECT_EQ(session.SendData(1, body.data() + 65535, 1, true), 0u) << "windows are empty";
    // Both windows are at 0, and the smaller one limits sending, so stream 0 and stream 1 each
    // need an update.
    ASSERT_TRUE(Http2Feed(session, Http2Frame(kHttp2FrameWindowUpdate, 0, 0, Http2Be32(40000))));
    ASSERT_TRUE(Http2Feed(session, Http2Frame(kHttp2FrameWindowUpdate, 0, 1, Http2Be32(40000))));
    // The remaining 100000 - 65535 = 34465 bytes fit into 40000 and go out as frames of 16384,
    // 16384 and 1697.
    EXPECT_EQ(session.SendData(1, body.data() + 65535, uint32_t(body.size() - 65535), true), 34465u);
    frames = Http2DrainFrames(session);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].flags, i == 2 ? kHttp2FlagEndStream : 0);
        sent.insert(sent.end(), frames[i].payload.begin(), frames[i].payload.end());
    }
    EXPECT_EQ(sent, body);
    EXPECT_EQ(session.StreamState(1), kHttp2StreamHalfClosedLocal);
    EXPECT_EQ(session.ConnectionSendWindow(), 40000 - 34465);

    // A peer that takes larger frames gets them; an empty END_STREAM closes a body.
    VHttp2Session wide;
    Http2StartedClient(wide, Http2Settings({{kHttp2SettingMaxFrameSize, 40000}}));
    // With a peer limit of 40000 the 50000 bytes become two frames, 40000 and 10000, where the
    // default limit would need four.
    EXPECT_EQ(wide.SendData(1, body.data(), 50000, false), 50000u);
    frames = Http2DrainFrames(wide);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload.size(), 40000u);
    // A null pointer goes with a length of 0: there is nothing to read, and the call just sends an
    // empty DATA frame that carries END_STREAM.
    EXPECT_EQ(wide.SendData(1, nullptr, 0, true), 0u);
    frames = Http2DrainFrames(wide);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, kHttp2FlagEndStream);
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_EQ(wide.StreamState(1), kHttp2StreamHalfClosedLocal);
}

// A body far larger than the output queue: the accepted amount stops where the queue would
// overflow, so a wide-open window never kills the connection.
TEST(Http2Session, SendDataStopsAtOutputQueueRoom) {
    VHttp2Session session;
    Http2StartedClient(session, Http2Settings({{kHttp2SettingInitialWindowSize, 0x7FFFFFFF}}));
    // The window starts at 65535, so this increment brings it to exactly 0x7FFFFFFF; one more
    // would overflow it. Together with the peer's settings for the stream, flow control no longer
    // limits this test.
    ASSERT_TRUE(Http2Feed(session, Http2Frame(kHttp2FrameWindowUpdate, 0, 0, Http2Be32(0x7FFFFFFF - 65535))));
    // The output queue has to be empty here, since the expected amount counts every place in it as
    // free.
    Http2DrainFrames(session);
    // 20 MiB is 1280 frames of 16384 bytes, more than the queue has places for.
    const uint32_t length = 20u << 20;
    std::vector<uint8_t> body(length, 'b');
    const uint32_t accepted = session.SendData(1, body.data(), length, true);
    EXPECT_EQ(accepted, uint32_t(VHttp2Session::kMaxOutputChunks) * 16384);
    EXPECT_FALSE(session.IsClosed());
    EXPECT_EQ(session.OutputCount(), VHttp2Session::kMaxOutputChunks);
    // END_STREAM was asked for but part of the body was not accepted, so the stream is still open
    // and the caller can send the rest after draining.
    EXPECT_EQ(session.StreamState(1), kHttp2StreamOpen);
}

TEST(Http2Session, StreamSlotsAreLimitedAndRecycled) {
    VHttp2Session session;
    session.StartClient();
    std::vector<int32_t> ids;
    for (int i = 0; i < 16; ++i) ids.push_back(Http2Submit(session, "/", true));
    EXPECT_EQ(ids.front(), 1);
    // Client streams have odd ids, so the 16th is 2 * 16 - 1 = 31.
    EXPECT_EQ(ids.back(), 31);
    EXPECT_EQ(Http2Submit(session, "/"), 0) << "a 17th concurrent stream";
    // The reset of stream 7 frees its slot. The next id is 33 and not 35, because the refused
    // request before it did not use one up.
    ASSERT_TRUE(Http2Feed(session, Http2Frame(kHttp2FrameRstStream, 0, 7, Http2Be32(8))));
    EXPECT_EQ(Http2Submit(session, "/"), 33);
    EXPECT_EQ(session.StreamState(7), -1) << "the closed slot was taken";

    // The peer's limit binds below 16.
    VHttp2Session limited;
    limited.StartClient();
    // The peer's SETTINGS have to be read before the requests are submitted, since its limit of 2
    // has to be known when the third one is checked.
    ASSERT_TRUE(Http2Feed(limited, Http2Settings({{kHttp2SettingMaxConcurrentStreams, 2}})));
    EXPECT_EQ(Http2Submit(limited, "/"), 1);
    EXPECT_EQ(Http2Submit(limited, "/"), 3);
    EXPECT_EQ(Http2Submit(limited, "/"), 0);

    VHttp2Session server;  // the server role submits nothing
    EXPECT_EQ(Http2Submit(server, "/"), 0);
}

// Twenty entries are applied in order (in groups of 16 and 4) and acknowledged once.
TEST(Http2Session, SettingsApplyInOrderAndAckOnce) {
    VHttp2Session session;
    Http2StartedClient(session);
    std::vector<std::pair<uint16_t, uint32_t>> entries;
    // The unknown ids must be skipped without an error. There are exactly 16 of them, so the known
    // entries all fall into the second group.
    for (int i = 0; i < 16; ++i) entries.push_back({uint16_t(0x100 + i), 1});  // unknown ids
    entries.push_back({kHttp2SettingInitialWindowSize, 1000});
    entries.push_back({kHttp2SettingMaxFrameSize, 32768});
    entries.push_back({kHttp2SettingHeaderTableSize, 100000});
    // The repeated id comes last and wins. The open stream's window moves by the difference each
    // time: 65535 to 1000, then up by 69000 to 70000.
    entries.push_back({kHttp2SettingInitialWindowSize, 70000});
    ASSERT_TRUE(Http2Feed(session, Http2Settings(entries)));
    const std::vector<Http2Parsed> frames = Http2DrainFrames(session);
    // The acknowledgement of the first SETTINGS was drained by Http2StartedClient, so this one
    // belongs to the twenty entries.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, kHttp2FrameSettings);
    EXPECT_EQ(frames[0].flags, kHttp2FlagAck);
    EXPECT_EQ(session.PeerInitialWindowSize(), 70000);
    EXPECT_EQ(session.StreamSendWindow(1), 70000);
    EXPECT_EQ(session.PeerMaxFrameSize(), 32768);
    // The peer offers 100000, but the encoder caps its own table at 65536; using less than the
    // peer allows is permitted.
    EXPECT_EQ(session.EncoderTable().MaxSize(), 65536);

    // Out-of-range values are refused.
    const std::pair<uint16_t, uint32_t> bad[] = {{kHttp2SettingMaxFrameSize, 16383},
                                                 {kHttp2SettingMaxFrameSize, 0x1000000},
                                                 {kHttp2SettingInitialWindowSize, 0x80000000}};
    // The values lie just outside the ranges: one below the smallest frame size of 16384, one
    // above the largest of 0xFFFFFF, and one above the largest window of 0x7FFFFFFF. Each gets its
    // own session, so one refusal cannot hide behind another.
    for (const auto& entry : bad) {
        VHttp2Session refused;
        Http2StartedClient(refused);
        EXPECT_FALSE(Http2Feed(refused, Http2Settings({entry}))) << entry.first << "=" << entry.second;
    }
    VHttp2Session odd;
    Http2StartedClient(odd);
    // Entries are 6 bytes long, so a 7-byte payload cannot be a list of them and is refused.
    EXPECT_FALSE(Http2Feed(odd, Http2Frame(kHttp2FrameSettings, 0, 0, vtest::Bytes(7))));
}

// A frame split across two calls is dispatched once, after the second; the server's HEADERS and
// END_STREAM close a request stream that had sent its own END_STREAM.
TEST(Http2Session, SplitFrameDispatchedOnce) {
    VHttp2Session session;
    session.StartClient();
    ASSERT_EQ(Http2Submit(session, "/", true), 1);
    const vtest::Bytes frame =
        Http2Frame(kHttp2FrameHeaders, kHttp2FlagEndHeaders | kHttp2FlagEndStream, 1, {0x88});
    // The frame is 9 header bytes and 1 payload byte, so the cuts run from 1 to 9. Cuts 1 to 8
    // fall inside the header, and 9 falls exactly between header and payload.
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        VHttp2Session s;
        s.StartClient();
        ASSERT_EQ(Http2Submit(s, "/", true), 1);
        ASSERT_TRUE(s.Feed(frame.data(), int32_t(cut)));
        // Part of a frame is accepted input, not an error: Feed returns true and keeps the bytes,
        // and no event appears yet.
        EXPECT_EQ(s.EventCount(), 0);
        ASSERT_TRUE(s.Feed(frame.data() + cut, int32_t(frame.size() - cut)));
        const std::vector<VHttp2Event> events = Http2DrainEvents(s);
        // One frame gives two events, the headers first and then the end of the stream.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, kHttp2EventHeaders);
        EXPECT_EQ(Http2Field(events[0], ":status"), "200");
        EXPECT_EQ(events[1].kind, kHttp2EventEndStream);
        EXPECT_EQ(s.StreamState(1), kHttp2StreamClosed);
    }
}

TEST(Http2Session, OversizedInputIsRefused) {
    VHttp2Session session;
    Http2StartedClient(session);
    // One byte above the limit, handed over in a single call.
    std::vector<uint8_t> flood(size_t(VHttp2Session::kMaxInput) + 1);
    EXPECT_FALSE(session.Feed(flood.data(), int32_t(flood.size())));
    const std::vector<Http2Parsed> frames = Http2DrainFrames(session);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, kHttp2FrameGoAway);
    EXPECT_EQ(VHttp2ReadBe32(frames[0].payload.data() + 4), 3u);
    // Eight bytes are the last stream id and the error code alone, so this GOAWAY carries no text.
    EXPECT_EQ(frames[0].payload.size(), 8u);
}

// A header block that cannot be encoded sends nothing, leaves its id unused and closes the
// session to new streams; the open ones go on.
TEST(Http2Session, UnencodableRequestIsRefused) {
    VHttp2Session session;
    Http2StartedClient(session);
    // The value is 17 MiB (17 << 20 bytes), too large for the encoder. The result is -1, which
    // tells the caller something other than the 0 for "no stream free".
    const std::vector<VHpackField> fields = Http2Request("/", {{"x-huge", std::string(17u << 20, 'h')}});
    EXPECT_EQ(session.SubmitRequest(fields.data(), int32_t(fields.size()), true), -1);
    EXPECT_EQ(session.OutputCount(), 0);
    // Stream 3 would have been next. The state -1 says that the session knows no such stream, so
    // nothing half-opened is left behind.
    EXPECT_EQ(session.StreamState(3), -1);
    EXPECT_TRUE(session.IsClosed());
    EXPECT_FALSE(session.IsDead());
    EXPECT_EQ(Http2Submit(session, "/"), 0);
    ASSERT_TRUE(Http2Feed(
        session, Http2Frame(kHttp2FrameHeaders, kHttp2FlagEndHeaders | kHttp2FlagEndStream, 1, {0x88})));
    // Stream 1 was opened without END_STREAM from our side, and one event arrives. In
    // SplitFrameDispatchedOnce, where our side had ended too, the same frame gives two.
    EXPECT_EQ(Http2DrainEvents(session).size(), 1u);
}

// Our own GOAWAY names the highest stream and closes the session for good.
TEST(Http2Session, GoAwayClosesSession) {
    VHttp2Session session;
    Http2StartedClient(session);
    // Opens a second stream, so that the GOAWAY has to name 3 and not just the first stream.
    ASSERT_EQ(Http2Submit(session, "/"), 3);
    Http2DrainFrames(session);
    session.GoAway(kHttp2ErrorProtocol, "bye");
    const std::vector<Http2Parsed> frames = Http2DrainFrames(session);
    ASSERT_EQ(frames.size(), 1u);
    // Last stream id 3, error code 1 and then the text as plain bytes without a terminator.
    const vtest::Bytes expected = {0, 0, 0, 3, 0, 0, 0, 1, 'b', 'y', 'e'};
    EXPECT_EQ(frames[0].payload, expected);
    EXPECT_TRUE(session.IsDead());
    EXPECT_FALSE(Http2Feed(session, Http2Settings({})));
    EXPECT_EQ(Http2Submit(session, "/"), 0);
}

// Each allocation of a request's life fails in turn. Whatever fails, what goes out stays a valid
// conversation: a header block is queued whole or not at all (and then the request is refused
// with -1), the data accepted is exactly the data queued, and a refused input leaves no half
// state behind (ASan checks the frees).
TEST(Http2Session, SurvivesEachAllocationFailure) {
    const vtest::Bytes body = vtest::RandomBytes(40000, 3);
    vtest::Bytes response = Http2Settings({{kHttp2SettingInitialWindowSize, 100000}});
    // The block is cut inside a string: after 0x88 comes a new field named a whose value is
    // announced as 3 bytes, but just x and y are here. The z follows in the CONTINUATION frame, so
    // the session has to hold the partial block between two frames, which is one more allocation
    // that can fail.
    const vtest::Bytes headers = Http2Frame(kHttp2FrameHeaders, 0, 1, {0x88, 0x40, 1, 'a', 3, 'x', 'y'});
    const vtest::Bytes rest = Http2Frame(kHttp2FrameContinuation, kHttp2FlagEndHeaders, 1, {'z'});
    const vtest::Bytes data =
        Http2Frame(kHttp2FrameData, kHttp2FlagEndStream, 1, vtest::Bytes(40000 / 3, 'd'));
    for (const vtest::Bytes* part : {&headers, &rest, &data})
        response.insert(response.end(), part->begin(), part->end());
    // The 40000-byte value forces the request block into several frames, which gives a failure the
    // chance to strike between them.
    const std::vector<VHpackField> fields = Http2Request("/upload", {{"x-big", Http2Pattern(40000)}});

    bool failed = true;
    // The number of allocations need not be known: which moves the failure one further each round,
    // and the first round in which it is not reached ends the loop. That last round is also a
    // check of the undisturbed run.
    for (int64_t which = 0; failed; ++which) {
        SCOPED_TRACE(which);
        std::vector<Http2Parsed> frames;
        int32_t id = 0;
        uint32_t accepted = 0;
        {
            VHttp2Session session;
            // Armed after the session is constructed and gone at the end of the block, so the
            // checks below run on plain copies with no failure pending.
            vtest::ScopedSingleAllocFailure fault(which);
            session.StartClient();
            id = session.SubmitRequest(fields.data(), int32_t(fields.size()), false);
            // Sending makes sense only with a stream. The 40000 bytes fit the starting window of
            // 65535, so anything less accepted is due to the failed allocation.
            if (id > 0) accepted = session.SendData(id, body.data(), uint32_t(body.size()), true);
            (void)Http2Feed(session, response);
            frames = Http2DrainFrames(session);
            for (VHttp2Event& e : Http2DrainEvents(session)) EXPECT_LE(e.fieldCount, kHttp2EventMaxFields);
            // Has to be read before the block ends, as the fault object goes away with it.
            failed = fault.Failed();
            if (id == -1) {
                EXPECT_TRUE(session.IsClosed());
            }
        }
        // A fresh session has a free slot, so 0 is not a valid outcome: either stream 1 was opened
        // or the block could not be built.
        ASSERT_TRUE(id == 1 || id == -1) << id;
        int blockFrames = 0;
        bool blockEnded = false;
        uint32_t dataBytes = 0;
        for (const Http2Parsed& f : frames) {
            if (f.type == kHttp2FrameHeaders || f.type == kHttp2FrameContinuation) {
                // Once END_HEADERS has been seen, no further HEADERS or CONTINUATION frame may
                // follow, since just one request was made.
                EXPECT_FALSE(blockEnded);
                ++blockFrames;
                blockEnded = (f.flags & kHttp2FlagEndHeaders) != 0;
            }
            if (f.type == kHttp2FrameData) dataBytes += uint32_t(f.payload.size());
        }
        if (id == 1) {
            EXPECT_TRUE(blockEnded);
            // A little over 40000 bytes of header block split at 16384 make three frames. Fewer
            // would mean a truncated block, which would put the peer's HPACK state out of step.
            EXPECT_EQ(blockFrames, 3);
        } else {
            EXPECT_EQ(blockFrames, 0);
        }
        // Holds for a partial send too: the caller goes on from the returned count, so a mismatch
        // would lose bytes or send them twice.
        EXPECT_EQ(dataBytes, accepted);
    }
}
