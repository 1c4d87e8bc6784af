// Text and Markdown layout onto A4 pages; see PDFTextLayout.h.
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"

#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>

namespace {

constexpr float kPageWidth = 595;
constexpr float kPageHeight = 842;
constexpr float kLeft = 52;
constexpr float kWrapWidth = 491;
// 52 + 491 = 543, which leaves the same 52-point margin on the right of the 595-point page as on
// the left.
constexpr float kRight = kLeft + kWrapWidth;
constexpr float kTopY = 58;
// No piece may reach below this height. The gap down to kFooterY keeps body text clear of the
// footer that LayoutTextAsPdf adds at the end.
constexpr float kBottomY = 784;
constexpr float kBlankAdvance = 9;
constexpr float kFenceAdvance = 6;
constexpr float kFooterY = 810;
// Size of the piece buffer, not a limit on a source line: Layout::Line refills the buffer until
// the whole line is laid out.
constexpr int32_t kMaxPieces = 32;
constexpr int32_t kWrapWindow = 64 * 1024;  // bytes of a line wrapped at a time

struct LineStyle {
    const char* font;
    float size;
    uint32_t color;
    float spaceBefore;
};

constexpr LineStyle kBody{"Helvetica", 11.5f, 0x1E293BFF, 0};
constexpr LineStyle kCode{"Courier", 10, 0x0F766EFF, 0};
constexpr LineStyle kHeading1{"Helvetica-Bold", 19, 0x0F172AFF, 8};
constexpr LineStyle kHeading2{"Helvetica-Bold", 15, 0x1E3A8AFF, 6};
constexpr LineStyle kHeading3{"Helvetica-Bold", 13, 0x334155FF, 4};

// Bytes of the character that starts with lead byte b (not cut to the end of the text).
int32_t CharLength(uint8_t b) {
    // The tests run from the shortest form to the longest. What falls through, a stray
    // continuation byte included, counts as 4 bytes, so a caller that cuts text by this length
    // must clamp it to the bytes left.
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    return 4;
}

float CharWidth(uint8_t b, float fontSize) { return b < 0x80 ? fontSize * 0.54f : fontSize * 0.96f; }

// Holds the write position of the walk: the current page, the height y_ on it and whether a code
// fence is open. BeginPage must succeed before the first Line call, because Line draws on the
// current page. The fence state outlives page breaks.
class Layout {
public:
    Layout(VPdfFile& pdf) : pdf_(pdf) {}

    // Adds a blank A4 page and makes it current; false when it cannot be stored.
    bool BeginPage() {
        // On failure pageIndex_ and y_ keep their old values, so the former page stays current.
        const int32_t index = pdf_.AddBlankPage(kPageWidth, kPageHeight);
        if (index < 0) return false;
        pageIndex_ = index;
        y_ = kTopY;
        return true;
    }
    // Finishes the current page and begins the next one.
    bool BreakPage() {
        if (VPdfPage* page = pdf_.GetPage(pageIndex_)) page->BuildTextAndContentBox();
        return BeginPage();
    }
    VPdfPage* Page() { return pdf_.GetPage(pageIndex_); }

    // Lays out one source line; false when the walk must end (a page could not be added).
    bool Line(const VString& text, const char* bytes, int32_t length, bool moreFollows);

