/*
 * Turns Set-Cookie values into stored records and picks the records that make up a Cookie header.
 * SetCookie settles name, value, expiry, domain, path and the secure rules in local variables and
 * touches the record array only after those checks, so a line they refuse leaves the jar as it
 * was. The records in use are packed at indexes 0 to count_ - 1, and an index holds only until the
 * next removal. BuildCookieHeader purges, filters, sorts indexes and joins the pairs. Both
 * lower-case the host first, because DomainMatches compares bytes exactly.
 */
#include "Net/Http/VCookieJar.h"

#include <algorithm>
#include <cstring>

namespace {

// Domain attributes refused because anyone can register names under them. Two-label entries only:
// 22 second-level registration suffixes under country-code domains, picked from the most used
// ones, and two shared-hosting domains whose subdomains belong to different owners. Longer public
// suffixes need the full list, which this client does not carry.
const char* const kCookiePublicSuffixes[] = {
    "co.uk", "org.uk", "ac.uk",  "gov.uk", "com.au", "net.au", "org.au",    "co.jp",
    "ne.jp", "or.jp",  "com.cn", "net.cn", "org.cn", "com.br", "co.nz",     "co.za",
    "co.in", "com.tw", "com.hk", "co.kr",  "com.mx", "com.sg", "github.io", "blogspot.com",
};

// Hosts treated as a secure origin even over plain HTTP. The match is exact and expects lower
// case, and the IPv6 loopback is listed with and without brackets because the host may arrive in
// either form.
const char* const kCookieSecureHosts[] = {"localhost", "127.0.0.1", "::1", "[::1]"};

// Digits of max-age beyond this value are read but no longer added, so the sum cannot overflow.
constexpr int64_t kCookieMaxAgeCap = 100000000000;

// Tab (0x09) is left out on purpose: it is accepted inside a name or value, while the other bytes
// below 0x20 and 0x7F cause a refusal.
bool CookieIsControl(unsigned char c) { return c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F; }

bool CookieIsSecureHost(const VString& lowerHost) {
    for (const char* h : kCookieSecureHosts) {
        if (lowerHost.Compare(h) == 0) return true;
    }
    return false;
}

// The request path: the target up to "?" or "#", "/" when that is empty.
VString CookieRequestPath(const char* target) {
    // strcspn stops at the first "?" or "#", so "/a/b?x=1" gives "/a/b", and "?x=1" has length 0
    // and gives "/".
    if (target == nullptr) return VString("/");
    const size_t n = std::strcspn(target, "?#");
    return n == 0 ? VString("/") : VString(target, int32_t(n));
}

// RFC 6265 path-match of a request path against a cookie path.
bool CookiePathMatches(const VString& requestPath, const VString& cookiePath) {
    // A plain prefix is not enough: the match must end at a path boundary. Cookie path "/foo"
    // covers "/foo" and "/foo/bar" but not "/foobar"; cookie path "/foo/" covers "/foo/bar"
    // because its own last byte is the boundary.
    const int32_t m = cookiePath.Length();
    if (m == 0 || requestPath.Length() < m ||
        std::memcmp(requestPath.Data(), cookiePath.Data(), size_t(m)) != 0) {
        return false;
    }
    return requestPath.Length() == m || cookiePath.CharAt(m - 1) == '/' || requestPath.CharAt(m) == '/';
}

bool CookieIsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..maxDigits digits at p (of n bytes) followed by the end or a non-digit.
bool CookieDigits(const char* p, size_t n, size_t minDigits, size_t maxDigits, size_t* used, int* value) {
    size_t i = 0;
    int v = 0;
    while (i < n && i < maxDigits && CookieIsDigit(p[i])) v = v * 10 + (p[i++] - '0');
    // A digit left over after maxDigits fails the read instead of cutting the number short. With a
    // maximum of 2, "2024" is refused, which keeps a year from being taken as a day. The outputs
    // are written only on success.
    if (i < minDigits || (i < n && CookieIsDigit(p[i]))) return false;
    *used = i;
    *value = v;
    return true;
}

bool CookieDateDelimiter(unsigned char c) {
    // The colon (0x3A) lies between the second and third range and is no delimiter, so "08:49:37"
    // stays one token for the time test.
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Days from 1970-01-01 to the given Gregorian date (negative before it).
int64_t CookieDaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so the leap day comes last and needs no special case. For
    // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CookieTrim(VString& s) {
    s.TrimLeft();
    s.TrimRight();
}

}  // namespace

