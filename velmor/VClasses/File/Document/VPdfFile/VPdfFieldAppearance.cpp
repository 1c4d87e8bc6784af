// The normal appearance of a variable-text field; see VPdfFieldAppearance.h.
#include "File/Document/VPdfFile/VPdfFieldAppearance.h"

#include "File/Document/VPdfFile/VPdfFontSubset.h"
#include "File/Document/VPdfFile/VPdfFontTables.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfStandardFonts.h"
#include "File/Document/VPdfFile/VPdfWriter.h"
#include "File/Document/VPdfFile/VPdfWriterText.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// /Ff bits of ISO 32000-1 Tables 228 and 230.
constexpr int32_t kMultiline = 1 << 12;
// The standard counts flag bits from 1, so its bit 14 is 1 << 13 here and its bit 18 is 1 << 17.
constexpr int32_t kPassword = 1 << 13;
constexpr int32_t kCombo = 1 << 17;

// Padding inside the border, points, and the line height per em.
constexpr float kPadding = 2.0f;
constexpr float kLeading = 1.15f;
// Helvetica's ascender and descender, ems: the line box a single line is centred in.
constexpr float kAscent = 0.718f;
// Kept positive although it lies below the baseline, so ascent plus descent, 0.925 em, is the
// height of the line box.
constexpr float kDescent = 0.207f;

// The bytes shown for UTF-8 text: WinAnsiEncoding, '?' for what it lacks, '*' for every
// character of a password field.
VString ShownBytes(const char* text, int32_t length, bool password) {
    VString out;
    // A decoder step below 1 still moves on by one byte, so malformed text cannot hold the loop in
    // place.
    for (int32_t at = 0; at < length;) {
        int32_t step = 1;
        const uint32_t cp = VPdfUtf8DecodeAt(text, length, at, &step);
        at += step < 1 ? 1 : step;
        if (password) {
            out += '*';
            continue;
        }
        // A ligature is spelled out before the WinAnsi lookup, so one character may give several
        // bytes; the password branch comes earlier and keeps to one star per character.
        if (const char* letters = VPdfLigatureLetters(cp)) {
            out += letters;
            continue;
        }
        const uint8_t byte = VPdfWinAnsiByte(cp);
        // Control characters, tabs among them, also end up as '?', so no byte below 0x20 gets into
        // the shown string.
        out += byte != 0 && byte >= 0x20 ? char(byte) : '?';
    }
    return out;
}

// The advance of shown bytes at size, points.
float ShownWidth(const VPdfFieldLook& look, const VString& bytes, float size) {
    static const int32_t helvetica = VPdfStandardFontIndex(VString("Helvetica"));
    float ems = 0;
    for (int32_t i = 0; i < bytes.Length(); ++i) {
        const uint8_t code = uint8_t(bytes.Data()[i]);
        // The font's own widths start at firstChar and are in thousandths of an em: with firstChar
        // 32, code 65 reads slot 33, and a width of 500 at size 12 adds 6 points. Codes outside
        // the table take Helvetica's width, or half an em when that has none.
        const int32_t slot = int32_t(code) - look.firstChar;
        if (look.widths != nullptr && slot >= 0 && slot < look.widthCount) {
            ems += look.widths[slot] / 1000.0f;
            continue;
        }
        const float w = VPdfStandardCharWidth(helvetica, VPdfFontTables::kWinAnsi[code]);
        ems += w > 0 ? w : 0.5f;
    }
    return ems * size;
}

