// The readiness poller in both modes (VELMOR_IO_BACKEND "select" asks poll(2), "iocp" epoll):
// the bits reported per interest, level-triggered re-reports, descriptor 0, and the choice of
// backend.
#include "Async/VPoller.h"
#include "support/AsyncSockets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const kPollerBackends[] = {"select", "iocp"};

// The state the far end is brought into before the near end is watched.
enum class PollerPeer { Idle, Data, Closed, Reset };

// expected is compared for equality, so a surplus bit fails too. 0 means that the wait must report
// no event at all.
struct PollerBitsCase {
    bool tcp;
    PollerPeer peer;
    uint32_t interest;
    uint32_t expected;
};

// Used only in the trace text. Having no default lets the compiler warn when an enumerator is
// added without a name.
const char* PollerPeerName(PollerPeer peer) {
    switch (peer) {
    case PollerPeer::Idle: return "idle";
    case PollerPeer::Data: return "data";
    case PollerPeer::Closed: return "closed";
    case PollerPeer::Reset: return "reset";
    }
    return "?";
}

TEST(Poller, BitsPerInterestMatchInBothModes) {
    constexpr uint32_t R = kVPollReadable, W = kVPollWritable, E = kVPollError, H = kVPollHangUp;
    // Readable and writable appear only when asked for; error and hang-up come unasked, as the row
    // with interest 0 shows. A closed Unix peer ends both directions and reports a hang-up. An
    // orderly TCP close ends only the peer's sending side, so there is none.
    const PollerBitsCase cases[] = {
        {false, PollerPeer::Idle, R, 0},
        {false, PollerPeer::Idle, W, W},
        {false, PollerPeer::Data, R, R},
        {false, PollerPeer::Data, W, W},
        {false, PollerPeer::Closed, R, R | H},
        {false, PollerPeer::Closed, W, W | H},  // hang-up, yet never readable
        {false, PollerPeer::Closed, R | W, R | W | H},
        {true, PollerPeer::Idle, R, 0},
        {true, PollerPeer::Idle, W, W},
        {true, PollerPeer::Data, R | W, R | W},
        {true, PollerPeer::Closed, R, R},  // an orderly end reads as end of file
        {true, PollerPeer::Closed, W, W},
        {true, PollerPeer::Reset, R, R | E | H},
        {true, PollerPeer::Reset, W, W | E | H},
        {true, PollerPeer::Reset, 0, E | H},
    };
    for (const char* backend : kPollerBackends) {
        // Must be in place before VPoller::Create, because the poller made there has to reflect
        // this choice.
        vtest::ScopedIoBackend scoped(backend);
        for (const PollerBitsCase& c : cases) {
            SCOPED_TRACE(std::string(backend) + (c.tcp ? " tcp " : " unix ") + PollerPeerName(c.peer) +
                         " interest " + std::to_string(c.interest));
            VPoller* poller = VPoller::Create();
            ASSERT_NE(poller, nullptr);
            EXPECT_EQ(poller->IsListMode(), std::string(backend) == "select");
            vtest::SocketPair pair;
            ASSERT_TRUE(c.tcp ? vtest::TcpPair(&pair) : vtest::UnixPair(&pair));
            int watched = pair.a;
            if (c.peer == PollerPeer::Data) {
                ASSERT_TRUE(vtest::SendByte(pair.b));
            }
            if (c.peer == PollerPeer::Closed) close(pair.b);
            if (c.peer == PollerPeer::Reset) vtest::CloseWithReset(pair.b);
            // The far end is already closed. Clearing its number keeps pair.Close() from closing a
            // descriptor that may since have been given to something else.
            if (c.peer == PollerPeer::Closed || c.peer == PollerPeer::Reset) pair.b = -1;
            int tag = 0;
            ASSERT_TRUE(VPoller::Add(poller, watched, c.interest, &tag));
            // Room for more than the one event expected, so that a duplicate report would show in
            // the count.
            VPollEvent events[4];
            // Waits end as soon as the state shows; an idle read interest is asked without waiting.
            const int32_t n = VPoller::Wait(poller, events, 4, c.expected ? 5000 : 0);
            if (c.expected == 0) {
                EXPECT_EQ(n, 0);
            } else {
                ASSERT_EQ(n, 1);
                EXPECT_EQ(events[0].events, c.expected);
                // The event does not name its descriptor in either mode; the user pointer given to
                // Add is how a caller finds the source.
                EXPECT_EQ(events[0].descriptor, -1);
                EXPECT_EQ(events[0].user, &tag);
            }
            // Done while the socket is still open: epoll forgets a closed descriptor by itself,
            // and removing it afterwards would fail. The second call shows that an unregistered
            // descriptor is refused.
            EXPECT_TRUE(VPoller::Remove(poller, watched));
            EXPECT_FALSE(VPoller::Remove(poller, watched));
            pair.Close();
            VPoller::Destroy(poller);
        }
    }
}