VCookieJar::~VCookieJar() { delete[] records_; }

bool VCookieJar::HasPrefixIgnoreCase(const char* name, const char* prefix) {
    // Folds ASCII letters only. A name shorter than the prefix fails at its terminating zero, so
    // nothing is read past its end.
    if (name == nullptr || prefix == nullptr) return false;
    for (; *prefix != '\0'; ++name, ++prefix) {
        char a = *name;
        char b = *prefix;
        if (a >= 'A' && a <= 'Z') a = char(a + 32);
        if (b >= 'A' && b <= 'Z') b = char(b + 32);
        if (a == '\0' || a != b) return false;
    }
    return true;
}

// The first argument is the host, the second the domain it should fall under; swapping them
// changes the answer. Neither is case-folded here, so callers pass lower case.
bool VCookieJar::DomainMatches(const char* string, const char* domain) {
    if (string == nullptr || domain == nullptr) return false;
    const size_t n = std::strlen(string);
    const size_t m = std::strlen(domain);
    if (n == m && std::memcmp(string, domain, n) == 0) return true;
    if (m == 0 || m >= n || std::memcmp(string + n - m, domain, m) != 0 || string[n - m - 1] != '.')
        return false;
    if (std::strchr(string, ':') != nullptr) return false;
    size_t dots = 0;
    bool onlyDigitsAndDots = true;
    for (size_t i = 0; i < n; ++i) {
        if (string[i] == '.') ++dots;
        else if (!CookieIsDigit(string[i])) onlyDigitsAndDots = false;
    }
    return !(onlyDigitsAndDots && dots == 3);
}