// Appends bytes as a PDF literal string.
void AppendLiteral(VString& out, const VString& bytes) {
    out += '(';
    for (int32_t i = 0; i < bytes.Length(); ++i) {
        const char c = bytes.Data()[i];
        // Parentheses and the backslash would end or change a literal string, so a(b) is written
        // as (a\(b\)).
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    out += ')';
}

// The lines of text: split at line feeds, carriage returns and their pairs.
int32_t SplitLines(const VString& text, VString* lines, int32_t maximum) {
    int32_t count = 0;
    int32_t start = 0;
    const char* data = text.Data();
    const int32_t length = text.Length();
    // Running to i == length closes the last line, which has no break after it. Empty text
    // therefore gives one empty line, and a final line break adds an empty one. Lines past maximum
    // are dropped.
    for (int32_t i = 0; i <= length && count < maximum; ++i) {
        if (i < length && data[i] != '\n' && data[i] != '\r') continue;
        lines[count++] = VString::FromBytes(data + start, i - start);
        // Skips the line feed of a pair, so "a\r\nb" gives "a" and "b" with no empty line between
        // them.
        if (i + 1 < length && data[i] == '\r' && data[i + 1] == '\n') ++i;
        start = i + 1;
    }
    return count;
}

// The font size the appearance uses.
float ShownSize(const VPdfFieldLook& look, bool manyLines) {
    if (look.fontSize > 0) return look.fontSize;
    // A size of 0 fits the box (§12.7.3.3): one line fills the height, several lines use 12.
    const float size = manyLines ? 12.0f : std::min(12.0f, (look.height - 2 * kPadding) / kLeading);
    // Only automatic sizes get here. One line in a box 14 high gets (14 - 4) / 1.15, about 8.7;
    // taller boxes stop at 12, and very low ones, where the sum may even be negative, are raised
    // to 4.
    return size < 4 ? 4 : size;
}

// Sizes each line array and is the limit passed to SplitLines; the two must stay equal, or the
// split could write past the array.
constexpr int32_t kMaxLines = 256;

// The line of the option equal to value, -1 when none is.
int32_t ChosenLine(const VString* lines, int32_t count, const VString& value) {
    // Of several equal options the first one counts as chosen.
    for (int32_t i = 0; i < count; ++i)
        if (lines[i] == value) return i;
    return -1;
}

}  // namespace

// Finds the first option to show by moving the stored top index only as far as the chosen line
// needs. In a box 60 high at size 12, (60 - 4) / 13.8 gives 4 rows; with top 0 and option 6 chosen
// the result is 6 - 4 + 1 = 3, which shows options 3 to 6. The added 0.01 keeps a row that fits
// exactly from being lost to rounding.
int32_t VPdfListTopIndex(const VPdfFieldLook& look, const VString& value) {
    VString lines[kMaxLines];
    const int32_t count = SplitLines(look.options, lines, kMaxLines);
    const int32_t chosen = ChosenLine(lines, count, value);
    const int32_t rows =
        std::max(1, int32_t((look.height - 2 * kPadding) / (ShownSize(look, true) * kLeading) + 0.01f));
    const int32_t top = std::clamp(look.topIndex, 0, std::max(0, count - 1));
    // A value that is no option, or one already in view, leaves the clamped index as it is.
    if (chosen < 0 || (chosen >= top && chosen < top + rows)) return top;
    return chosen < top ? chosen : chosen - rows + 1;
}

// Collects operands until an operator comes and then uses the last ones, as PDF operators follow
// their operands. A later Tf or colour replaces an earlier one, and whatever the string does not
// set keeps the value look came with.
void VPdfReadDefaultAppearance(const VString& da, VPdfFieldLook& look) {
    VPdfLexer lexer{reinterpret_cast<const uint8_t*>(da.Data()), da.Length(), 0};
    // The last operands seen, as text: at most four (a CMYK colour).
    VString operands[4];
    int32_t count = 0;
    // Reads at most 256 tokens, which bounds the work on a very long string.
    for (int32_t guard = 0; guard < 256; ++guard) {
        const VPdfTokenSpan token = lexer.NextTokenSpan();
        if (token.IsEmpty()) break;
        const VString text = VString::FromBytes(token.bytes, token.length);
        const char first = text.Data()[0];
        const bool operand =
            first == '/' || first == '-' || first == '+' || first == '.' || (first >= '0' && first <= '9');
        if (operand) {
            // A fifth operand pushes out the oldest, so the nearest four before the operator
            // remain.
            if (count == 4) {
                for (int32_t i = 1; i < 4; ++i) operands[i - 1] = operands[i];
                count = 3;
            }
            operands[count++] = text;
            continue;
        }
        // "/Helv 12 Tf" gives the resource name Helv, without its slash, and size 12. A size that
        // is zero, negative or 1000 and above becomes 0, which ShownSize takes as automatic.
        if (text == "Tf" && count >= 2 && operands[count - 2].Data()[0] == '/') {
            look.fontResource = VString(operands[count - 2].Data() + 1);
            const float size = float(std::strtod(operands[count - 1].Data(), nullptr));
            look.fontSize = size > 0 && size < 1000 ? size : 0;
        } else if ((text == "g" && count >= 1) || (text == "rg" && count >= 3) ||
                   (text == "k" && count >= 4)) {
            const int32_t n = text == "g" ? 1 : text == "rg" ? 3 : 4;
            VString color;
            bool numbers = true;
            // Only the last n operands belong to the operator; a name among them makes the colour
            // unusable, and the earlier one stays.
            for (int32_t i = count - n; i < count; ++i) {
                numbers = numbers && operands[i].Data()[0] != '/';
                color += operands[i];
                color += ' ';
            }
            color += text;
            if (numbers) look.colorOperator = color;
        }
        // Every operator uses up its operands, including those not handled here, so they cannot
        // leak into the next one.
        count = 0;
    }
}

