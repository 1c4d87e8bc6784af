// Alt-Svc values: one alternative's syntax as a table, then the header's clear rule, per-origin
// replacement, the 16-per-header and 128-entry limits and lookups that fall back to any protocol.
#include "Net/Http/VAltSvcCache.h"

#include "support/TestSupport.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Runs the cache at three depths: ParseAlternative on one piece of text, ParseHeader filling a
// caller's array, and StoreHeader followed by Lookup on a live cache. The tests pass the current
// time as a plain number, so expiry is checked at exact instants without a clock. AltSvcLookupText
// flattens a lookup into "id host:port", or "-" when nothing is found, so one string comparison
// covers the result and its three outputs.
std::string AltSvcLookupText(const VAltSvcCache& cache, const char* host, uint16_t port, const char* wanted,
                             uint64_t now) {
    VString id;
    VString to;
    uint16_t toPort = 0;
    if (!cache.Lookup(host, port, wanted, &id, &to, &toPort, now)) return "-";
    return vtest::Str(id) + " " + vtest::Str(to) + ":" + std::to_string(toPort);
}

TEST(AltSvcCache, ParsesOneAlternative) {
    // A row gives the text, whether it parses, and the expected fields; the fields of a refused
    // row are only fillers. The rows fix the limits: 86400 applies when "ma" is absent, ports run
    // from 1 to 65535, and "ma" may reach 4294967295 but not one more. Unknown parameters are
    // skipped, while a malformed "ma" refuses the whole alternative.
    const struct {
        const char* text;
        bool ok;
        const char* id;
        const char* host;
        uint16_t port;
        uint32_t maxAge;
        bool persist;
    } cases[] = {
        {"h2=\":443\"", true, "h2", "", 443, 86400, false},
        {" \th3 = \t\"Alt.Example:8443\"; ma=60; persist=1 ", true, "h3", "Alt.Example", 8443, 60, true},
        {"h2=\"[::1]:1\";MA=60", true, "h2", "[::1]", 1, 60, false},
        {"h2=\"x:65535\"; ma=\"4294967295\"; persist=0; foo=\"a;b\"; bar", true, "h2", "x", 65535,
         4294967295u, false},
        {"h2=\"x:1\";persist=\"1\"", true, "h2", "x", 1, 86400, true},
        {"h2=\"x:1\";persist=11", true, "h2", "x", 1, 86400, false},
        {"h2\t=\"x:1\"", true, "h2\t", "x", 1, 86400, false},  // a tab before "=" stays in the id
        {"h2=\"x:0\"", false, "", "", 0, 0, false},
        {"h2=\"x:65536\"", false, "", "", 0, 0, false},
        {"h2=\"x:4a\"", false, "", "", 0, 0, false},
        {"h2=\"x:\"", false, "", "", 0, 0, false},
        {"h2=\"x\"", false, "", "", 0, 0, false},
        {"h2=x:1", false, "", "", 0, 0, false},
        {"h2=\"x:1", false, "", "", 0, 0, false},
        {"=\"x:1\"", false, "", "", 0, 0, false},
        {"h2", false, "", "", 0, 0, false},
        {"  \t ", false, "", "", 0, 0, false},
        {"h2=\"x:1\"; ma=4294967296", false, "", "", 0, 0, false},
        {"h2=\"x:1\"; ma=", false, "", "", 0, 0, false},
        {"h2=\"x:1\"; ma", false, "", "", 0, 0, false},
        {"h2=\"x:1\"; ma=-1", false, "", "", 0, 0, false},
        {"h2=\"x:1\"; ma=\"60", false, "", "", 0, 0, false},
    };
    for (const auto& c : cases) {
        VAltSvcAlternative a;
        const bool ok = VAltSvcCache::ParseAlternative(c.text, std::strlen(c.text), &a);
        ASSERT_EQ(ok, c.ok) << c.text;
        // After a refusal the output has no promised content, so its fields are not compared.
        if (!ok) continue;
        EXPECT_EQ(vtest::Str(a.protocolId), c.id) << c.text;
        EXPECT_EQ(vtest::Str(a.host), c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.maxAge, c.maxAge) << c.text;
        EXPECT_EQ(a.persist, c.persist) << c.text;
    }
}

