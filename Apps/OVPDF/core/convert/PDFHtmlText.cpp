// Markup to plain text; see PDFHtmlText.h.
#include "Apps/OVPDF/core/convert/PDFHtmlText.h"

#include "Base/Text/VUtf.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr int32_t kTagBufferMax = 48;

// The length of a tag's name ("/p" of "/p", "br" of "br />", "h2" of "h2 class=..."): up to the
// first blank or the '/' that closes an empty element.
int32_t TagNameLength(const char* tag, int32_t length) {
    int32_t n = length > 0 && tag[0] == '/' ? 1 : 0;
    while (n < length && tag[n] != ' ' && tag[n] != '\t' && tag[n] != '\r' && tag[n] != '\n' && tag[n] != '/')
        ++n;
    return n;
}

bool Is(const char* tag, int32_t length, const char* word) {
    return int32_t(strlen(word)) == length && memcmp(tag, word, size_t(length)) == 0;
}

bool AnyIs(const char* tag, int32_t length, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (Is(tag, length, w)) return true;
    return false;
}

// Bytes that end a run of text copied as it stands: tag marks, entities and line ends.
struct SpecialBytes {
    bool table[256] = {};
    constexpr SpecialBytes() {
        table[uint8_t('<')] = table[uint8_t('>')] = table[uint8_t('&')] = true;
        table[uint8_t('\r')] = table[uint8_t('\n')] = true;
    }
};
constexpr SpecialBytes kSpecial;

// A character reference ("&#233;", "&#x2014;") at markup[at]: its length, with the character's
// UTF-8 in utf8 and its byte count in *bytes; 0 when none stands there. A number that names no
// character (zero, a surrogate, past U+10FFFF) gives U+FFFD.
int32_t CharacterReference(const char* markup, int32_t length, int32_t at, char* utf8, int* bytes) {
    int32_t i = at + 2;
    if (length - at < 4 || markup[at + 1] != '#') return 0;
    const bool hex = markup[i] == 'x' || markup[i] == 'X';
    if (hex) ++i;
    uint32_t value = 0;
    int32_t digits = 0;
    for (; i < length && digits <= 8; ++i, ++digits) {
        const char c = markup[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else break;
        value = value * (hex ? 16 : 10) + d;
    }
    if (digits == 0 || digits > 8 || i >= length || markup[i] != ';') return 0;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    *bytes = VUtf8EncodeChar(value, utf8);
    return i + 1 - at;
}

// Where a comment or a declaration that starts at markup[at] ("<!--", "<!DOCTYPE ... [subset]>")
// ends: the index after its closing mark, or length when it is not closed. Both may hold '>' of
// their own (an internal subset declares entities and elements), which must not end them. at
// itself for anything else, CDATA sections included.
int32_t SkipDeclaration(const char* markup, int32_t length, int32_t at) {
    if (length - at < 3 || markup[at + 1] != '!' || markup[at + 2] == '[') return at;
    if (length - at >= 4 && markup[at + 2] == '-' && markup[at + 3] == '-') {
        for (int32_t i = at + 4; i + 2 < length; ++i)
            if (markup[i] == '-' && markup[i + 1] == '-' && markup[i + 2] == '>') return i + 3;
        return length;
    }
    int32_t brackets = 0;
    char quote = 0;
    for (int32_t i = at + 2; i < length; ++i) {
        const char c = markup[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']' && brackets > 0) {
            --brackets;
        } else if (c == '>' && brackets == 0) {
            return i + 1;
        }
    }
    return length;
}

}  // namespace

