// The TCP socket on connected loopback pairs: receiving what the peer sent before it closed or
// reset, bytes beyond a parked receive kept for the next one, time-outs and cancellation that
// leave the socket open, a large send parked until a slow reader drained it, closes that wake
// every waiter once, sends into a reset connection, and sockets destroyed by their own callbacks.
#include "Async/VCancelToken.h"
#include "Async/VError.h"
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"

#include "support/AsyncSockets.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A connected pair: ours adopts one end, the test drives the other through peer. With
// smallBuffers the kernel holds little of what is sent and not read, so a few MiB park a send.
struct TcpSocketPair {
    // Declared before the socket, which keeps a pointer to it: members are destroyed in reverse
    // order, so the loop outlives the socket.
    VEventLoop loop;
    VTcpSocket socket{&loop};
    // An end that has been given away or closed is set to -1, so that its number, which the system
    // may have reused, is not closed a second time.
    vtest::SocketPair ends;

    explicit TcpSocketPair(bool smallBuffers = false) {
        EXPECT_TRUE(vtest::TcpPair(&ends));
        if (smallBuffers) {
            // 16 KiB asked for on each side. Linux doubles the request, yet the total stays far
            // below the 4 MiB blocks sent through such a pair, so those sends must park.
            const int size = 1 << 14;
            setsockopt(ends.a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(ends.b, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        EXPECT_TRUE(socket.Adopt(ends.a));
        ends.a = -1;  // the socket owns it now
    }
    // The body runs before the members are destroyed, so the peer's end is closed while the socket
    // and its loop still exist.
    ~TcpSocketPair() { ends.Close(); }
    int Peer() const { return ends.b; }
};

// Receives once and returns the bytes as text. The text is empty both at the end of the stream and
// on an error; only *result tells them apart, 0 for the end and a negative code for an error. A
// negative length would turn into a huge allocation.
std::string TcpSocketRecvText(VTcpSocket& socket, int32_t length, uint32_t timeoutMs, int32_t* result) {
    std::string buffer(size_t(length), '\0');
    *result = socket.Recv(buffer.data(), length, timeoutMs);
    return *result > 0 ? buffer.substr(0, size_t(*result)) : std::string();
}

// 7 and 251 have no common factor, so the values run through 0 to 250 in a scrambled order before
// they repeat: index 35 gives 245, index 36 gives 252 % 251 = 1.
uint8_t TcpSocketPattern(size_t i) { return uint8_t((i * 7) % 251); }

struct TcpSocketDestroyContext {
    VTcpSocket* socket;
    bool* destroyed;
};

// Has the signature of a close callback, so it can be registered directly. The flag is reached
// through user, which lives in the test's frame, and so can still be written after the socket is
// gone.
void TcpSocketDestroy(VTcpSocket* socket, void* user) {
    delete socket;
    *static_cast<TcpSocketDestroyContext*>(user)->destroyed = true;
}

}  // namespace

TEST(TcpSocket, ReceivesWhatThePeerSentBeforeItClosed) {
    TcpSocketPair pair;
    std::vector<std::string> got;
    std::vector<int32_t> results;
    // The receiver is listed first, so it is already parked when the second coroutine sends.
    vtest::RunCoroutines(pair.loop,
                         {
                             [&] {
                                 // Parked with room for 4 of the 10 bytes that arrive.
                                 for (int32_t length : {4, 100, 100, 100}) {
                                     int32_t result = 0;
                                     got.push_back(TcpSocketRecvText(pair.socket, length, 0, &result));
                                     results.push_back(result);
                                 }
                             },
                             [&] {
                                 ASSERT_EQ(send(pair.Peer(), "0123456789", 10, MSG_NOSIGNAL), 10);
                                 // Ends only the sending direction: the stream's end arrives
                                 // behind the ten bytes, and the descriptor stays valid for the
                                 // pair's destructor.
                                 shutdown(pair.Peer(), SHUT_WR);
                             },
                         });
    // The first receive takes 4 bytes, the second asks for 100 and gets the 6 kept back without
    // waiting for more, and the last two both report the end of the stream with 0.
    EXPECT_EQ(got, (std::vector<std::string>{"0123", "456789", "", ""}));
    EXPECT_EQ(results, (std::vector<int32_t>{4, 6, 0, 0}));
    // The test never calls Close: the end of the stream closed the socket.
    EXPECT_TRUE(pair.socket.IsClosed());
}

TEST(TcpSocket, ResetGivesTheMappedError) {
    TcpSocketPair pair;
    int32_t result = 0;
    vtest::RunCoroutines(pair.loop, {
                                        [&] { (void)TcpSocketRecvText(pair.socket, 16, 0, &result); },
                                        [&] {
                                            vtest::CloseWithReset(pair.ends.b);
                                            pair.ends.b = -1;
                                        },
                                    });
    EXPECT_EQ(result, kVErrConnectionReset);
    EXPECT_EQ(pair.socket.Error(), kVErrConnectionReset);
    // Once closed, every receive and send reports the recorded error.
    char byte = 0;
    vtest::RunCoroutines(pair.loop, {[&] {
                             EXPECT_EQ(pair.socket.Recv(&byte, 1, 0), kVErrConnectionReset);
                             EXPECT_EQ(pair.socket.Send("x", 1), kVErrConnectionReset);
                         }});
}

// Writing to a reset connection raises SIGPIPE unless it is suppressed, and the default action
// ends the process. Reaching the checks at the bottom is therefore part of what is tested.
TEST(TcpSocket, SendIntoAResetConnectionFailsWithoutKillingTheProcess) {
    TcpSocketPair pair;
    std::vector<char> block(1 << 16, 'x');
    int32_t last = 0;
    vtest::RunCoroutines(pair.loop, {[&] {
                             // The reset is not read by the loop first: the sends meet it.
                             vtest::CloseWithReset(pair.ends.b);
                             pair.ends.b = -1;
                             // A send may still be accepted before the error shows, so up to eight
                             // blocks of 64 KiB are tried, stopping at the first negative result.
                             for (int i = 0; i < 8 && last >= 0; ++i)
                                 last = pair.socket.Send(block.data(), int32_t(block.size()));
                         }});
    // Which code appears depends on whether the pending reset is reported by this call or was
    // already consumed, after which the system answers with a broken pipe.
    EXPECT_TRUE(last == kVErrConnectionReset || last == kVErrBrokenPipe) << last;
    EXPECT_TRUE(pair.socket.IsClosed());
}

TEST(TcpSocket, TimeOutAndCancellationLeaveTheSocketOpen) {
    TcpSocketPair pair;
    VCancelToken token;
    std::vector<std::string> events;
    vtest::RunCoroutines(pair.loop, {
                                        [&] {
                                            int32_t result = 0;
                                            (void)TcpSocketRecvText(pair.socket, 8, 1, &result);
                                            EXPECT_EQ(result, kVErrTimedOut);
                                            EXPECT_FALSE(pair.socket.IsClosed());
                                            events.push_back("timed out");
                                            // The token belongs to the coroutine, not to the
                                            // socket, and is set only now so that the first
                                            // receive can end by its 1 ms time-out alone.
                                            VCoroutine::Current()->SetCancelToken(
                                                &token, &VCancelToken::IsCancelled, nullptr);
                                            (void)TcpSocketRecvText(pair.socket, 8, 0, &result);
                                            EXPECT_EQ(result, kVErrCancelled);
                                            events.push_back("cancelled");
                                            // The token is already cancelled, so it is taken off
                                            // before the last receive, which has to wait for data.
                                            VCoroutine::Current()->SetCancelToken(nullptr, nullptr, nullptr);
                                            EXPECT_EQ(TcpSocketRecvText(pair.socket, 8, 0, &result), "late");
                                            events.push_back("received");
                                        },
                                        [&] {
                                            while (events.empty()) ASSERT_TRUE(VSleep(0));
                                            // Coroutines switch only where they wait, and the
                                            // receiver does not wait between recording its
                                            // time-out and its next receive. Seeing the event thus
                                            // means that this receive is parked.
                                            token.Cancel();
                                            while (events.size() < 2) ASSERT_TRUE(VSleep(0));
                                            ASSERT_EQ(send(pair.Peer(), "late", 4, MSG_NOSIGNAL), 4);
                                        },
                                    });
    EXPECT_EQ(events, (std::vector<std::string>{"timed out", "cancelled", "received"}));
}

TEST(TcpSocket, BadArgumentsAndClosedSockets) {
    VEventLoop loop;
    VTcpSocket fresh(&loop);
    char byte = 0;
    // The same call gives another code inside a coroutine, further down, where the missing
    // connection is what fails it.
    EXPECT_EQ(fresh.Recv(&byte, 1, 0), kVErrInvalidArgument);  // not in a coroutine
    EXPECT_EQ(fresh.Write("x", 1), kVErrGeneric);
    EXPECT_FALSE(fresh.SetNoDelay(true));
    vtest::RunCoroutines(loop, {[&] {
                             // The arguments are checked before the connection: this socket has
                             // none either, but the bad pointer or length decides the code.
                             EXPECT_EQ(fresh.Recv(nullptr, 1, 0), kVErrInvalidArgument);
                             EXPECT_EQ(fresh.Recv(&byte, 0, 0), kVErrInvalidArgument);
                             EXPECT_EQ(fresh.Send(nullptr, 1), kVErrInvalidArgument);
                             EXPECT_EQ(fresh.Recv(&byte, 1, 0), kVErrGeneric);
                             EXPECT_EQ(fresh.Send("x", 1), kVErrNotConnected);
                             fresh.Close();
                             fresh.Close();
                             EXPECT_EQ(fresh.Send("x", 1), kVErrNotConnected);
                         }});
    // 0 is a valid descriptor number, normally standard input, so the refusal comes from the
    // closed state and not from the number.
    EXPECT_FALSE(fresh.Adopt(0));  // a closed socket takes no descriptor
}

TEST(TcpSocket, LargeSendParksUntilASlowReaderDrainedIt) {
    TcpSocketPair pair;
    // Declared after the pair, so it is destroyed before the loop it uses.
    VTcpSocket reader(&pair.loop);
    ASSERT_TRUE(reader.Adopt(pair.ends.b));
    pair.ends.b = -1;
    // 64 MiB is 67108864, which still fits the int32_t length and is meant to exceed what the
    // kernel buffers for a loopback connection.
    const size_t total = size_t(64) << 20;
    // A pattern of period 251, so that a lost or repeated chunk (no multiple of 251) shows.
    std::vector<uint8_t> data(total);
    for (size_t i = 0; i < 251 * 16; ++i) data[i] = TcpSocketPattern(i);
    // Doubles the filled part, starting from 4016 bytes. Each copy begins at a multiple of 251, so
    // the pattern runs on without a break, and n never exceeds filled, so the ranges do not
    // overlap. The last round has 65798144 bytes filled and copies the remaining 1310720.
    for (size_t filled = 251 * 16; filled < total;) {
        const size_t n = std::min(filled, total - filled);
        std::memcpy(data.data() + filled, data.data(), n);
        filled += n;
    }
    int32_t sent = 0;
    size_t receivedWhenSendReturned = 0;
    size_t received = 0;
    bool intact = true;
    vtest::RunCoroutines(
        pair.loop, {
                       [&] {
                           sent = pair.socket.Send(data.data(), int32_t(total));
                           // Taken before anything else can run, so it shows how much the reader
                           // had when the send came back.
                           receivedWhenSendReturned = received;
                           // Gives the reader its end of stream; without it the reader's last
                           // receive, which has no time limit, would never return.
                           pair.socket.Close();
                       },
                       [&] {
                           std::vector<uint8_t> chunk(1 << 20);
                           for (;;) {
                               const int32_t n = reader.Recv(chunk.data(), int32_t(chunk.size()), 0);
                               // The end of the stream and an error both stop the loop; an early
                               // stop shows later as received differing from total.
                               if (n <= 0) break;
                               // received is still the offset of this chunk's first byte, so the
                               // comparison must come before the addition. One mismatch keeps
                               // intact false for good.
                               intact &= std::memcmp(chunk.data(), data.data() + received, size_t(n)) == 0;
                               received += size_t(n);
                               ASSERT_TRUE(VSleep(0));  // one turn per chunk: a slow reader
                           }
                       },
                   });
    EXPECT_EQ(sent, int32_t(total));
    EXPECT_EQ(received, total);
    EXPECT_TRUE(intact);
    // The send parked: the reader, which starts after it, had bytes before it came back.
    EXPECT_GT(receivedWhenSendReturned, size_t(0));
}

TEST(TcpSocket, CloseWakesEveryWaiterOnce) {
    // A close from another coroutine while a send is parked.
    {
        TcpSocketPair pair(true);
        std::vector<char> block(size_t(4) << 20, 'x');
        int32_t sent = 0;
        vtest::RunCoroutines(pair.loop,
                             {
                                 [&] { sent = pair.socket.Send(block.data(), int32_t(block.size())); },
                                 [&] { pair.socket.Close(); },
                             });
        // Part of the block had room in the kernel's buffers, yet the interrupted send reports the
        // error and not a partial count.
        EXPECT_EQ(sent, kVErrNotConnected);
    }
    // A close from the data callback that resumes a parked receive: the parked send wakes once
    // with -10, the owner's close callback runs once, a second close does nothing.
    TcpSocketPair pair(true);
    std::vector<char> block(size_t(4) << 20, 'x');
    // Counts returns of the send's coroutine: 0 would mean it was never woken, 2 that it was
    // resumed twice.
    int sendReturns = 0;
    int32_t sent = 0;
    int closeCalls = 0;
    pair.socket.SetCloseCallback([](VTcpSocket*, void* count) { ++*static_cast<int*>(count); }, &closeCalls);
    std::string got;
    // The receive and the send are both parked before the third coroutine's byte sets things off.
    vtest::RunCoroutines(pair.loop, {
                                        [&] {
                                            int32_t result = 0;
                                            got = TcpSocketRecvText(pair.socket, 8, 0, &result);
                                            pair.socket.Close();
                                            pair.socket.Close();
                                        },
                                        [&] {
                                            sent = pair.socket.Send(block.data(), int32_t(block.size()));
                                            ++sendReturns;
                                        },
                                        [&] { ASSERT_TRUE(vtest::SendByte(pair.Peer(), 'k')); },
                                    });
    EXPECT_EQ(got, "k");
    EXPECT_EQ(sendReturns, 1);
    EXPECT_EQ(sent, kVErrNotConnected);
    EXPECT_EQ(closeCalls, 1);
}

TEST(TcpSocket, DestroyedInsideItsOwnCallbacks) {
    enum class Where { DataCallback, CloseCallback, ResumedReceiver };
    for (Where where : {Where::DataCallback, Where::CloseCallback, Where::ResumedReceiver}) {
        VEventLoop loop;
        vtest::SocketPair ends;
        ASSERT_TRUE(vtest::TcpPair(&ends));
        // On the heap because each case deletes it from inside the socket's own call chain.
        auto* socket = new VTcpSocket(&loop);
        ASSERT_TRUE(socket->Adopt(ends.a));
        ends.a = -1;
        bool destroyed = false;
        TcpSocketDestroyContext context{socket, &destroyed};
        // Does nothing in the two callback cases, so that the three cases can share one run of the
        // loop.
        std::function<void()> receiver = [] {};
        switch (where) {
        case Where::DataCallback:
            socket->SetDataCallback(
                [](VTcpSocket* s, const uint8_t*, int32_t, void* user) { TcpSocketDestroy(s, user); },
                &context);
            break;
        case Where::CloseCallback: socket->SetCloseCallback(&TcpSocketDestroy, &context); break;
        case Where::ResumedReceiver:
            receiver = [&] {
                char buffer[4];
                // Takes 4 of the 8 bytes, so the socket is deleted with data and the end of the
                // stream still outstanding. The code that resumed this receive must not touch the
                // socket afterwards.
                EXPECT_EQ(socket->Recv(buffer, sizeof buffer, 0), 4);
                delete socket;
                destroyed = true;
            };
            break;
        }
        vtest::RunCoroutines(loop, {receiver, [&] {
                                        // Data and the end of the stream in one readable event.
                                        ASSERT_EQ(send(ends.b, "datadata", 8, MSG_NOSIGNAL), 8);
                                        // In the close callback case this is what leads to the
                                        // deletion: the end of the stream closes the socket, which
                                        // runs the callback.
                                        shutdown(ends.b, SHUT_WR);
                                        while (!destroyed) ASSERT_TRUE(VSleep(0));
                                    }});
        EXPECT_TRUE(destroyed) << int(where);
        ends.Close();
    }
}