TEST(AltSvcCache, HeaderClearAndCapacity) {
    VAltSvcAlternative alts[16];
    // Starts as true so that the first check proves ParseHeader resets the flag rather than
    // leaving it alone.
    bool clear = true;
    // Two of the four pieces survive: "bad" has no "=" and "c:0" has port zero. The valid ones are
    // packed together, which puts h3 at index 1.
    EXPECT_EQ(VAltSvcCache::ParseHeader("h2=\":1\", bad, h3=\"a,b:2\", h2=\"c:0\"", alts, 16, &clear), 2);
    EXPECT_FALSE(clear);
    EXPECT_EQ(vtest::Str(alts[1].host), "a,b") << "a comma inside quotation marks does not split";
    for (const char* v : {"clear", " \tCLEAR\t ", "Clear"}) {
        EXPECT_EQ(VAltSvcCache::ParseHeader(v, alts, 16, &clear), 0) << v;
        EXPECT_TRUE(clear) << v;
    }
    // "clear" counts only when it is the entire value. In a list it is just another malformed
    // alternative and is dropped, leaving h2.
    EXPECT_EQ(VAltSvcCache::ParseHeader("clear, h2=\":1\"", alts, 16, &clear), 1);
    EXPECT_FALSE(clear);
    // Here zero alternatives come with clear false, so the count alone cannot tell a useless
    // header from a request to forget the origin.
    EXPECT_EQ(VAltSvcCache::ParseHeader("clear x", alts, 16, &clear), 0);
    EXPECT_FALSE(clear);
    EXPECT_EQ(VAltSvcCache::ParseHeader("   ", alts, 16, &clear), 0);
    EXPECT_EQ(VAltSvcCache::ParseHeader(nullptr, alts, 16, &clear), 0);
    // The capacity bounds what is written: with room for none the result is 0, and with room for
    // one the first alternative wins.
    EXPECT_EQ(VAltSvcCache::ParseHeader("h2=\":1\"", alts, 0, &clear), 0);
    EXPECT_EQ(VAltSvcCache::ParseHeader("h2=\":1\", h3=\":2\"", alts, 1, &clear), 1);
    EXPECT_EQ(vtest::Str(alts[0].protocolId), "h2");

    // 20 valid alternatives store the first 16.
    std::string value;
    // Each port equals the alternative's position, so the port of a stored entry shows which one
    // it was.
    for (int i = 1; i <= 20; ++i)
        value += (i > 1 ? ", " : "") + std::string("h2=\"a:") + std::to_string(i) + "\"";
    VAltSvcCache cache;
    cache.StoreHeader("o", 443, value.c_str(), 0);
    ASSERT_EQ(cache.Count(), 16);
    EXPECT_EQ(cache.Entry(15).port, 16);
}