    bool inCode_ = false;
    float y_ = kTopY;

private:
    VPdfFile& pdf_;
    int32_t pageIndex_ = 0;
    // Scratch space for one batch, filled by WrapTextToWidth and cleared once the batch is drawn.
    VString pieces_[kMaxPieces];
};

bool Layout::Line(const VString& text, const char* bytes, int32_t length, bool moreFollows) {
    // The fence line itself is not printed, nor is anything after the backticks, such as a
    // language name. The height is not checked here, since the next printed piece does that.
    if (length >= 3 && bytes[0] == '`' && bytes[1] == '`' && bytes[2] == '`') {
        y_ += kFenceAdvance;
        inCode_ = !inCode_;
        return true;
    }
    // This test comes before the code style is chosen, so a page marker also works inside a fenced
    // block.
    if ((length == 1 && bytes[0] == '\f') || (length == 10 && VFindBytes(bytes, 10, "---PAGE---", 10) == 0)) {
        return BreakPage();
    }
    if (length == 0) {
        y_ += kBlankAdvance;
        // With moreFollows false, blank lines at the end of the text do not open another page.
        if (y_ > kBottomY && moreFollows) return BreakPage();
        return true;
    }

    LineStyle style = kBody;
    int32_t level = 0;
    VString body = text;
    if (inCode_) {
        style = kCode;
    } else if (bytes[0] == '#') {
        while (level < length && bytes[level] == '#') ++level;
        // Spaces after the marks are optional: "## Setup" and "##Setup" both give level 2 and the
        // body "Setup". Levels above 3 share the style of level 3.
        int32_t start = level;
        while (start < length && bytes[start] == ' ') ++start;
        body = text.Substr(start, length - start);
        style = level == 1 ? kHeading1 : level == 2 ? kHeading2 : kHeading3;
        y_ += style.spaceBefore;
    }

    // Body text advances 11.5 x 1.48 = 17.02 points, so a page filled from 58 down to 784 takes 42
    // body lines.
    const float advance = style.size * 1.48f;
    // The line is wrapped kMaxPieces pieces at a time: a long paragraph goes on where the last
    // batch ended, so that none of it is lost. Each batch reads a window of the line far longer
    // than kMaxPieces pieces can hold (a piece is at most a few hundred bytes), so a long line is
    // not copied again for every batch.
    int32_t offset = 0;
    bool first = true;
    // The first pass runs even for an empty body, such as a line of only "#", which still takes up
    // one line of height.
    while (first || offset < body.Length()) {
        const int32_t window = std::min(body.Length() - offset, kWrapWindow);
        int32_t count = 0;
        // When the whole body fits the window it is passed as it is, without a Substr copy. A
        // character split by the window's end does no harm, because 32 pieces fill up long before
        // that point.
        WrapTextToWidth(offset == 0 && window == body.Length() ? body : body.Substr(offset, window),
                        style.size, kWrapWidth, pieces_, kMaxPieces, &count);
        // The pieces are consecutive, so their byte lengths add up to what this batch consumed. An
        // ASCII body of 10000 bytes wraps at 79 characters a piece: three batches of 2528 bytes,
        // then one of 2416.
        int32_t used = 0;
        for (int32_t i = 0; i < count; ++i) used += pieces_[i].Length();
        for (int32_t i = 0; i < count; ++i) {
            // Checked before anything of the piece is placed, so a piece is not split between
            // pages. BreakPage changes the current page, which is why the page is fetched again
            // for each piece.
            if (y_ + advance > kBottomY && !BreakPage()) return false;
            VPdfPage* page = Page();
            if (!page) return false;
            // Done after the page-break check, so the outline entry points to the page and height
            // where the heading really starts. It carries the whole heading, not just the first
            // piece, and its levels count from 0.
            if (first && i == 0 && level >= 1 && level <= 3 && body.Length() > 0) {
                VPdfOutlineEntry entry;
                entry.title = body;
                entry.pageIndex = pageIndex_;
                entry.targetY = y_;
                entry.level = level - 1;
                (void)pdf_.AddOutlineEntry(entry);
            }
            if (inCode_) {
                VPdfPath background;
                background.fill = true;
                background.fillColor = 0xF1F5F9FFu;
                // The band is as high as the line advance, so the bands of consecutive code lines
                // meet without a gap.
                if (background.AddRect(48, y_ - 2, 499, advance)) (void)page->AddPath(background);
            }
            VPdfTextRun run;
            run.x = kLeft;
            run.y = y_;
            run.width = EstimateTextWidth(pieces_[i], style.size);
            run.lineHeight = style.size * 1.2f;
            run.fontSize = style.size;
            run.color = style.color;
            run.fontName = style.font;
            run.text = pieces_[i];
            (void)page->AddTextRun(run);
            y_ += advance;
        }
        for (int32_t i = 0; i < count; ++i) pieces_[i].Clear();
        first = false;
        // Without progress the loop would wrap the same text again forever.
        if (used <= 0) break;
        offset += used;
    }
    // The rule goes under the last piece of the heading, on whichever page that landed. It needs
    // no page check: y_ is at most 784 here, so the rule stays above the footer.
    if (level == 1) {
        if (VPdfPage* page = Page()) {
            VPdfPath rule;
            rule.stroke = true;
            rule.lineWidth = 1.0f;
            rule.strokeColor = 0xCBD5E1FFu;
            if (rule.MoveTo(kLeft, y_ + 2) && rule.LineTo(kRight, y_ + 2)) (void)page->AddPath(rule);
        }
        y_ += 8;
    }
    return true;
}

}  // namespace

// "Hi" at size 10 measures 2 x 5.4 = 10.8 points. A sequence cut off by the end of the text still
// counts as a full character.
float EstimateTextWidth(const char* text, int32_t length, float fontSize) {
    float width = 0;
    if (!text) return 0;
    for (int32_t i = 0; i < length;) {
        const uint8_t b = uint8_t(text[i]);
        width += CharWidth(b, fontSize);
        i += CharLength(b);
    }
    return width;
}

// Cuts fall between characters, not words. At size 10 and a maxWidth of 12, "abc" gives "ab"
// (10.8) and "c", since a third character would reach 16.2.
void WrapTextToWidth(const VString& text, float fontSize, float maxWidth, VString* pieces, int32_t capacity,
                     int32_t* count) {
    *count = 0;
    if (!pieces || capacity <= 0) return;
    const char* bytes = text.Data();
    const int32_t length = text.Length();
    if (length == 0) {
        pieces[0].Clear();
        *count = 1;
        return;
    }
    int32_t start = 0;
    int32_t i = 0;
    float width = 0;
    while (i < length) {
        const uint8_t b = uint8_t(bytes[i]);
        const float charWidth = CharWidth(b, fontSize);
        // The test i > start gives each piece at least one character; without it, a character
        // wider than maxWidth would yield empty pieces until the array was full.
        if (width + charWidth > maxWidth && i > start) {
            pieces[(*count)++] = text.Substr(start, i - start);
            if (*count == capacity) return;  // the rest of the line is dropped
            start = i;
            width = 0;
        }
        width += charWidth;
        const int32_t charLength = CharLength(b);
        i += charLength < length - i ? charLength : length - i;
    }
    // There is still room here, because the loop returns as soon as the array fills.
    if (i > start) pieces[(*count)++] = text.Substr(start, i - start);
}