// Splits the text into tokens and gives each to the first field still open, in the order time,
// day, month, year. In "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" fits nothing and is skipped, "06" is
// the day, "Nov" the month, and "1994" has too many digits for a day and becomes the year. Tokens
// after all four are filled are ignored.
bool VCookieJar::ParseCookieDate(const char* text, size_t length, int64_t* out) {
    if (text == nullptr || out == nullptr) return false;
    bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    size_t at = 0;
    while (at < length) {
        while (at < length && CookieDateDelimiter(static_cast<unsigned char>(text[at]))) ++at;
        const size_t start = at;
        while (at < length && !CookieDateDelimiter(static_cast<unsigned char>(text[at]))) ++at;
        const char* t = text + start;
        const size_t n = at - start;
        // Trailing delimiters leave an empty token at the end of the text.
        if (n == 0) continue;
        size_t used = 0;
        if (!haveTime) {
            int h = 0, mi = 0, s = 0;
            size_t a = 0, b = 0, c = 0;
            // Each part needs one or two digits and the first two must be followed by a colon.
            // Text after the seconds is accepted as long as it does not begin with a digit.
            if (CookieDigits(t, n, 1, 2, &a, &h) && a < n && t[a] == ':' &&
                CookieDigits(t + a + 1, n - a - 1, 1, 2, &b, &mi) && a + 1 + b < n && t[a + 1 + b] == ':' &&
                CookieDigits(t + a + b + 2, n - a - b - 2, 1, 2, &c, &s)) {
                haveTime = true;
                hour = h, minute = mi, second = s;
                continue;
            }
        }
        // The day is tried before the year, so in "06-Nov-94" the "06" becomes the day and "94" is
        // left for the year.
        if (!haveDay && CookieDigits(t, n, 1, 2, &used, &day)) {
            haveDay = true;
            continue;
        }
        if (!haveMonth && n >= 3) {
            char m3[3];
            for (int i = 0; i < 3; ++i) m3[i] = char(t[i] >= 'A' && t[i] <= 'Z' ? t[i] + 32 : t[i]);
            for (int i = 0; i < 12; ++i) {
                // Month names sit three letters apart, so month i starts at 3 * i. Only the first
                // three letters of the token count, which lets "November" match "nov".
                if (std::memcmp(m3, kMonths + 3 * i, 3) == 0) {
                    month = i + 1;
                    haveMonth = true;
                    break;
                }
            }
            if (haveMonth) continue;
        }
        if (!haveYear && CookieDigits(t, n, 2, 4, &used, &year)) haveYear = true;
    }
    if (!haveTime || !haveDay || !haveMonth || !haveYear) return false;
    // Two-digit years split at 70: "94" becomes 1994 and "37" becomes 2037. A value from 100 to
    // 1600 is kept here and refused by the range check below.
    if (year >= 70 && year <= 99) year += 1900;
    else if (year >= 0 && year <= 69) year += 2000;
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return false;
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year, 1900 is not, so 29 February 1900 is refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int monthDays = month == 2 && leap ? 29 : kMonthDays[month - 1];
    if (day > monthDays) return false;
    *out = CookieDaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

void VCookieJar::PurgeExpired(int64_t now) {
    // Runs from the end because RemoveAt moves later records down one place; going forward would
    // step over the record that moves into the gap.
    for (int32_t i = count_ - 1; i >= 0; --i) {
        if (records_[i].expiry != 0 && records_[i].expiry <= now) RemoveAt(i);
    }
}

// Name, domain and path together identify a cookie. hostOnly is not compared, so a host-only
// cookie and a domain cookie that agree in all three replace each other.
int32_t VCookieJar::Find(const VString& name, const VString& domain, const VString& path) const {
    for (int32_t i = 0; i < count_; ++i) {
        const VCookieRecord& r = records_[i];
        if (VString::Equals(r.name, name) && VString::Equals(r.domain, domain) &&
            VString::Equals(r.path, path)) {
            return i;
        }
    }
    return -1;
}

int32_t VCookieJar::NewSlot() {
    if (records_ == nullptr) {
        records_ = new VCookieRecord[kCapacity];
        if (records_ == nullptr) return -1;
    }
    int32_t index = count_;
    if (count_ < kCapacity) {
        ++count_;
    } else {
        // The array is full: scan for the smallest creation number, the record that has existed
        // longest. A replaced cookie keeps its number, so rewriting a cookie does not protect it
        // from being picked here.
        index = 0;
        for (int32_t i = 1; i < count_; ++i) {
            if (records_[i].creation < records_[index].creation) index = i;
        }
    }
    // A reused record still holds the old cookie; the reset clears it before the caller fills it.
    records_[index] = VCookieRecord();
    return index;
}

void VCookieJar::RemoveAt(int32_t index) {
    if (index < 0 || index >= count_) return;
    // Shifting keeps the rest packed and in order. The last record is then a leftover copy, and
    // resetting it drops its strings.
    for (int32_t i = index; i + 1 < count_; ++i) records_[i] = records_[i + 1];
    records_[count_ - 1] = VCookieRecord();
    --count_;
}

bool VCookieJar::SetCookie(const char* line, const char* host, const char* target, bool secure, int64_t now) {
    if (line == nullptr || host == nullptr || host[0] == '\0') return false;
    const size_t lineLength = std::strlen(line);
    const size_t pairEnd = std::strcspn(line, ";");
    // The search ends at the first semicolon, so an "=" in an attribute does not count. It finds
    // the first "=", so "a=b=c" gives the name "a" and the value "b=c".
    const char* eq = static_cast<const char*>(std::memchr(line, '=', pairEnd));
    if (eq == nullptr) return false;
    VString name(line, int32_t(eq - line));
    VString value(eq + 1, int32_t(line + pairEnd - eq - 1));
    CookieTrim(name);
    CookieTrim(value);
    if (name.IsEmpty()) return false;
    for (int32_t i = 0; i < name.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name.CharAt(i));
        if (CookieIsControl(c) || c == ';' || c == '=') return false;
    }
    for (int32_t i = 0; i < value.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value.CharAt(i));
        if (CookieIsControl(c) || c == ';') return false;
    }

    bool hasMaxAge = false, hasExpires = false, hasDomain = false, hasPath = false;
    bool secureAttr = false, httpOnly = false;
    int64_t maxAge = 0, expires = 0;
    VString domainAttr, pathAttr;
    size_t at = pairEnd;
    while (at < lineLength) {
        // at stands on a semicolon here, so start is at most lineLength and a trailing semicolon
        // gives an empty attribute that matches no name. When an attribute is repeated, the last
        // usable one wins.
        const size_t start = at + 1;
        at = start + std::strcspn(line + start, ";");
        const char* attrEq = static_cast<const char*>(std::memchr(line + start, '=', at - start));
        const size_t nameEnd = attrEq != nullptr ? size_t(attrEq - line) : at;
        VString attrName(line + start, int32_t(nameEnd - start));
        VString attrValue =
            attrEq != nullptr ? VString(attrEq + 1, int32_t(line + at - attrEq - 1)) : VString();
        CookieTrim(attrName);
        CookieTrim(attrValue);
        attrName.MakeLower();
        if (attrName.Compare("expires") == 0) {
            int64_t t = 0;
            if (ParseCookieDate(attrValue.Data(), size_t(attrValue.Length()), &t)) {
                hasExpires = true;
                expires = t;
            }
        } else if (attrName.Compare("max-age") == 0) {
            const char* v = attrValue.Data();
            const bool negative = v[0] == '-';
            if (negative) ++v;
            // Malformed max-age values are skipped, not fatal: "-", "abc" and "10s" leave an
            // earlier max-age or expires in force.
            if (!CookieIsDigit(v[0])) continue;
            int64_t n = 0;
            const char* p = v;
            for (; CookieIsDigit(*p); ++p) {
                // n is below 100000000000 before each step, so it ends below 1000000000000, far
                // inside int64_t. The loop still reads the remaining digits so the check for
                // trailing text works.
                if (n < kCookieMaxAgeCap) n = n * 10 + (*p - '0');
            }
            if (*p != '\0') continue;
            hasMaxAge = true;
            maxAge = negative ? -n : n;
        } else if (attrName.Compare("domain") == 0) {
            if (attrValue.IsEmpty()) continue;
            // Removes a single leading dot. With "..example.com" one dot remains, and the domain
            // check below refuses the cookie.
            domainAttr = attrValue.CharAt(0) == '.' ? attrValue.SubstrFrom(1) : attrValue;
            domainAttr.MakeLower();
            hasDomain = true;
        } else if (attrName.Compare("path") == 0) {
            if (attrValue.IsEmpty() || attrValue.CharAt(0) != '/') continue;
            pathAttr = attrValue;
            hasPath = true;
        } else if (attrName.Compare("secure") == 0) {
            secureAttr = true;
        } else if (attrName.Compare("httponly") == 0) {
            httpOnly = true;
        }
    }

    bool remove = false;
    int64_t expiry = 0;
    // Max-age takes precedence over expires, whatever their order in the line. Zero or negative
    // means delete. If neither is usable, expiry stays 0 and PurgeExpired leaves the record alone.
    // The sum is clamped to INT64_MAX instead of overflowing.
    if (hasMaxAge) {
        if (maxAge <= 0) remove = true;
        else expiry = now > 0 && maxAge > INT64_MAX - now ? INT64_MAX : now + maxAge;
    } else if (hasExpires) {
        if (expires <= now) remove = true;
        else expiry = expires;
    }

    VString lowerHost(host);
    lowerHost.MakeLower();
    VString domain;
    bool hostOnly = false;
    if (!hasDomain) {
        domain = lowerHost;
        hostOnly = true;
    } else {
        const int32_t n = domainAttr.Length();
        // A domain with no dot inside, such as "com", is refused, since it would spread the cookie
        // over a whole top-level domain. The entire cookie is dropped, not just the attribute.
        if (n == 0 || domainAttr.CharAt(0) == '.' || domainAttr.CharAt(n - 1) == '.' ||
            domainAttr.FindChar('.') < 0) {
            return false;
        }
        for (const char* suffix : kCookiePublicSuffixes) {
            if (domainAttr.Compare(suffix) == 0) return false;
        }
        // A host may name itself or a parent domain: "a.example.com" can set a cookie for
        // "example.com" but not for "b.example.com".
        if (!DomainMatches(lowerHost.Data(), domainAttr.Data())) return false;
        domain = domainAttr;
    }

    VString path;
    if (hasPath) {
        path = pathAttr;
    } else {
        const VString requestPath = CookieRequestPath(target);
        const int32_t lastSlash = requestPath.ReverseFindChar('/');
        // The default path is the directory of the request path without its last slash: "/a/b/c"
        // gives "/a/b". With "/a" the last slash is at 0, so the result is "/".
        path = requestPath.CharAt(0) == '/' && lastSlash > 0 ? requestPath.Left(lastSlash) : VString("/");
    }

    const bool secureOrigin = secure || CookieIsSecureHost(lowerHost);
    if (secureAttr && !secureOrigin) return false;
    if (HasPrefixIgnoreCase(name.Data(), "__Secure-") && !(secureAttr && secureOrigin)) return false;
    // The "__Host-" prefix ties a cookie to a single host: it needs the secure attribute, a secure
    // origin, no domain attribute and the path "/". The path compared is the final one, so a
    // defaulted "/" also passes.
    if (HasPrefixIgnoreCase(name.Data(), "__Host-") &&
        !(secureAttr && secureOrigin && !hasDomain && path.Compare("/") == 0)) {
        return false;
    }

    // An insecure origin may not shadow a live secure cookie of the same name. Domains are
    // compared both ways, so parent and child hosts both count. A secure cookie at "/login" blocks
    // a new one at "/login/en" but not one at "/". Expiry is tested here because the purge has not
    // run yet.
    if (!secureOrigin) {
        for (int32_t i = 0; i < count_; ++i) {
            const VCookieRecord& r = records_[i];
            if (!r.secure || !VString::Equals(r.name, name) || (r.expiry != 0 && r.expiry <= now)) continue;
            if (!DomainMatches(r.domain.Data(), domain.Data()) &&
                !DomainMatches(domain.Data(), r.domain.Data())) {
                continue;
            }
            if (CookiePathMatches(path, r.path)) return false;
        }
    }

    PurgeExpired(now);
    // Looked up after the purge, because removals shift the indexes. A delete request for a cookie
    // that is absent or has just been purged returns false.
    int32_t index = Find(name, domain, path);
    if (remove) {
        if (index < 0) return false;
        RemoveAt(index);
        return true;
    }
    uint64_t creation = 0;
    if (index >= 0) {
        // Keeping the old number preserves the cookie's place among cookies with equally long
        // paths in BuildCookieHeader.
        creation = records_[index].creation;
    } else {
        index = NewSlot();
        if (index < 0) return false;
        creation = ++creationCounter_;
    }
    VCookieRecord& r = records_[index];
    r.name = name;
    r.value = value;
    r.domain = domain;
    r.path = path;
    r.expiry = expiry;
    r.creation = creation;
    r.hostOnly = hostOnly;
    r.secure = secureAttr;
    r.httpOnly = httpOnly;
    return true;
}

