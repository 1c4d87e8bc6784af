// URL references: the examples of RFC 3986 sections 5.4 and 5.2.4 are the oracle, plus the
// splits where a scheme, an authority or a case could be misread.
#include "Net/Http/VUrl.h"

#include "support/TestSupport.h"

#include <string>

namespace {

struct UrlResolveCase {
    const char* reference;
    const char* target;
};

// RFC 3986 section 5.4, base "http://a/b/c/d;p?q": 5.4.1 normal and 5.4.2 abnormal examples, the
// strict parser's targets.
const UrlResolveCase kUrlRfcCases[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

TEST(Url, ResolvesEveryRfcExample) {
    for (const UrlResolveCase& c : kUrlRfcCases) {
        EXPECT_EQ(vtest::Str(VUrlResolveReference("http://a/b/c/d;p?q", c.reference)), c.target)
            << "reference \"" << c.reference << "\"";
    }
}

TEST(Url, ResolveEdges) {
    // An empty reference drops the base's fragment; a fragment-only one keeps the base's query.
    EXPECT_EQ(vtest::Str(VUrlResolveReference("http://a/b?q#f", "")), "http://a/b?q");
    EXPECT_EQ(vtest::Str(VUrlResolveReference("http://a/b?q#f", "#g")), "http://a/b?q#g");
    // A base with an authority and an empty path merges under "/"; one without any "/" drops it.
    EXPECT_EQ(vtest::Str(VUrlResolveReference("http://a", "g")), "http://a/g");
    EXPECT_EQ(vtest::Str(VUrlResolveReference("x:y", "g")), "x:g");
    // Case and percent-escapes pass through untouched, scheme included.
    EXPECT_EQ(vtest::Str(VUrlResolveReference("HTTP://A/B", "%2E%2e/C")), "HTTP://A/%2E%2e/C");
    EXPECT_EQ(vtest::Str(VUrlResolveReference("http://a/b", "HTTPS://X/./Y")), "HTTPS://X/Y");
    // Null arguments.
    EXPECT_EQ(vtest::Str(VUrlResolveReference("http://a/b", nullptr)), "http://a/b");
    EXPECT_EQ(vtest::Str(VUrlResolveReference(nullptr, "../g")), "../g");
    EXPECT_EQ(vtest::Str(VUrlResolveReference(nullptr, nullptr)), "");
}

// RFC 3986 section 5.2.4's two worked examples, and the short inputs at the ends of the loop.
TEST(Url, RemovesDotSegments) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/c/./../../g", "/a/g"},
        {"mid/content=5/../6", "mid/6"},
        {"", ""},
        {"/..", "/"},
        {"/.", "/"},
        {".", ""},
        {"..", ""},
        {"../../x", "x"},
        {"/a/..", "/"},
        {"a/..", "/"},
        {"/a/b/..", "/a/"},
        {"//x/../y", "//y"},
    };
    for (const auto& c : cases) EXPECT_EQ(vtest::Str(VUrlRemoveDotSegments(c.in)), c.out) << c.in;
    EXPECT_EQ(vtest::Str(VUrlRemoveDotSegments(nullptr)), "");
}

TEST(Url, SplitsAndRecomposes) {
    const struct {
        const char* text;
        const char* scheme;
        bool hasAuthority;
        const char* authority;
        const char* path;
        bool hasQuery;
        const char* query;
        bool hasFragment;
        const char* fragment;
    } cases[] = {
        {"HtTp://User@Host:80/P%2Fa?Q=1#F", "HtTp", true, "User@Host:80", "/P%2Fa", true, "Q=1", true, "F"},
        {"1abc:def", "", false, "", "1abc:def", false, "", false, ""},  // a digit first: no scheme
        {"a", "", false, "", "a", false, "", false, ""},                // one byte: all path
        {"a:", "a", false, "", "", false, "", false, ""},
        {"//host", "", true, "host", "", false, "", false, ""},
        {"//", "", true, "", "", false, "", false, ""},
        {"s://", "s", true, "", "", false, "", false, ""},
        {"?#", "", false, "", "", true, "", true, ""},
        {"a/b:c", "", false, "", "a/b:c", false, "", false, ""},  // "/" ends the scheme scan
        {"x+y.z-w:p", "x+y.z-w", false, "", "p", false, "", false, ""},
        {"p#f?q", "", false, "", "p", false, "", true, "f?q"},
    };
    for (const auto& c : cases) {
        VUrlParts p;
        ASSERT_TRUE(VUrlParse(c.text, &p));
        EXPECT_EQ(vtest::Str(p.scheme), c.scheme) << c.text;
        EXPECT_EQ(p.hasAuthority, c.hasAuthority) << c.text;
        EXPECT_EQ(vtest::Str(p.authority), c.authority) << c.text;
        EXPECT_EQ(vtest::Str(p.path), c.path) << c.text;
        EXPECT_EQ(p.hasQuery, c.hasQuery) << c.text;
        EXPECT_EQ(vtest::Str(p.query), c.query) << c.text;
        EXPECT_EQ(p.hasFragment, c.hasFragment) << c.text;
        EXPECT_EQ(vtest::Str(p.fragment), c.fragment) << c.text;
        EXPECT_EQ(vtest::Str(VUrlRecompose(p)), c.text);
    }
    VUrlParts p;
    EXPECT_FALSE(VUrlParse(nullptr, &p));
    EXPECT_FALSE(VUrlParse("x", nullptr));
}

}  // namespace
