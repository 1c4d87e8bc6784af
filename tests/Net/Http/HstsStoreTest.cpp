// The HSTS host table: case folding, subdomain matching on a label boundary, removal by max-age 0,
// IP literals kept out, eviction of the earliest expiry and the overflowing expiry.
#include "Net/Http/VHstsStore.h"

#include "support/TestSupport.h"

#include <cstdint>
#include <string>

namespace {

TEST(HstsStore, MatchesHostsAndSubdomains) {
    VHstsStore store;
    store.Store("Example.COM", 1000, false, 100);
    store.Store("sub.org", 1000, true, 100);
    const struct {
        const char* host;
        bool upgrade;
    } cases[] = {
        {"example.com", true}, {"EXAMPLE.com", true},     {"www.example.com", false},  // no subdomains
        {"sub.org", true},     {"a.b.sub.org", true},     {"x.SUB.ORG", true},
        {"notsub.org", false}, {".sub.org", false},       {"org", false},
        {"", false},           {"example.com:80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(store.Lookup(c.host, 500), c.upgrade) << c.host;
    EXPECT_FALSE(store.Lookup(nullptr, 500));
    // Expiry equal to now no longer counts; the entry stays until replaced.
    EXPECT_TRUE(store.Lookup("example.com", 1099));
    EXPECT_FALSE(store.Lookup("example.com", 1100));
    EXPECT_EQ(store.Count(), 2);
    // A refresh takes the new expiry and flag.
    store.Store("example.com", 10, true, 2000);
    EXPECT_EQ(store.Count(), 2);
    EXPECT_TRUE(store.Lookup("www.example.com", 2005));
}

TEST(HstsStore, RemovalAndRefusedHosts) {
    VHstsStore store;
    store.Store("a.test", 100, false, 0);
    store.Store("b.test", 100, false, 0);
    store.Store("c.test", 100, false, 0);
    store.Store("missing.test", 0, false, 0);  // nothing to remove
    EXPECT_EQ(store.Count(), 3);
    store.Store("A.TEST", 0, false, 0);
    EXPECT_EQ(store.Count(), 2);
    EXPECT_EQ(vtest::Str(store.Entry(0).host), "c.test") << "the last entry fills the gap";
    store.Store("b.test", -5, false, 0);
    EXPECT_EQ(store.Count(), 1);
    store.Remove(7);
    store.Remove(-1);
    EXPECT_EQ(store.Count(), 1);
    for (const char* host : {"host:443", "[::1]", "::1", "192.168.0.1", "010.0.0.1", "", "a]b"}) {
        store.Store(host, 100, true, 0);
        EXPECT_FALSE(store.Lookup(host, 1)) << host;
    }
    EXPECT_EQ(store.Count(), 1);
    // Not a dotted quad, so a name.
    store.Store("1.2.3", 100, false, 0);
    EXPECT_TRUE(store.Lookup("1.2.3", 1));
}

TEST(HstsStore, EvictsEarliestExpiryAndClampsOverflow) {
    VHstsStore store;
    for (int i = 0; i < 256; ++i) {
        const std::string host = "h" + std::to_string(i) + ".test";
        // h7 expires first, though it has not expired yet at now = 0.
        store.Store(host.c_str(), i == 7 ? 50 : 1000 + i, false, 0);
    }
    ASSERT_EQ(store.Count(), 256);
    store.Store("new.test", 10, false, 0);
    EXPECT_EQ(store.Count(), 256);
    EXPECT_FALSE(store.Lookup("h7.test", 1));
    EXPECT_TRUE(store.Lookup("new.test", 1));
    EXPECT_TRUE(store.Lookup("h8.test", 1));

    VHstsStore big;
    big.Store("far.test", INT64_MAX, false, UINT64_MAX - 5);
    ASSERT_EQ(big.Count(), 1);
    EXPECT_EQ(big.Entry(0).expiry, UINT64_MAX);
    EXPECT_TRUE(big.Lookup("far.test", UINT64_MAX - 1));
}

}  // namespace