// Writes background, border, clip, selection bar and text in that order, since later painting
// covers earlier. An empty result means failure: the embedded font ran out of memory or a line's
// hex form could not be made. An empty value still gives the frame and the marked-content pair.
VString VPdfFieldAppearanceContent(const VPdfFieldLook& look, const VString& value) {
    const float w = look.width > 0 ? look.width : 0;
    const float h = look.height > 0 ? look.height : 0;
    const bool listBox = look.choice && (look.flags & kCombo) == 0;
    const bool multiline = !look.choice && (look.flags & kMultiline) != 0;
    const float size = ShownSize(look, multiline || listBox);

    VString out = "/Tx BMC\nq\n";
    if (!look.background.IsEmpty())
        out += VString::Format("%s 0 0 %.2f %.2f re f\n", look.background.Data(), double(w), double(h));
    // A stroke is centred on its path, so insetting by half the line width keeps it inside the
    // box: at width 100 the path runs from 0.5 to 99.5 and the ink from 0 to 100.
    if (!look.border.IsEmpty())
        out += VString::Format("%s 1 w 0.5 0.5 %.2f %.2f re S\n", look.border.Data(), double(w - 1),
                               double(h - 1));
    out += VString::Format("1 1 %.2f %.2f re W n\n", double(std::max(0.0f, w - 2)),
                           double(std::max(0.0f, h - 2)));

    VString lines[kMaxLines];
    int32_t lineCount = 0;
    int32_t selected = -1;
    if (listBox) {
        VString all[kMaxLines];
        const int32_t count = SplitLines(look.options, all, kMaxLines);
        const int32_t top = VPdfListTopIndex(look, value);
        for (int32_t i = top; i < count; ++i) lines[lineCount++] = all[i];
        // Searched among the lines from top on, so selected is a row on show, not an index into
        // all options.
        selected = ChosenLine(lines, lineCount, value);
        if (lineCount == 0 && !value.IsEmpty()) lines[lineCount++] = value;
    } else if (multiline) {
        lineCount = SplitLines(value, lines, kMaxLines);
    } else if (!value.IsEmpty()) {
        // One line: line breaks read as spaces.
        VString flat;
        for (int32_t i = 0; i < value.Length(); ++i) {
            const char c = value.Data()[i];
            flat += c == '\n' || c == '\r' ? ' ' : c;
        }
        lines[lineCount++] = flat;
    }

    // At size 12 lines are 13.8 apart. A single line in a box 20 high has its baseline at (20 -
    // 11.1) / 2 + 2.48, about 6.93; a list 60 high starts at 60 - 2 - 8.62, about 49.38.
    const float step = size * kLeading;
    // The first baseline: a single line centred on the box's height, lines of a list or of a
    // multi-line field from the top down.
    const float firstBaseline = multiline || listBox
                                    ? h - kPadding - kAscent * size
                                    : (h - (kAscent + kDescent) * size) / 2 + kDescent * size;
    // The bar is painted before the text so that the letters lie on top of it.
    if (listBox && selected >= 0) {
        const float top = h - kPadding - selected * step;
        out += VString::Format("0.6 0.75 0.86 rg 1 %.2f %.2f %.2f re f\n", double(top - step),
                               double(std::max(0.0f, w - 2)), double(step));
    }
    if (lineCount > 0) {
        out += "BT\n";
        out += VString::Format("/%s %.2f Tf\n%s\n", look.fontResource.Data(), double(size),
                               look.colorOperator.Data());
        // Td moves relative to the start of the previous line, so the last position is kept and
        // only differences are written: a second left-aligned line at size 12 gets "0.00 -13.80
        // Td".
        float lastX = 0, lastY = 0;
        for (int32_t i = 0; i < lineCount; ++i) {
            const bool password = (look.flags & kPassword) != 0;
            VString showing;
            float textWidth = 0;
            // The embedded font serves only lines that WinAnsi cannot show. If it gives nothing
            // back without running out of memory, the line falls through to the forms below.
            if (look.embedded != nullptr && !password && VPdfOutsideWinAnsi(lines[i])) {
                VPdfSubsetStatus status;
                showing = look.embedded->Showing(lines[i], "FE", size, &textWidth, &status);
                if (status == VPdfSubsetStatus::kNoMemory) return VString();
            }
            // In a UTF-16 font every line is its units in hex.
            VString units;
            if (look.utf16 && showing.IsEmpty()) {
                const VByteBuffer utf16 = VPdfUtf8ToUtf16Be(lines[i], false);
                units = VPdfHexString(utf16.Data(), int32_t(utf16.Size()));
                if (units.IsEmpty() && utf16.Size() > 0) return VString();
                // Counts each two-byte unit as one em wide, so three units at size 12 take 36
                // points.
                textWidth = size * float(utf16.Size() / 2);
            }
            const bool plain = showing.IsEmpty() && !look.utf16;
            const VString bytes =
                plain ? ShownBytes(lines[i].Data(), lines[i].Length(), password) : VString();
            if (plain) textWidth = ShownWidth(look, bytes, size);
            // With width 100 and text 40 wide, x is 2 on the left, 30 when centred and 58 on the
            // right.
            float x = kPadding;
            if (look.quadding == 1) x = (w - textWidth) / 2;
            else if (look.quadding == 2) x = w - kPadding - textWidth;
            const float y = firstBaseline - i * step;
            // Lines below the box are not shown (a reader's text would still read them).
            if (i > 0 && y - kDescent * size < 0) break;
            out += VString::Format("%.2f %.2f Td ", double(x - lastX), double(y - lastY));
            lastX = x;
            lastY = y;
            if (!showing.IsEmpty()) {
                // The subset pieces set their own fonts; the field's font comes back for the next line.
                out += showing;
                out += VString::Format("/%s %.2f Tf\n", look.fontResource.Data(), double(size));
                continue;
            }
            // Tj needs a string operand even for an empty line, hence the empty hex string.
            if (look.utf16) out += units.IsEmpty() ? VString("<>") : units;
            else AppendLiteral(out, bytes);
            out += " Tj\n";
        }
        out += "ET\n";
    }
    out += "Q\nEMC\n";
    return out;
}