VString HtmlToPlainText(const char* markup, int32_t length) {
    VString out;
    if (!markup || length <= 0) return out;
    char tag[kTagBufferMax];
    int32_t tagLength = 0;
    bool inTag = false;
    bool skipping = false;
    static constexpr struct {
        const char* text;
        int32_t length;
        char byte;
    } kEntities[] = {{"&lt;", 4, '<'},   {"&gt;", 4, '>'},    {"&amp;", 5, '&'},
                     {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&nbsp;", 6, ' '}};

    for (int32_t i = 0; i < length; ++i) {
        char c = markup[i];
        if (c != '<' && c != '>') {
            if (inTag || skipping) {
                // Only the tag marks matter here: collect the tag's first bytes, drop the rest.
                int32_t end = i;
                while (end < length && markup[end] != '<' && markup[end] != '>') ++end;
                if (inTag) {
                    for (int32_t k = i; k < end && tagLength < kTagBufferMax; ++k)
                        tag[tagLength++] = markup[k];
                }
                if (end == length) break;
                i = end;
                c = markup[i];
            } else if (!kSpecial.table[uint8_t(c)]) {
                // A run of ordinary text is copied in one step.
                int32_t end = i + 1;
                while (end < length && !kSpecial.table[uint8_t(markup[end])]) ++end;
                out.AppendBytes(markup + i, end - i);
                i = end - 1;
                continue;
            }
        }
        if (c == '<') {
            const int32_t end = SkipDeclaration(markup, length, i);
            if (end > i) {
                i = end - 1;
                continue;
            }
            inTag = true;
            tagLength = 0;
            continue;
        }
        if (c == '>') {
            inTag = false;
            for (int32_t k = 0; k < tagLength; ++k)
                if (tag[k] >= 'A' && tag[k] <= 'Z') tag[k] = char(tag[k] - 'A' + 'a');
            const char* t = tag;
            const int32_t n = TagNameLength(tag, tagLength);
            if (AnyIs(t, n, {"script", "style", "head"})) {
                skipping = true;
            } else if (AnyIs(t, n, {"/script", "/style", "/head"})) {
                skipping = false;
            } else if (skipping) {
                // A head's title is the page's name, not a heading of its text: no marks either.
            } else if (AnyIs(t, n, {"h1", "title", "book-title"})) {
                out.AppendCStr("\n# ");
            } else if (AnyIs(t, n, {"h2", "subtitle"})) {
                out.AppendCStr("\n## ");
            } else if (Is(t, n, "h3")) {
                out.AppendCStr("\n### ");
            } else if (AnyIs(t, n, {"/h1",      "/h2",          "/h3",       "/h4",     "/h5",
                                    "/h6",      "/title",       "/subtitle", "/p",      "br",
                                    "hr",       "/div",         "/section",  "/li",     "/tr",
                                    "/table",   "/blockquote",  "/pre",      "/dt",     "/dd",
                                    "/caption", "/figcaption",  "/header",   "/footer", "/v",
                                    "/stanza",  "/text-author", "empty-line"})) {
                out.AppendChar('\n');
            } else if (AnyIs(t, n, {"/td", "/th"})) {
                const int32_t at = out.Length();
                if (at > 0 && out.CharAt(at - 1) != ' ' && out.CharAt(at - 1) != '\n') out.AppendChar(' ');
            } else if (Is(t, n, "li")) {
                out.AppendCStr("\n\xE2\x80\xA2 ");
            }
            continue;
        }
        if (c == '&') {
            bool decoded = false;
            for (const auto& e : kEntities) {
                if (length - i >= e.length && memcmp(markup + i, e.text, size_t(e.length)) == 0) {
                    out.AppendChar(e.byte);
                    i += e.length - 1;
                    decoded = true;
                    break;
                }
            }
            char utf8[4];
            int bytes = 0;
            if (const int32_t used = decoded ? 0 : CharacterReference(markup, length, i, utf8, &bytes)) {
                out.AppendBytes(utf8, bytes);
                i += used - 1;
                decoded = true;
            }
            if (!decoded) out.AppendChar('&');
            continue;
        }
        if (c == '\r') continue;
        if (c == '\n') {
            const int32_t n = out.Length();
            if (n > 0 && out.CharAt(n - 1) != ' ' && out.CharAt(n - 1) != '\n') out.AppendChar(' ');
            continue;
        }
        out.AppendChar(c);
    }
    return out;
}
