#include "File/Document/VPdfFile/VPdfStandardFonts.h"

#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"
#include "File/Document/VPdfFile/VPdfStandardWidthTables.h"
#include "File/Document/VPdfFile/VPdfWriterText.h"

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
    for (const char* p = text; *p;) {
        // A sequence never runs on past a byte that does not continue it, the terminator included,
        // so four bytes are all the decoder may look at.
        uint32_t cp = 0;
        const int length = VUtf8DecodeCharLenient(p, 4, &cp);
        const float em = VPdfStandardCharWidth(font, cp);
        float w = em >= 0 ? em * fontSize : kVPdfLeadWidthFactors.of[uint8_t(*p)] * fontSize;
        if (cp == ' ') w += wordSpacing;
        sum += w + letterSpacing;
        p += length;
    }
    return sum * (horizontalScale / 100.0f);
}
