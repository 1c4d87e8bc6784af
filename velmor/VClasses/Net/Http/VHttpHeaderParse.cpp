// Parsing of a response head's header lines into the fields a VHttpResponse keeps.
#include "Net/Http/VHttpClient.h"

#include "Net/Http/VHttpText.h"

namespace {

// Walks the lines of a response head once and copies the known headers into a VHttpResponse.
// ParseResponseHeaders splits each line at its first colon and passes the value to the branch for
// that name; Content-Length and Strict-Transport-Security have strict parsers of their own. Most
// text values are cut to the limits below, so one header cannot make the response grow without
// bound. Only a bad Content-Length is reported as an error; other malformed input is skipped or
// leaves its field at a neutral value.
constexpr int32_t kHeaderParseMaxContentType = 127;
constexpr int32_t kHeaderParseMaxEtag = 127;
constexpr int32_t kHeaderParseMaxEncoding = 31;
constexpr int32_t kHeaderParseMaxServer = 63;
constexpr int32_t kHeaderParseMaxLastModified = 63;
constexpr int32_t kHeaderParseMaxRange = 127;
constexpr int32_t kHeaderParseMaxSetCookie = 511;

bool HeaderParseIsBlank(char c) { return c == ' ' || c == '\t'; }

VString HeaderParseCut(const char* value, int32_t length, int32_t limit) {
    return VString(value, length > limit ? limit : length);
}

// One or more digits followed only by blanks; -1 for anything else or an overflow.
int64_t HeaderParseContentLength(const char* value, int32_t length) {
    int32_t i = 0;
    int64_t number = 0;
    while (i < length && value[i] >= '0' && value[i] <= '9') {
        const int digit = value[i] - '0';
        // Tested before the multiplication, which could overflow. With number at
        // 922337203685477580 a digit 7 still fits and gives INT64_MAX, while a digit 8 is refused.
        if (number > (INT64_MAX - digit) / 10) return -1;
        number = number * 10 + digit;
        ++i;
    }
    // Without a leading digit the value is invalid, which covers an empty value and a sign, as in
    // "-5".
    if (i == 0) return -1;
    while (i < length && HeaderParseIsBlank(value[i])) ++i;
    return i == length ? number : -1;
}

bool HeaderParseNameIs(const char* name, int32_t length, const char* expected) {
    return VHttpCodingIs(name, length, expected);
}

// Strict-Transport-Security: ';'-separated directives; a valid max-age is required, and a second
// max-age or a malformed directive invalidates the whole header.
void HeaderParseHsts(const char* value, int32_t length, VHttpResponse* response) {
    // -1 stands for no max-age seen yet, which lets 0 be a valid value and a second max-age be
    // noticed.
    int64_t maxAge = -1;
    bool include = false;
    bool invalid = false;
    int32_t start = 0;
    // The test is <= so that the text after a final ';' gets its pass too; an empty directive
    // matches no name and is ignored. "max-age=600; includeSubDomains" takes two passes and gives
    // 600 and 1.
    while (start <= length && !invalid) {
        int32_t end = start;
        while (end < length && value[end] != ';') ++end;
        int32_t a = start;
        int32_t b = end;
        while (a < b && HeaderParseIsBlank(value[a])) ++a;
        while (b > a && HeaderParseIsBlank(value[b - 1])) --b;
        // Without '=' eq ends at b, so the name is the whole directive and hasValue is false.
        int32_t eq = a;
        while (eq < b && value[eq] != '=') ++eq;
        int32_t nameEnd = eq;
        while (nameEnd > a && HeaderParseIsBlank(value[nameEnd - 1])) --nameEnd;
        const bool hasValue = eq < b;
        if (HeaderParseNameIs(value + a, nameEnd - a, "max-age")) {
            if (maxAge >= 0 || !hasValue) {
                invalid = true;
                break;
            }
            int32_t v = eq + 1;
            int32_t w = b;
            while (v < w && HeaderParseIsBlank(value[v])) ++v;
            // The value may be quoted. At least two characters are required, so that a lone quote
            // is not taken for both the opening and the closing one.
            if (w - v >= 2 && value[v] == '"' && value[w - 1] == '"') {
                ++v;
                --w;
            }
            if (v == w) {
                invalid = true;
                break;
            }
            int64_t number = 0;
            for (int32_t i = v; i < w; ++i) {
                // This break leaves only the digit loop; invalid then ends the outer loop, and the
                // partial number stored in maxAge is discarded below.
                if (value[i] < '0' || value[i] > '9') {
                    invalid = true;
                    break;
                }
                const int digit = value[i] - '0';
                // A number too large is held at INT64_MAX and not refused as in Content-Length,
                // since it still means a very long time.
                number = number > (INT64_MAX - digit) / 10 ? INT64_MAX : number * 10 + digit;
            }
            maxAge = number;
        } else if (HeaderParseNameIs(value + a, nameEnd - a, "includesubdomains")) {
            if (hasValue) invalid = true;
            else include = true;
        }
        start = end + 1;
    }
    if (invalid || maxAge < 0) {
        response->hstsMaxAge = -1;
        response->hstsIncludeSubdomains = 0;
        return;
    }
    response->hstsMaxAge = maxAge;
    response->hstsIncludeSubdomains = include ? 1 : 0;
}

}  // namespace