TEST(AltSvcCache, StoresReplacesAndLooksUp) {
    VAltSvcCache cache;
    // With a start time of 1000 these expire at 1100 and 1200. The mixed case in both host names
    // checks that they are stored in lower case.
    cache.StoreHeader("Origin.Test", 443, "h3=\":8443\"; ma=100, h2=\"ALT.test:9443\"; ma=200", 1000);
    cache.StoreHeader("other.test", 443, "h3=\":1\"", 1000);
    ASSERT_EQ(cache.Count(), 3);
    EXPECT_EQ(vtest::Str(cache.Entry(0).origin), "origin.test:443");
    EXPECT_EQ(vtest::Str(cache.Entry(0).host), "origin.test") << "an empty host means the origin's";
    EXPECT_EQ(AltSvcLookupText(cache, "ORIGIN.test", 443, "h2", 1000), "h2 alt.test:9443");
    // A null protocol accepts any, and an unknown one such as h9 falls back the same way; both get
    // h3, the first entry stored for the origin.
    EXPECT_EQ(AltSvcLookupText(cache, "origin.test", 443, nullptr, 1000), "h3 origin.test:8443");
    EXPECT_EQ(AltSvcLookupText(cache, "origin.test", 443, "h9", 1000), "h3 origin.test:8443");
    // The port is part of the origin, so port 80 does not see what port 443 advertised.
    EXPECT_EQ(AltSvcLookupText(cache, "origin.test", 80, "h2", 1000), "-");
    // Expired at now = expiry; h2 lasts longer, then nothing; the slots stay.
    EXPECT_EQ(AltSvcLookupText(cache, "origin.test", 443, "h3", 1100), "h2 alt.test:9443");
    EXPECT_EQ(AltSvcLookupText(cache, "origin.test", 443, "h2", 1200), "-");
    EXPECT_EQ(cache.Count(), 3);
    uint16_t port = 0;
    // Output pointers may be null when the caller does not need them. Only h3 is stored for this
    // origin, so the port comes from the fallback.
    EXPECT_TRUE(cache.Lookup("other.test", 443, "h2", nullptr, nullptr, &port, 1000));
    EXPECT_EQ(port, 1);
    EXPECT_FALSE(cache.Lookup("", 443, "h2", nullptr, nullptr, &port, 1000));

    // A header without a valid alternative changes nothing; a new one replaces every protocol.
    cache.StoreHeader("origin.test", 443, "h2=\"x:0\", junk", 1000);
    EXPECT_EQ(cache.Count(), 3);
    cache.StoreHeader("origin.test", 443, "h2=\"new:1\"", 1000);
    // Both old entries of origin.test go and one arrives: 3 - 2 + 1 = 2.
    EXPECT_EQ(cache.Count(), 2);
    EXPECT_EQ(AltSvcLookupText(cache, "origin.test", 443, "h3", 1000), "h2 new:1");
    cache.StoreHeader("origin.test", 443, "  clear ", 1000);
    EXPECT_EQ(AltSvcLookupText(cache, "origin.test", 443, "h2", 1000), "-");
    // Clearing touches one origin only, so the entry of other.test remains and is found at index
    // 0.
    EXPECT_EQ(cache.Count(), 1);
    EXPECT_EQ(vtest::Str(cache.Entry(0).origin), "other.test:443");
}

TEST(AltSvcCache, EvictsEarliestExpiryAndClampsOverflow) {
    VAltSvcCache cache;
    for (int i = 0; i < 128; ++i) {
        const std::string origin = "o" + std::to_string(i);
        // Entry 40 expires at 5 and the others between 1000 and 1127, which makes o40 the only
        // candidate for eviction, although it is neither first nor last.
        const std::string value = "h2=\":1\"; ma=" + std::to_string(i == 40 ? 5 : 1000 + i);
        cache.StoreHeader(origin.c_str(), 443, value.c_str(), 0);
    }
    ASSERT_EQ(cache.Count(), 128);
    // The newcomer expires at 1, sooner than o40, and is still kept: the victim is chosen among
    // the entries already stored.
    cache.StoreHeader("new", 443, "h2=\":2\"; ma=1", 0);
    EXPECT_EQ(cache.Count(), 128);
    EXPECT_EQ(AltSvcLookupText(cache, "o40", 443, "h2", 0), "-");
    EXPECT_EQ(AltSvcLookupText(cache, "new", 443, "h2", 0), "h2 new:2");

    VAltSvcCache far;
    // Plain addition would wrap round to 4294967284, far in the past, and the entry would look
    // expired at once. The expiry must stop at the largest value instead.
    far.StoreHeader("o", 1, "h2=\":1\"; ma=4294967295", UINT64_MAX - 10);
    ASSERT_EQ(far.Count(), 1);
    EXPECT_EQ(far.Entry(0).expiry, UINT64_MAX);
}

}  // namespace
