// Resumption tickets: stored per host and port, taken once, expired at lifetime × 1000 ms, the
// oldest issue evicted at 33 keys, and freed slots left with a zero secret.
#include "Net/Tls/VTlsTicketCache.h"

#include "support/TestSupport.h"

#include <string>
#include <vector>

namespace {

// The ticket is filled with the low byte of the port, so 443 gives 0xBB bytes. The secret buffer
// is always 48 bytes and secretLength only says how many count, so it must not exceed 48.
bool TicketStore(VTlsTicketCache& cache, const char* host, uint16_t port, uint64_t now,
                 uint32_t lifetime = 60, uint32_t secretLength = 48, size_t ticketLength = 100) {
    std::vector<uint8_t> ticket(ticketLength, uint8_t(port));
    std::vector<uint8_t> secret(48, 0xc3);
    return cache.Store(host, port, ticket.data(), ticket.size(), secret.data(), secretLength, 0x1302,
                       lifetime, 7, now);
}

// Checks the whole secret array whatever secretLength says, so bytes left beyond a short secret
// are caught.
bool TicketSlotWiped(const VTlsTicket& t) {
    return vtest::AllZero(t.secret, sizeof t.secret) && t.key.IsEmpty() && t.ticket.IsEmpty() &&
           t.secretLength == 0;
}

TEST(TlsTicketCache, TakeIsOnceAndCopiesEverything) {
    VTlsTicketCache cache;
    std::vector<uint8_t> ticket = {1, 2, 3};
    std::vector<uint8_t> secret(32, 0x11);
    ASSERT_TRUE(cache.Store("Example.COM", 443, ticket.data(), ticket.size(), secret.data(), 32, 0x1301, 3600,
                            0xdeadbeef, 5000));
    // The key is the lowercased host, a colon and the port, which is why three spellings of the
    // host meet in one entry.
    EXPECT_EQ(cache.Find(VString("example.com:443")), 0);
    VTlsTicket out;
    ASSERT_TRUE(cache.Take("EXAMPLE.com", 443, 5001, &out));
    EXPECT_EQ(vtest::Str(out.key), "example.com:443");
    EXPECT_EQ(vtest::Str(out.ticket), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(out.secretLength, 32u);
    EXPECT_EQ(out.secret[31], 0x11);
    // A 32-byte secret leaves the next 16 bytes zero.
    EXPECT_TRUE(vtest::AllZero(out.secret + 32, 16));
    EXPECT_EQ(out.cipherSuite, 0x1301);
    EXPECT_EQ(out.lifetime, 3600u);
    EXPECT_EQ(out.ageAdd, 0xdeadbeefu);
    EXPECT_EQ(out.issued, 5000u);
    EXPECT_EQ(cache.Count(), 0);
    EXPECT_FALSE(cache.Take("example.com", 443, 5002, &out));
    // The port is part of the key, and taking needs a host and an output.
    ASSERT_TRUE(TicketStore(cache, "example.com", 443, 0));
    // Unlike an expired ticket, one that is not matched or cannot be handed out stays in the
    // cache, as the count below shows.
    EXPECT_FALSE(cache.Take("example.com", 8443, 1, &out));
    EXPECT_FALSE(cache.Take(nullptr, 443, 1, &out));
    EXPECT_FALSE(cache.Take("example.com", 443, 1, nullptr));
    EXPECT_EQ(cache.Count(), 1);
}

TEST(TlsTicketCache, ExpiryAndClockOrder) {
    const struct {
        uint64_t takeAt;
        bool usable;
    } cases[] = {
        {1000, true},
        {1000 + 59999, true},
        {1000 + 60000, false},  // exactly lifetime × 1000 ms later
        {999, false},           // a clock that went backwards
    };
    // Each case needs a fresh cache, since Take removes the ticket whether or not it is usable.
    for (const auto& c : cases) {
        VTlsTicketCache cache;
        ASSERT_TRUE(TicketStore(cache, "h", 1, 1000, 60));
        VTlsTicket out;
        EXPECT_EQ(cache.Take("h", 1, c.takeAt, &out), c.usable) << c.takeAt;
        EXPECT_EQ(cache.Count(), 0) << "an unusable ticket is dropped too";
        // Asks again at a time when the ticket would be valid, which proves it was dropped and not
        // merely refused.
        EXPECT_FALSE(cache.Take("h", 1, 1000, &out));
    }
}

TEST(TlsTicketCache, RefusesBadInputWithoutChange) {
    VTlsTicketCache cache;
    std::vector<uint8_t> b(4097, 1);
    // These two sit on the accepted limits: 4096 and 1 ticket bytes, 604800 and 1 seconds, 48 and
    // 32 secret bytes. The refusals below step just outside, or use a length between the two such
    // as 40.
    EXPECT_TRUE(TicketStore(cache, "ok", 1, 0, 604800, 48, 4096));
    EXPECT_TRUE(TicketStore(cache, "ok", 2, 0, 1, 32, 1));
    EXPECT_FALSE(TicketStore(cache, "x", 1, 0, 60, 48, 4097));
    EXPECT_FALSE(TicketStore(cache, "x", 1, 0, 60, 48, 0));
    EXPECT_FALSE(TicketStore(cache, "x", 1, 0, 60, 40));
    EXPECT_FALSE(TicketStore(cache, "x", 1, 0, 0));
    EXPECT_FALSE(TicketStore(cache, "x", 1, 0, 604801));
    EXPECT_FALSE(TicketStore(cache, "", 1, 0));
    // Calls Store directly because the helper cannot pass null buffers.
    EXPECT_FALSE(cache.Store(nullptr, 1, b.data(), 10, b.data(), 32, 0, 60, 0, 0));
    EXPECT_FALSE(cache.Store("x", 1, nullptr, 10, b.data(), 32, 0, 60, 0, 0));
    EXPECT_FALSE(cache.Store("x", 1, b.data(), 10, nullptr, 32, 0, 60, 0, 0));
    EXPECT_EQ(cache.Count(), 2);
    EXPECT_EQ(cache.Find(VString("x:1")), -1);
}

TEST(TlsTicketCache, OneTicketPerKeyAndLongHostsCut) {
    VTlsTicketCache cache;
    ASSERT_TRUE(TicketStore(cache, "a.example", 443, 10));
    ASSERT_TRUE(TicketStore(cache, "b.example", 443, 20));
    ASSERT_TRUE(TicketStore(cache, "A.Example", 443, 30));  // replaces in place
    EXPECT_EQ(cache.Count(), 2);
    EXPECT_EQ(cache.Find(VString("a.example:443")), 0);
    // The replacement keeps slot 0 but takes the new issue time, which eviction goes by.
    EXPECT_EQ(cache.SlotForTest(0).issued, 30u);
    const std::string longHost(300, 'Q');
    ASSERT_TRUE(TicketStore(cache, longHost.c_str(), 9, 40));
    // The host is cut to 255 characters before the port is added, so the port survives in the key.
    EXPECT_EQ(cache.Find(vtest::V(std::string(255, 'q') + ":9")), 2);
}

TEST(TlsTicketCache, ThirtyThirdKeyEvictsOldestIssue) {
    VTlsTicketCache cache;
    // Issue times out of insertion order: slot 5 holds the oldest.
    for (int i = 0; i < 32; ++i) {
        const std::string host = "h" + std::to_string(i);
        // Slot 5 is issued at 1 and the others at 100 to 131, so evicting by position would drop
        // the wrong key.
        ASSERT_TRUE(TicketStore(cache, host.c_str(), 443, i == 5 ? 1 : 100 + uint64_t(i)));
    }
    ASSERT_EQ(cache.Count(), 32);
    ASSERT_TRUE(TicketStore(cache, "new", 443, 500));
    EXPECT_EQ(cache.Count(), 32);
    EXPECT_EQ(cache.Find(VString("h5:443")), -1);
    EXPECT_EQ(cache.Find(VString("h6:443")), 5) << "later slots move up in order";
    EXPECT_EQ(cache.Find(VString("new:443")), 31);
}

TEST(TlsTicketCache, FreedSlotsHoldNoSecret) {
    VTlsTicketCache cache;
    // Ports 1 to 4 land in slots 0 to 3.
    for (uint16_t p = 1; p <= 4; ++p) ASSERT_TRUE(TicketStore(cache, "h", p, 0));
    VTlsTicket out;
    // Ports 3 and 4 move down to slots 1 and 2. Slot 3 still held port 4's secret until wiped.
    ASSERT_TRUE(cache.Take("h", 2, 1, &out));  // taken: shifts, last slot freed
    EXPECT_TRUE(TicketSlotWiped(cache.SlotForTest(3)));
    // The lifetime is 60 s, so 999999 ms is far past 60000. Ports 3 and 4 are left in slots 0 and
    // 1.
    EXPECT_FALSE(cache.Take("h", 1, 999999, &out));  // expired: dropped
    EXPECT_TRUE(TicketSlotWiped(cache.SlotForTest(2)));
    // Removes port 3, leaving port 4 alone in slot 0, where it is replaced below.
    cache.RemoveAt(0);
    cache.RemoveAt(5);  // outside: ignored
    EXPECT_EQ(cache.Count(), 1);
    EXPECT_TRUE(TicketSlotWiped(cache.SlotForTest(1)));
    // A 32-byte secret over a slot that held 48 leaves the tail zero.
    ASSERT_TRUE(TicketStore(cache, "h", 4, 0, 60, 32));
    EXPECT_TRUE(vtest::AllZero(cache.SlotForTest(0).secret + 32, 16));
    // Clear has to wipe the caller's copy in the same way as a freed slot.
    out.Clear();
    EXPECT_TRUE(TicketSlotWiped(out));
}

}  // namespace