TEST(Poller, LevelTriggeredAndModify) {
    for (const char* backend : kPollerBackends) {
        SCOPED_TRACE(backend);
        vtest::ScopedIoBackend scoped(backend);
        VPoller* poller = VPoller::Create();
        ASSERT_NE(poller, nullptr);
        vtest::SocketPair pair;
        ASSERT_TRUE(vtest::UnixPair(&pair));
        ASSERT_TRUE(vtest::SendByte(pair.b));
        int tag = 0, other = 0;
        ASSERT_TRUE(VPoller::Add(poller, pair.a, kVPollReadable, &tag));
        VPollEvent events[2];
        // The byte is never read, so each wait must report it again. An edge-triggered poller
        // would answer only the first turn.
        for (int turn = 0; turn < 3; ++turn) {
            ASSERT_EQ(VPoller::Wait(poller, events, 2, 0), 1) << "turn " << turn;
            EXPECT_EQ(events[0].events, kVPollReadable);
        }
        // Modify replaces both the interest and the user pointer. The unread byte is still there,
        // yet only writable may be reported now.
        ASSERT_TRUE(VPoller::Modify(poller, pair.a, kVPollWritable, &other));
        ASSERT_EQ(VPoller::Wait(poller, events, 2, 0), 1);
        EXPECT_EQ(events[0].events, kVPollWritable);
        EXPECT_EQ(events[0].user, &other);
        // Misuse has to fail instead of blocking or crashing: changing a descriptor that was never
        // added, adding -1, waiting with no room for events, and waiting on a null poller.
        EXPECT_FALSE(VPoller::Modify(poller, pair.b, kVPollWritable, &other));
        EXPECT_FALSE(VPoller::Add(poller, -1, kVPollReadable, &tag));
        EXPECT_EQ(VPoller::Wait(poller, events, 0, 0), -1);
        EXPECT_EQ(VPoller::Wait(nullptr, events, 2, 0), -1);
        pair.Close();
        VPoller::Destroy(poller);
    }
}

TEST(Poller, EmptyListWithoutLimitFailsAtOnce) {
    vtest::ScopedIoBackend scoped("select");
    VPoller* poller = VPoller::Create();
    ASSERT_NE(poller, nullptr);
    VPollEvent events[1];
    // With nothing to watch and no time limit, the wait could never end, so it fails with -1. A
    // limit of 0 is an ordinary timeout and returns 0.
    EXPECT_EQ(VPoller::Wait(poller, events, 1, -1), -1);
    EXPECT_EQ(VPoller::Wait(poller, events, 1, 0), 0);
    VPoller::Destroy(poller);
}

TEST(Poller, DescriptorZeroIsASocketLikeAnyOther) {
    // Keeps the standard input alive under another number so that it can be put back at the end.
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    // POSIX hands out the lowest free number, so with 0 closed the next socket pair should receive
    // it.
    close(0);
    vtest::SocketPair pair;
    const bool made = vtest::UnixPair(&pair);
    const bool gotZero = made && (pair.a == 0 || pair.b == 0);
    const int zeroEnd = pair.a == 0 ? pair.a : pair.b;
    const int peer = pair.a == 0 ? pair.b : pair.a;
    // Results are only collected while descriptor 0 is borrowed. An ASSERT here would leave the
    // function before the standard input is restored.
    bool seen[2] = {false, false};
    if (gotZero && vtest::SendByte(peer)) {
        for (int i = 0; i < 2; ++i) {
            vtest::ScopedIoBackend scoped(kPollerBackends[i]);
            VPoller* poller = VPoller::Create();
            int tag = 0;
            VPollEvent events[1];
            seen[i] = poller && VPoller::Add(poller, zeroEnd, kVPollReadable, &tag) &&
                      VPoller::Wait(poller, events, 1, 0) == 1 && events[0].user == &tag;
            VPoller::Destroy(poller);
        }
    }
    // The pair must be closed before dup2 puts the input back on 0; closing it afterwards would
    // close the restored input.
    pair.Close();
    dup2(savedInput, 0);
    close(savedInput);
    ASSERT_TRUE(gotZero);
    EXPECT_TRUE(seen[0]) << "select";
    EXPECT_TRUE(seen[1]) << "iocp";
}

TEST(Poller, BackendChoice) {
    struct Case {
        const char* value;
        bool listMode;
    };
    // Only the exact text "select" gives list mode. Every other value, including an empty or unset
    // one, leads to epoll.
    const Case cases[] = {
        {"select", true},
        {"SELECT", false},            // exact and case-sensitive
        {"selectselectsele", false},  // 16 characters: treated as unset
        {"iocp", false},
        {"", false},
        {nullptr, false},
        {"anything", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        vtest::ScopedIoBackend scoped(c.value);
        VPoller* poller = VPoller::Create();
        ASSERT_NE(poller, nullptr);
        EXPECT_EQ(poller->IsListMode(), c.listMode);
        VPoller::Destroy(poller);
    }
}

TEST(Poller, RefusedFirstDescriptorSwitchesToListMode) {
    vtest::ScopedIoBackend scoped(nullptr);
    VPoller* poller = VPoller::Create();
    ASSERT_NE(poller, nullptr);
    // The switch can only be seen if the poller starts in epoll mode.
    ASSERT_FALSE(poller->IsListMode());
    // epoll refuses regular files; poll(2) takes them and calls them ready.
    char path[] = "/tmp/velmor-poller-XXXXXX";
    // mkstemp writes the chosen name over the X characters, so path has to be a writable array and
    // not a pointer to a literal.
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The open descriptor keeps the file usable after its name is gone, and nothing is left behind
    // if a later check fails.
    unlink(path);
    int tag = 0;
    // Add must succeed even though epoll turns the file down: the poller, still without other
    // descriptors, changes mode and registers it there.
    EXPECT_TRUE(VPoller::Add(poller, file, kVPollReadable, &tag));
    EXPECT_TRUE(poller->IsListMode());
    VPollEvent events[1];
    EXPECT_EQ(VPoller::Wait(poller, events, 1, 0), 1);
    close(file);
    VPoller::Destroy(poller);
}

}  // namespace
