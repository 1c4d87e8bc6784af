// The cookie jar against RFC 6265: Set-Cookie lines to jar state, requests to Cookie headers, the
// date forms, domain and path matching, the name prefixes, overlay protection and the 400-record
// block. The RFC's own examples are the oracle.
#include "Net/Http/VCookieJar.h"

#include "support/TestSupport.h"

#include <cstring>
#include <string>

namespace {

// Drives the jar through SetCookie and BuildCookieHeader and reads its records back, while the
// date, domain and prefix helpers are called directly. CookieSet and CookieHeader fill in a usual
// host, plain HTTP and this fixed time, so a test spells out only the arguments it is about. Time
// moves only when a test passes a later value, such as kCookieNow + 10, which makes expiry exact
// and repeatable. Jars are local to a test, and to a table row where an earlier row could disturb
// the next.
constexpr int64_t kCookieNow = 1700000000;

// The secure argument describes the connection the line arrived on, not the cookie's own Secure
// attribute. The result is true when a cookie was stored or an existing one deleted, and false
// when the line was refused or there was nothing to delete.
bool CookieSet(VCookieJar& jar, const char* line, const char* host = "www.example.com",
               const char* target = "/", bool secure = false, int64_t now = kCookieNow) {
    return jar.SetCookie(line, host, target, secure, now);
}

// The jar is not const because building a header also drops expired records, so a call with a
// later time can change Count().
std::string CookieHeader(VCookieJar& jar, const char* host, const char* target, bool secure = false,
                         int64_t now = kCookieNow) {
    return vtest::Str(jar.BuildCookieHeader(host, target, secure, now));
}

TEST(CookieJar, SetCookieLineToRecord) {
    // The default values let a refusal row end after "stored". Among the accepted rows, Max-Age
    // beats Expires in either order, and an unusable attribute is ignored instead of undoing an
    // earlier good one: "Path=/p; Path=rel" keeps /p. Without a Path the default is the target up
    // to its last slash, query excluded, so "/a/b?x=/y" gives /a, and "/a" or a target without a
    // leading slash gives "/".
    const struct {
        const char* line;
        const char* host;
        const char* target;
        // Whether the line came over a secure connection. Names starting with __Secure- or
        // __Host-, in any case, need this as well as the Secure attribute.
        bool secure;
        bool stored;
        const char* name = "";
        const char* value = "";
        const char* domain = "";
        const char* path = "";
        // Seconds since 1970, or 0 for a cookie without a usable Expires or Max-Age. An enormous
        // Max-Age is capped at 999999999999 seconds before it is added to the current time.
        int64_t expiry = 0;
        // True when no Domain attribute was given, so the cookie belongs to that exact host and is
        // not shared with its subdomains.
        bool hostOnly = false;
    } cases[] = {
        {" SID = \"31d4\" ; Path=/; HttpOnly", "Www.Example.com", "/", false, true, "SID", "\"31d4\"",
         "www.example.com", "/", 0, true},
        {"a=b=c; Domain=.EXAMPLE.com", "www.example.com", "/", false, true, "a", "b=c", "example.com", "/", 0,
         false},
        {"a=1; Max-Age=60; Expires=Wed, 09 Jun 2021 10:18:14 GMT", "h.test", "/", false, true, "a", "1",
         "h.test", "/", kCookieNow + 60, true},
        {"a=1; Expires=Wed, 09 Jun 2031 10:18:14 GMT; Max-Age=60", "h.test", "/", false, true, "a", "1",
         "h.test", "/", kCookieNow + 60, true},
        {"a=1; Expires=Wed, 09 Jun 2031 10:18:14 GMT", "h.test", "/", false, true, "a", "1", "h.test", "/",
         1938766694, true},
        {"a=1; Expires=not a date", "h.test", "/", false, true, "a", "1", "h.test", "/", 0, true},
        {"a=1; Max-Age=1x; Max-Age=", "h.test", "/", false, true, "a", "1", "h.test", "/", 0, true},
        {"a=1; Max-Age=99999999999999999999", "h.test", "/", false, true, "a", "1", "h.test", "/",
         kCookieNow + 999999999999, true},
        {"a=1", "h.test", "/a/b?x=/y", false, true, "a", "1", "h.test", "/a", 0, true},
        {"a=1", "h.test", "/a", false, true, "a", "1", "h.test", "/", 0, true},
        {"a=1", "h.test", "a/b", false, true, "a", "1", "h.test", "/", 0, true},
        {"a=1; Path=x; Path=/p", "h.test", "/a/b", false, true, "a", "1", "h.test", "/p", 0, true},
        {"a=1; Path=/p; Path=rel", "h.test", "/a/b", false, true, "a", "1", "h.test", "/p", 0, true},
        {"a=1; Domain=shop.co.uk", "www.shop.co.uk", "/", false, true, "a", "1", "shop.co.uk", "/", 0, false},
        {"a=1; Secure", "localhost", "/", false, true, "a", "1", "localhost", "/", 0, true},
        {"a=1; Secure", "127.0.0.1", "/", false, true, "a", "1", "127.0.0.1", "/", 0, true},
        {"__Host-a=1; Secure; Path=/", "h.test", "/x/y", true, true, "__Host-a", "1", "h.test", "/", 0, true},
        {"__secure-a=1; Secure; Domain=h.test", "h.test", "/", true, true, "__secure-a", "1", "h.test", "/",
         0, false},
        // Refusals.
        {"novalue; a=b", "h.test", "/", false, false},
        {" =v", "h.test", "/", false, false},
        {"a\x01=v", "h.test", "/", false, false},
        {"a=v\x7f", "h.test", "/", false, false},
        {"a=1; Domain=.com", "x.com", "/", false, false},
        {"a=1; Domain=localhost", "localhost", "/", false, false},  // a single label, even equal to the host
        {"a=1; Domain=co.uk", "www.shop.co.uk", "/", false, false},
        {"a=1; Domain=github.io", "me.github.io", "/", false, false},
        {"a=1; Domain=example.com.", "www.example.com", "/", false, false},
        {"a=1; Domain=other.com", "www.example.com", "/", false, false},
        {"a=1; Domain=0.0.1", "10.0.0.1", "/", false, false},  // an IPv4 host matches only itself
        {"a=1; Secure", "h.test", "/", false, false},
        {"__Secure-a=1", "h.test", "/", true, false},
        {"__SECURE-a=1; Secure", "h.test", "/", false, false},
        {"__Host-a=1; Secure; Domain=h.test", "h.test", "/", true, false},
        {"__host-a=1; Secure; Path=/x", "h.test", "/", true, false},
        {"__Host-a=1; Path=/", "h.test", "/", true, false},
        {"a=1; Max-Age=0", "h.test", "/", false, false},  // deleting what is not there
        {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "h.test", "/", false, false},
        {nullptr, "h.test", "/", false, false},
        {"a=1", "", "/", false, false},
        {"a=1", nullptr, "/", false, false},
    };
    for (const auto& c : cases) {
        // A new jar for each row keeps the record at index 0 and guarantees that the Max-Age=0 row
        // finds nothing to delete.
        VCookieJar jar;
        // A std::string must not be built from a null pointer, and one row passes a null line.
        const std::string label = c.line != nullptr ? c.line : "(null)";
        ASSERT_EQ(jar.SetCookie(c.line, c.host, c.target, c.secure, kCookieNow), c.stored) << label;
        if (!c.stored) {
            // A refusal must leave no trace, so the return value alone is not enough.
            EXPECT_EQ(jar.Count(), 0) << label;
            continue;
        }
        ASSERT_EQ(jar.Count(), 1) << label;
        const VCookieRecord& r = jar.Record(0);
        EXPECT_EQ(vtest::Str(r.name), c.name) << label;
        EXPECT_EQ(vtest::Str(r.value), c.value) << label;
        EXPECT_EQ(vtest::Str(r.domain), c.domain) << label;
        EXPECT_EQ(vtest::Str(r.path), c.path) << label;
        EXPECT_EQ(r.expiry, c.expiry) << label;
        EXPECT_EQ(r.hostOnly, c.hostOnly) << label;
    }
}

TEST(CookieJar, ReplaceDeleteAndExpire) {
    VCookieJar jar;
    ASSERT_TRUE(CookieSet(jar, "a=1"));
    ASSERT_TRUE(CookieSet(jar, "b=2"));
    // Name, domain and path are the same as for the first cookie, so this overwrites record 0 and
    // the count stays at 2. The changed attribute shows that the flags are replaced along with the
    // value.
    ASSERT_TRUE(CookieSet(jar, "a=3; HttpOnly"));
    ASSERT_EQ(jar.Count(), 2);
    EXPECT_EQ(vtest::Str(jar.Record(0).value), "3");
    EXPECT_EQ(jar.Record(0).creation, 1u) << "a replacement keeps its creation stamp";
    EXPECT_TRUE(jar.Record(0).httpOnly);
    // A zero lifetime deletes the match and reports true. The same kind of request further down
    // finds nothing left and reports false.
    EXPECT_TRUE(CookieSet(jar, "a=x; Max-Age=0"));
    EXPECT_EQ(jar.Find(VString("a"), VString("www.example.com"), VString("/")), -1);
    EXPECT_FALSE(CookieSet(jar, "a=x; Max-Age=-1"));
    // A short-lived cookie is gone once its expiry is reached.
    ASSERT_TRUE(CookieSet(jar, "c=1; Max-Age=10"));
    // The cookie expires at kCookieNow + 10. One second earlier it is still sent; at the expiry
    // itself it is not.
    EXPECT_EQ(CookieHeader(jar, "www.example.com", "/", false, kCookieNow + 9), "b=2; c=1");
    EXPECT_EQ(CookieHeader(jar, "www.example.com", "/", false, kCookieNow + 10), "b=2");
    // Only b is left: a was deleted, and building the last header removed c from the jar instead
    // of merely skipping it.
    EXPECT_EQ(jar.Count(), 1);
}

TEST(CookieJar, RequestToCookieHeader) {
    VCookieJar jar;
    ASSERT_TRUE(CookieSet(jar, "host=1", "www.example.com", "/"));
    ASSERT_TRUE(CookieSet(jar, "dom=2; Domain=example.com", "www.example.com", "/"));
    // This path and the ones below share a prefix on purpose. /doc must match /doc/a but neither
    // /docs nor /docx, because a match has to end at a slash or at the end of the path.
    ASSERT_TRUE(CookieSet(jar, "doc=3; Path=/doc", "www.example.com", "/"));
    ASSERT_TRUE(CookieSet(jar, "docs=4; Path=/docs", "www.example.com", "/"));
    // The trailing slash matters: /docs/ matches /docs/x but not /docs itself.
    ASSERT_TRUE(CookieSet(jar, "slash=5; Path=/docs/", "www.example.com", "/"));
    // Sent as if over a secure connection, since a Secure cookie from plain HTTP would be refused
    // for this host.
    ASSERT_TRUE(CookieSet(jar, "sec=6; Secure", "www.example.com", "/", true));
    ASSERT_TRUE(CookieSet(jar, "late=7; Path=/docx", "www.example.com", "/"));
    // Longer cookie paths come first, and equal lengths follow creation order. For "/docs/x?q#f"
    // the lengths are 6, 5, 1 and 1, which gives slash, docs, host, dom. The query and fragment
    // take no part in matching, and an empty or null target acts as "/".
    const struct {
        const char* host;
        const char* target;
        bool secure;
        const char* header;
    } cases[] = {
        {"www.example.com", "/", false, "host=1; dom=2"},
        {"WWW.EXAMPLE.COM", "/", true, "host=1; dom=2; sec=6"},
        {"a.www.example.com", "/", false, "dom=2"},
        {"example.com", "/", false, "dom=2"},
        {"badexample.com", "/", false, ""},
        {"www.example.com", "/docs", false, "docs=4; host=1; dom=2"},
        {"www.example.com", "/docs/x?q#f", false, "slash=5; docs=4; host=1; dom=2"},
        {"www.example.com", "/doc/a", false, "doc=3; host=1; dom=2"},
        {"www.example.com", "/docx", false, "late=7; host=1; dom=2"},
        {"www.example.com", "", false, "host=1; dom=2"},
        {"www.example.com", nullptr, false, "host=1; dom=2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CookieHeader(jar, c.host, c.target, c.secure), c.header)
            << c.host << " " << (c.target != nullptr ? c.target : "(null)");
    }
    EXPECT_EQ(CookieHeader(jar, nullptr, "/"), "");
    VCookieJar empty;
    EXPECT_EQ(CookieHeader(empty, "www.example.com", "/"), "");

    // Equal path lengths go in creation order, also after a replacement keeps the old stamp.
    VCookieJar order;
    ASSERT_TRUE(CookieSet(order, "x=1; Path=/a"));
    ASSERT_TRUE(CookieSet(order, "y=2; Path=/b"));
    ASSERT_TRUE(CookieSet(order, "z=3; Path=/a/b"));
    ASSERT_TRUE(CookieSet(order, "w=4; Path=/a"));
    ASSERT_TRUE(CookieSet(order, "x=5; Path=/a"));
    // z leads with the longest path, and y is left out because /b does not match. x keeps stamp 1
    // against 4 for w, so it stays ahead; a fresh stamp on replacement would have put w first.
    EXPECT_EQ(CookieHeader(order, "www.example.com", "/a/b/c"), "z=3; x=5; w=4");
    // localhost counts as a secure origin when building the header too.
    VCookieJar local;
    // The connection is not secure here, yet the host localhost is enough for a Secure cookie to
    // be accepted.
    ASSERT_TRUE(CookieSet(local, "s=1; Secure", "localhost"));
    EXPECT_EQ(CookieHeader(local, "LOCALHOST", "/"), "s=1");
}

TEST(CookieJar, SecureCookiesAreNotOverlaidFromPlainHttp) {
    VCookieJar jar;
    ASSERT_TRUE(
        CookieSet(jar, "id=secret; Secure; Domain=example.com; Path=/app", "www.example.com", "/", true));
    // A line is refused when its name equals that of the protected cookie, its domain falls under
    // example.com and its path lies under /app. Each accepted row breaks one of these conditions.
    // The first has no Path, so it gets "/" from the default target.
    const struct {
        const char* line;
        const char* host;
        bool stored;
    } cases[] = {
        {"id=evil", "example.com", true},                                   // the path "/" is not under /app
        {"id=evil; Path=/app", "www.example.com", false},                   // same domain and path
        {"id=evil; Path=/app/x", "a.example.com", false},                   // a subdomain, a deeper path
        {"id=evil; Path=/apple", "www.example.com", true},                  // /apple does not path-match /app
        {"other=1; Path=/app", "www.example.com", true},                    // another name
        {"id=ok; Path=/app; Domain=example.org", "www.example.org", true},  // another domain
    };
    for (const auto& c : cases) {
        // Rebuilt for every row, because an accepted line adds a record that could affect the rows
        // after it.
        VCookieJar copy;
        ASSERT_TRUE(CookieSet(copy, "id=secret; Secure; Domain=example.com; Path=/app", "www.example.com",
                              "/", true));
        EXPECT_EQ(CookieSet(copy, c.line, c.host), c.stored) << c.line;
    }
    // From a secure origin the overlay is allowed.
    EXPECT_TRUE(CookieSet(jar, "id=new; Path=/app", "www.example.com", "/", true));
    // An expired secure record does not protect.
    VCookieJar old;
    ASSERT_TRUE(CookieSet(old, "id=s; Secure; Max-Age=5", "h.test", "/", true));
    // The time passed is exactly the expiry of the secure record, which already counts as expired.
    EXPECT_TRUE(CookieSet(old, "id=plain", "h.test", "/", false, kCookieNow + 5));
}

TEST(CookieJar, ParsesTheThreeDateForms) {
    const int64_t kInstant = 784111777;  // RFC 7231's example, 1994-11-06 08:49:37 UTC
    // The parts may come in varying order, the weekday may be missing, and a month is known by its
    // first letters in any case. Day numbers are checked against the month and leap year, so 29
    // Feb 1900 fails while 29 Feb 2020 passes. Years start at 1601.
    const struct {
        const char* text;
        // Success needs its own flag because 0 and negative numbers are real results: 1 Jan 1969
        // lies 365 days before the epoch.
        bool ok;
        int64_t time;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, kInstant},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, kInstant},
        {"Sun Nov  6 08:49:37 1994", true, kInstant},
        {"6 nOVEMBER 1994 8:49:37", true, kInstant},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Wed, 01 Jan 1969 00:00:00 GMT", true, -365 * 86400},
        {"Sat, 29 Feb 2020 12:00:00 GMT", true, 1582977600},
        {"Mon, 01 Jan 2001 00:00:00 GMT", true, 978307200},
        {"Tue, 01 Jan 69 00:00:00 GMT", true, 3124224000},  // two-digit 69 is 2069
        {"Tue, 31 Dec 9999 23:59:59 GMT", true, 253402300799},
        {"Fri, 01 Jan 1601 00:00:00 GMT", true, -11644473600},
        {"Mon, 30 Feb 2004 00:00:00 GMT", false, 0},
        {"Mon, 29 Feb 1900 00:00:00 GMT", false, 0},
        {"Mon, 01 Jan 1600 00:00:00 GMT", false, 0},
        {"Mon, 31 Apr 2020 00:00:00 GMT", false, 0},
        {"Mon, 01 Jan 2020 24:00:00 GMT", false, 0},
        {"Mon, 01 Jan 2020 23:60:00 GMT", false, 0},
        {"Mon, 00 Jan 2020 00:00:00 GMT", false, 0},
        {"Mon, 01 Jan 2020 GMT", false, 0},
        {"Mon, 01 2020 00:00:00 GMT", false, 0},
        {"Mon, 123 Jan 2020 00:00:00", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        int64_t t = 0;
        ASSERT_EQ(VCookieJar::ParseCookieDate(c.text, std::strlen(c.text), &t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.time) << c.text;
        }
    }
    int64_t t = 0;
    // The length bounds the text: the year past it is not seen.
    const char* cut = "06 Nov 08:49:37 1994";
    // The first 16 characters are "06 Nov 08:49:37 ", so the year starts just beyond the limit and
    // the date is incomplete.
    EXPECT_FALSE(VCookieJar::ParseCookieDate(cut, 16, &t));
    EXPECT_FALSE(VCookieJar::ParseCookieDate(nullptr, 0, &t));
}

TEST(CookieJar, DomainMatchingAndPrefixes) {
    const struct {
        const char* string;
        const char* domain;
        bool match;
    } cases[] = {
        {"www.example.com", "example.com", true},
        {"example.com", "example.com", true},
        {"wwwexample.com", "example.com", false},
        {"example.com", "www.example.com", false},
        {"1.2.3.4", "1.2.3.4", true},
        {"1.2.3.4", "2.3.4", false},
        {"1.2.3", "2.3", true},
        {"::1.2.3.4", "2.3.4", false},
        {"a.b", "", false},
        {"x.1.2.3.4", "1.2.3.4", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VCookieJar::DomainMatches(c.string, c.domain), c.match) << c.string << " ~ " << c.domain;
    }
    EXPECT_TRUE(VCookieJar::HasPrefixIgnoreCase("__HOST-x", "__Host-"));
    // The text is shorter than the prefix, so agreeing up to its end is not a match.
    EXPECT_FALSE(VCookieJar::HasPrefixIgnoreCase("__Hos", "__Host-"));
}

TEST(CookieJar, FourHundredFirstCookieReplacesOldest) {
    VCookieJar jar;
    // Fills the jar to its limit; c0 to c399 receive the stamps 1 to 400 in order.
    for (int i = 0; i < 400; ++i) {
        const std::string line = "c" + std::to_string(i) + "=v";
        ASSERT_TRUE(CookieSet(jar, line.c_str()));
    }
    ASSERT_TRUE(CookieSet(jar, "c0=again"));  // a replacement keeps the oldest stamp
    ASSERT_TRUE(CookieSet(jar, "new=1"));
    EXPECT_EQ(jar.Count(), 400);
    // Rewriting c0 did not make it younger, so it is still the oldest and gives way to the new
    // cookie.
    EXPECT_EQ(jar.Find(VString("c0"), VString("www.example.com"), VString("/")), -1);
    EXPECT_EQ(jar.Find(VString("new"), VString("www.example.com"), VString("/")), 0) << "reused in place";
    // The number is 401 and not 402 because replacing c0 used up no stamp.
    EXPECT_EQ(jar.Record(0).creation, 401u);
    ASSERT_TRUE(CookieSet(jar, "newer=1"));
    // With c0 gone, c1 holds the lowest stamp, 2. It is evicted next and its slot, index 1, is
    // reused.
    EXPECT_EQ(jar.Find(VString("c1"), VString("www.example.com"), VString("/")), -1);
    EXPECT_EQ(jar.Find(VString("newer"), VString("www.example.com"), VString("/")), 1);
}

}  // namespace