// Ligatures count as showable because ShownBytes spells them in letters; the two must agree on
// this.
bool VPdfOutsideWinAnsi(const VString& utf8) {
    for (int32_t at = 0; at < utf8.Length();) {
        int32_t step = 1;
        const uint32_t cp = VPdfUtf8DecodeAt(utf8.Data(), utf8.Length(), at, &step);
        at += step < 1 ? 1 : step;
        if (VPdfLigatureLetters(cp) == nullptr && VPdfWinAnsiByte(cp) == 0) return true;
    }
    return false;
}

// Builds the operator from the array's length: 1 grey, 3 RGB, 4 CMYK. For stroking, [1 0 0] gives
// "1.000 0.000 0.000 RG". Other lengths or a non-number give an empty string, which the appearance
// takes as nothing to paint.
VString VPdfMkColorOperator(const VPdfObject* array, bool stroke) {
    if (array == nullptr || !array->IsArray()) return VString();
    const int32_t n = array->itemCount;
    if (n != 1 && n != 3 && n != 4) return VString();
    VString op;
    for (int32_t i = 0; i < n; ++i) {
        const VPdfObject* item = array->Item(i);
        if (item == nullptr || !item->IsNumber()) return VString();
        op += VString::Format("%.3f ", std::clamp(item->number, 0.0, 1.0));
    }
    op += n == 1 ? (stroke ? "G" : "g") : n == 3 ? (stroke ? "RG" : "rg") : (stroke ? "K" : "k");
    return op;
}

bool VPdfFieldFontFits(const VPdfObject* subtype, const VPdfObject* encoding, const VPdfObject* base) {
    const bool simple = subtype != nullptr && (subtype->IsName("Type1") || subtype->IsName("TrueType"));
    // A subset's name has a six-character tag and a plus sign, as in ABCDEF+Name; such a font may
    // lack the glyphs a new value needs.
    const bool subset =
        base != nullptr && base->IsName() && base->name.Length() > 7 && base->name.Data()[6] == '+';
    // Without an /Encoding only a standard font name is accepted; an encoding that is not the name
    // WinAnsiEncoding, such as a dictionary, is refused.
    const bool winAnsi = encoding != nullptr
                             ? encoding->IsName("WinAnsiEncoding")
                             : base != nullptr && base->IsName() && VPdfStandardFontIndex(base->name) >= 0;
    return simple && !subset && winAnsi;
}
