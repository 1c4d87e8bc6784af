// Small text tests shared by the HTTP/1.1 readers, the request writer and content decoding. All
// of them work on bytes with explicit lengths and fold ASCII letters only.
#pragma once

#include <cstdint>

// The status code of a status line: the first space must be followed by exactly three digits and
// then a non-digit or the end of the line. -1 for anything else.
[[nodiscard]] int32_t VHttpParseStatusCode(const char* line, int32_t length);
// A case-insensitive occurrence of token bounded by the start of the value, a TAB, a space or a
// comma before it, and the end, a TAB, a CR, a space or a comma after it.
[[nodiscard]] bool VHttpHasToken(const char* value, int32_t length, const char* token);
// The index of the first CR LF CR LF, or -1.
[[nodiscard]] int64_t VHttpFindHeadEnd(const uint8_t* bytes, int64_t length);
// A chunk-size line without its CR LF: hexadecimal digits, a value of at most 0x7FFFFFFD, then
// only spaces or tabs, then the end or a ';' extension. -1 for a bad line.
[[nodiscard]] int64_t VHttpParseChunkSize(const char* line, int32_t length);
// The token, ASCII upper case folded, equals the lower-case name with the same length.
[[nodiscard]] bool VHttpCodingIs(const char* token, int32_t length, const char* name);
// Some line of the text, folded to lower case, begins with the lower-case prefix; an empty prefix
// matches any non-empty text.
[[nodiscard]] bool VHttpHeaderListHas(const char* text, int32_t length, const char* prefix);
// The line (at least as long as the name) begins with the name, ASCII case ignored; the name
// carries its colon ("Content-Length:").
[[nodiscard]] bool VHttpHeaderNameIs(const char* line, int32_t length, const char* name);
// POST, PUT and PATCH: methods whose content has a meaning, so that a request without content
// still says Content-Length: 0 (RFC 9110 8.6); servers may refuse one that says nothing.
[[nodiscard]] bool VHttpMethodWantsLength(const char* method);
// Appends printf-formatted text at buffer + *used and advances *used; false, with *used unchanged,
// when it does not fit with room for the terminating NUL.
[[nodiscard]] bool VHttpAppendText(char* buffer, int32_t capacity, int32_t* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
