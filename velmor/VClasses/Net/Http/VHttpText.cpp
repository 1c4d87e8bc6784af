/*
 * Parses and matches short pieces of HTTP/1.1 text and formats request text into a caller's
 * buffer. The text examined comes as a pointer with a length, so a line need not end in a NUL,
 * while the names, tokens and prefixes to look for are C strings. The comparisons share one ASCII
 * fold, which leaves bytes above 0x7F alone and does not depend on the locale.
 */
#include "Net/Http/VHttpText.h"

#include "Base/String/VString.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

char HttpTextFold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool HttpTextIsDigit(char c) { return c >= '0' && c <= '9'; }

int HttpTextHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Equality of n bytes with ASCII case folded on both sides.
bool HttpTextEqualNoCase(const char* a, const char* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (HttpTextFold(a[i]) != HttpTextFold(b[i])) return false;
    }
    return true;
}

}  // namespace

int32_t VHttpParseStatusCode(const char* line, int32_t length) {
    if (!line || length <= 0) return -1;
    int32_t space = 0;
    while (space < length && line[space] != ' ') ++space;
    // At least one byte must follow the space. "HTTP/1.1 200 OK" has its space at 8, so the digits
    // are read at 9 to 11.
    if (space >= length - 1) return -1;
    const int32_t start = space + 1;
    if (length - start < 3) return -1;
    int32_t code = 0;
    for (int32_t i = start; i < start + 3; ++i) {
        if (!HttpTextIsDigit(line[i])) return -1;
        code = code * 10 + (line[i] - '0');
    }
    // A fourth digit is refused, so that 2000 does not pass for 200.
    if (start + 3 < length && HttpTextIsDigit(line[start + 3])) return -1;
    return code;
}

bool VHttpHasToken(const char* value, int32_t length, const char* token) {
    if (!value || !token) return false;
    const int32_t tokenLength = int32_t(VCStrLen(token));
    if (tokenLength == 0 || tokenLength > length) return false;
    for (int32_t i = 0; i + tokenLength <= length; ++i) {
        if (!HttpTextEqualNoCase(value + i, token, tokenLength)) continue;
        // Without both bounds a token inside a longer word would match: "close" in "closed" fails
        // at the d, and the search goes on one byte later.
        const bool startOk = i == 0 || value[i - 1] == '\t' || value[i - 1] == ' ' || value[i - 1] == ',';
        const int32_t end = i + tokenLength;
        const bool endOk = end == length || value[end] == '\t' || value[end] == '\r' || value[end] == ' ' ||
                           value[end] == ',';
        if (startOk && endOk) return true;
    }
    return false;
}

int64_t VHttpFindHeadEnd(const uint8_t* bytes, int64_t length) {
    if (!bytes) return -1;
    // The index is that of the first CR, so the body begins 4 bytes after it.
    const int64_t at = VFindBytes(bytes, length, "\r\n\r\n", 4);
    return at >= 0 ? at : -1;
}

int64_t VHttpParseChunkSize(const char* line, int32_t length) {
    if (!line || length <= 0) return -1;
    int64_t value = 0;
    int32_t i = 0;
    for (; i < length && HttpTextHexValue(line[i]) >= 0; ++i) {
        value = value * 16 + HttpTextHexValue(line[i]);
        // Tested after each digit, so value is at most 0x7FFFFFFD before it is multiplied and
        // cannot overflow 64 bits, however many digits come.
        if (value > 0x7FFFFFFD) return -1;
    }
    if (i == 0) return -1;
    while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
    // "1a;x=1" gives 26, while "1a x" is refused.
    if (i < length && line[i] != ';') return -1;
    return value;
}

bool VHttpCodingIs(const char* token, int32_t length, const char* name) {
    if (!token || !name) return false;
    const int32_t nameLength = int32_t(VCStrLen(name));
    return nameLength == length && HttpTextEqualNoCase(token, name, length);
}

bool VHttpHeaderListHas(const char* text, int32_t length, const char* prefix) {
    if (!text || length <= 0 || !prefix) return false;
    const int32_t prefixLength = int32_t(VCStrLen(prefix));
    int32_t lineStart = 0;
    while (lineStart < length) {
        int32_t lineEnd = lineStart;
        while (lineEnd < length && text[lineEnd] != '\n') ++lineEnd;
        // The prefix must fit inside the line, so a match cannot run across a line feed.
        if (lineEnd - lineStart >= prefixLength &&
            HttpTextEqualNoCase(text + lineStart, prefix, prefixLength))
            return true;
        lineStart = lineEnd + 1;
    }
    return false;
}

bool VHttpHeaderNameIs(const char* line, int32_t length, const char* name) {
    if (!line || !name) return false;
    const int32_t nameLength = int32_t(VCStrLen(name));
    return length >= nameLength && HttpTextEqualNoCase(line, name, nameLength);
}

bool VHttpAppendText(char* buffer, int32_t capacity, int32_t* used, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer + *used, size_t(capacity - *used), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs. With 10 bytes left, 9 characters fit and
    // 10 fail, because the NUL takes one. Cut text may then lie past *used, which does not count
    // it.
    if (written < 0 || written >= capacity - *used) return false;
    *used += written;
    return true;
}

bool VHttpMethodWantsLength(const char* method) {
    return method && (std::strcmp(method, "POST") == 0 || std::strcmp(method, "PUT") == 0 ||
                      std::strcmp(method, "PATCH") == 0);
}