VString RepairUtf8(const VString& text) {
    const char* bytes = text.Data();
    const int64_t length = text.Length();
    int64_t i = 0;
    while (i < length) {
        const int n = VUtf8SequenceLength(bytes + i, length - i);
        if (n == 0) break;
        i += n;
    }
    // Well-formed text leaves here without being rebuilt; otherwise the good prefix is copied in
    // one go and the repair starts at the first bad byte.
    if (i == length) return text;
    VString out;
    out.AppendBytes(bytes, int32_t(i));
    while (i < length) {
        const int n = VUtf8SequenceLength(bytes + i, length - i);
        if (n > 0) {
            out.AppendBytes(bytes + i, n);
            i += n;
        } else {
            uint32_t codePoint = 0;
            const int bad = VUtf8DecodeCharLenient(bytes + i, length - i, &codePoint);
            out.AppendBytes("\xEF\xBF\xBD", 3);
            // Moving on by at least one byte guarantees that the loop ends.
            i += bad > 0 ? bad : 1;
        }
    }
    return out;
}

VString DecodeUtf16Text(const VString& text) {
    VString out;
    return VUtf16WithMarkToUtf8(reinterpret_cast<const uint8_t*>(text.Data()), text.Length(), &out) ? out
                                                                                                    : text;
}

void LayoutTextAsPdf(const VString& rawTitle, const VString& rawAuthor, const VString& formatLabel,
                     const VString& rawText, VPdfFile& pdf) {
    const VString title = RepairUtf8(rawTitle);
    const VString author = RepairUtf8(rawAuthor);
    // Decoding must come before the repair, which would replace the bytes of a UTF-16 mark and so
    // hide the encoding.
    const VString text = RepairUtf8(DecodeUtf16Text(rawText));
    if (!pdf.CreateNew(title.Data(), author.Data())) return;
    pdf.embedAllText = true;  // new pages: their text goes out with its fonts
    // Starts from the record CreateNew left, so fields not set below keep their values.
    VPdfDocumentInfo info = pdf.info;
    info.title = title;
    info.author = author;
    info.subject = VString("Converted from ");
    info.subject.Append(formatLabel);
    info.creator = VString("Orvane PDF Multi-Format Engine (");
    info.creator.Append(formatLabel);
    info.creator.AppendChar(')');
    pdf.SetDocumentInfo(info);

    Layout layout(pdf);
    if (!layout.BeginPage()) return;
    if (VPdfPage* first = layout.Page()) {
        VPdfPath bar;
        bar.fill = true;
        bar.fillColor = 0x1E3A8AFFu;
        if (bar.AddRect(kLeft, 34, kWrapWidth, 3)) (void)first->AddPath(bar);
    }

    const char* bytes = text.Data();
    const int32_t length = text.Length();
    int32_t pos = 0;
    // pos == length is still a line: the empty one after a final line break, or the only one of an
    // empty text, which therefore still gets a page.
    while (pos <= length) {
        int32_t end = pos;
        while (end < length && bytes[end] != '\n' && bytes[end] != '\r') ++end;
        // The value length + 1 ends the loop. Below, "\r\n" counts as one break, not two.
        int32_t next = length + 1;  // past the end: this was the last line
        if (end < length)
            next = (bytes[end] == '\r' && end + 1 < length && bytes[end + 1] == '\n') ? end + 2 : end + 1;
        const VString line = text.Substr(pos, end - pos);
        if (!layout.Line(line, bytes + pos, end - pos, next < length)) break;
        pos = next;
    }

    // Footers wait until the walk is over because each one names the total page count.
    const int32_t pageCount = pdf.PageCount();
    for (int32_t n = 1; n <= pageCount; ++n) {
        VPdfPage* page = pdf.GetPage(n - 1);
        if (!page) continue;
        VPdfTextRun footer;
        footer.text = VString::Format("%s  \xE2\x80\x94  Page %d / %d", title.Data(), n, pageCount);
        footer.fontSize = 9;
        footer.lineHeight = 11;
        footer.color = 0x64748BFFu;
        footer.y = kFooterY;
        footer.width = EstimateTextWidth(footer.text, 9);
        footer.x = (kPageWidth - footer.width) / 2;
        (void)page->AddTextRun(footer);
        // Runs after the footer is in place. Pages finished by BreakPage were built without it,
        // and the last page has not been built at all.
        page->BuildTextAndContentBox();
    }
}
