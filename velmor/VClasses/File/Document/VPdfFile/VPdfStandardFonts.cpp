#include "VClasses/File/Document/VPdfFile/VPdfStandardFonts.h"

#include "VClasses/File/Document/VPdfFile/VPdfPageModel.h"
#include "VClasses/File/Document/VPdfFile/VPdfStandardWidthTables.h"
#include "VClasses/File/Document/VPdfFile/VPdfWriterText.h"

#include <cstring>

namespace {

// Family names and the first index of their four faces (regular, bold, italic, bold italic).
struct Family {
    const char* name;
    int32_t first;
};
constexpr Family kFamilies[] = {
    {"Helvetica", 0},     {"Arial", 0},           {"ArialMT", 0},           {"Times", 4},
    {"TimesNewRoman", 4}, {"TimesNewRomanPS", 4}, {"TimesNewRomanPSMT", 4}, {"Courier", 8},
    {"CourierNew", 8},    {"CourierNewPS", 8},    {"CourierNewPSMT", 8},
};

// The words a style suffix may hold, glued or apart ("-BoldItalic", ",Bold", "-BoldMT", "-Roman").
constexpr const char* kStyleWords[] = {"Bold", "Italic", "Oblique", "Roman", "PSMT", "MT", "PS"};

bool StyleSuffix(const char* s, bool* bold, bool* italic) {
    while (*s) {
        if (*s == '-' || *s == ',') {
            ++s;
            continue;
        }
        bool matched = false;
        for (const char* word : kStyleWords) {
            const size_t n = strlen(word);
            if (strncmp(s, word, n) != 0) continue;
            *bold = *bold || strcmp(word, "Bold") == 0;
            *italic = *italic || strcmp(word, "Italic") == 0 || strcmp(word, "Oblique") == 0;
            s += n;
            matched = true;
            break;
        }
        if (!matched) return false;
    }
    return true;
}

// The first code point of UTF-8 text and its length in bytes (1 for a broken sequence).
uint32_t NextCodePoint(const unsigned char* p, int32_t* length) {
    const uint32_t lead = p[0];
    int32_t n = lead < 0x80             ? 1
                : (lead & 0xE0) == 0xC0 ? 2
                : (lead & 0xF0) == 0xE0 ? 3
                : (lead & 0xF8) == 0xF0 ? 4
                                        : 0;
    if (n == 0) {
        *length = 1;
        return 0xFFFD;
    }
    uint32_t cp = n == 1 ? lead : lead & (0x7Fu >> n);
    for (int32_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            *length = i;
            return 0xFFFD;
        }
        cp = cp << 6 | (p[i] & 0x3Fu);
    }
    *length = n;
    return cp;
}

}  // namespace

int32_t VPdfStandardFontIndex(const VString& baseFont) {
    const char* name = baseFont.Data();
    // A subset prefix is six upper-case letters and "+" (ISO 32000-1 §9.6.4).
    if (baseFont.Length() > 7 && name[6] == '+') name += 7;
    for (const Family& family : kFamilies) {
        const size_t n = strlen(family.name);
        if (strncmp(name, family.name, n) != 0) continue;
        const char* rest = name + n;
        if (*rest != '\0' && *rest != '-' && *rest != ',') continue;
        bool bold = false, italic = false;
        if (!StyleSuffix(rest, &bold, &italic)) continue;
        return family.first + (bold ? 1 : 0) + (italic ? 2 : 0);
    }
    return -1;
}

float VPdfStandardCharWidth(int32_t font, uint32_t codePoint) {
    if (font < 0 || font >= VPdfStandardWidths::kFontCount) return -1;
    const uint8_t code = VPdfWinAnsiByte(codePoint);
    if (code == 0 && codePoint != 0) return -1;
    const uint16_t width = VPdfStandardWidths::kWidths[font][code];
    return width == 0 ? -1 : float(width) / 1000.0f;
}

float VPdfStandardTextWidth(int32_t font, const char* text, float fontSize, float letterSpacing,
                            float wordSpacing, float horizontalScale) {
    if (!text || !*text || !(fontSize > 0)) return 0;
    float sum = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int32_t length = 1;
        const uint32_t cp = NextCodePoint(p, &length);
        const float em = VPdfStandardCharWidth(font, cp);
        float w = em >= 0 ? em * fontSize : kVPdfLeadWidthFactors.of[*p] * fontSize;
        if (cp == ' ') w += wordSpacing;
        sum += w + letterSpacing;
        // A sequence cut short by the terminator ends the walk rather than reading past it.
        for (int32_t i = 0; i < length && *p; ++i) ++p;
    }
    return sum * (horizontalScale / 100.0f);
}