// Fields whose header is absent are left untouched, so response should come in reset. When error
// is set, contentLength is -1 and the other headers have still been read.
void VHttpClient::ParseResponseHeaders(const char* text, int32_t length, VHttpResponse* response,
                                       bool* error) {
    if (error) *error = false;
    if (!text || !response) return;
    bool lengthSeen = false;
    bool lengthBad = false;
    int32_t lineStart = 0;
    while (lineStart < length) {
        int32_t lineEnd = lineStart;
        // Only CR followed by LF ends a line; a lone CR or LF stays part of the value.
        while (lineEnd < length &&
               !(text[lineEnd] == '\r' && lineEnd + 1 < length && text[lineEnd + 1] == '\n'))
            ++lineEnd;
        const char* line = text + lineStart;
        const int32_t lineLength = lineEnd - lineStart;
        int32_t colon = 0;
        while (colon < lineLength && line[colon] != ':') ++colon;
        // A line without a colon, such as an empty one, is passed over.
        if (colon < lineLength) {
            int32_t v = colon + 1;
            while (v < lineLength && HeaderParseIsBlank(line[v])) ++v;
            const char* value = line + v;
            const int32_t valueLength = lineLength - v;
            // The length takes in the colon, which is why the names compared below are written
            // with one.
            const int32_t nameLength = colon + 1;
            if (HeaderParseNameIs(line, nameLength, "content-length:")) {
                // Once one Content-Length is bad, a later good one cannot repair it.
                if (!lengthBad) {
                    const int64_t number = HeaderParseContentLength(value, valueLength);
                    // Repeats are accepted only when they agree: 5 and 5 give 5, while 5 and 6
                    // give -1 and an error, because the end of the body would be in doubt.
                    if (number < 0 || (lengthSeen && number != response->contentLength)) {
                        lengthBad = true;
                        response->contentLength = -1;
                    } else {
                        response->contentLength = number;
                        lengthSeen = true;
                    }
                }
            } else if (HeaderParseNameIs(line, nameLength, "connection:")) {
                if (valueLength >= 5 && VHttpHeaderNameIs(value, valueLength, "close"))
                    response->connectionClose = 1;
                else if (VHttpHasToken(value, valueLength, "keep-alive")) response->connectionKeepAlive = 1;
            } else if (HeaderParseNameIs(line, nameLength, "transfer-encoding:")) {
                // The coding may follow others in the list: in "gzip, chunked" it is found at i =
                // 6.
                for (int32_t i = 0; i + 7 <= valueLength; ++i) {
                    if (VHttpCodingIs(value + i, 7, "chunked")) {
                        response->chunked = 1;
                        break;
                    }
                }
            } else if (HeaderParseNameIs(line, nameLength, "strict-transport-security:")) {
                HeaderParseHsts(value, valueLength, response);
            } else if (HeaderParseNameIs(line, nameLength, "content-type:")) {
                response->contentType = HeaderParseCut(value, valueLength, kHeaderParseMaxContentType);
            } else if (HeaderParseNameIs(line, nameLength, "location:")) {
                // A Location longer than a redirect can carry whole is not kept at all: following a
                // cut URL would go somewhere the server never named.
                response->location = valueLength <= kMaxLocation ? VString(value, valueLength) : VString();
            } else if (HeaderParseNameIs(line, nameLength, "etag:")) {
                response->etag = HeaderParseCut(value, valueLength, kHeaderParseMaxEtag);
            } else if (HeaderParseNameIs(line, nameLength, "content-encoding:")) {
                response->contentEncoding = HeaderParseCut(value, valueLength, kHeaderParseMaxEncoding);
            } else if (HeaderParseNameIs(line, nameLength, "server:")) {
                response->server = HeaderParseCut(value, valueLength, kHeaderParseMaxServer);
            } else if (HeaderParseNameIs(line, nameLength, "last-modified:")) {
                response->lastModified = HeaderParseCut(value, valueLength, kHeaderParseMaxLastModified);
            } else if (HeaderParseNameIs(line, nameLength, "content-range:")) {
                response->contentRange = HeaderParseCut(value, valueLength, kHeaderParseMaxRange);
            } else if (HeaderParseNameIs(line, nameLength, "set-cookie:")) {
                response->setCookie = HeaderParseCut(value, valueLength, kHeaderParseMaxSetCookie);
            }
        }
        // Steps over the CRLF. After a last line without one, this lands past length and ends the
        // loop.
        lineStart = lineEnd + 2;
    }
    if (lengthBad && error) *error = true;
}