VString VCookieJar::BuildCookieHeader(const char* host, const char* target, bool secure, int64_t now) {
    if (count_ == 0 || host == nullptr) return VString();
    PurgeExpired(now);
    VString lowerHost(host);
    lowerHost.MakeLower();
    const VString requestPath = CookieRequestPath(target);
    const bool secureRequest = secure || CookieIsSecureHost(lowerHost);
    // Holds indexes, so the sort moves integers and not records. The purge may have emptied the
    // jar, hence the minimum of one element.
    auto* list = static_cast<int32_t*>(VMalloc(sizeof(int32_t) * uint64_t(count_ > 0 ? count_ : 1)));
    if (list == nullptr) return VString();
    int32_t n = 0;
    for (int32_t i = 0; i < count_; ++i) {
        const VCookieRecord& r = records_[i];
        // A host-only cookie goes back only to the exact host that set it; the others also go to
        // subdomains.
        const bool domainOk = r.hostOnly ? VString::Equals(r.domain, lowerHost)
                                         : DomainMatches(lowerHost.Data(), r.domain.Data());
        if (domainOk && CookiePathMatches(requestPath, r.path) && (!r.secure || secureRequest)) list[n++] = i;
    }
    std::sort(list, list + n, [this](int32_t a, int32_t b) {
        const VCookieRecord& x = records_[a];
        const VCookieRecord& y = records_[b];
        // Longer paths come first, then older cookies. Stored creation numbers are distinct, so
        // the order is fully determined even though std::sort is not stable.
        if (x.path.Length() != y.path.Length()) return x.path.Length() > y.path.Length();
        return x.creation < y.creation;
    });
    VString header;
    for (int32_t k = 0; k < n; ++k) {
        const VCookieRecord& r = records_[list[k]];
        if (k > 0) header.AppendCStr("; ");
        header.Append(r.name);
        header.AppendChar('=');
        header.Append(r.value);
    }
    VFree(list);
    return header;
}
