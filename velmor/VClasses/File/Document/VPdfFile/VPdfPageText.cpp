// Page text and content box: derived from a page's items alone, so every producer of pages (the
// loader, converters, page copies, stamping, repair, the tool box) gets the same result without
// going back to a content stream.
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"
#include "File/Document/VPdfFile/VPdfTextSpacing.h"

#include <cmath>
#include <cstring>

namespace {

// Runs are joined in array order, the order in which they were drawn; the text is not sorted by
// position. "Previous" is the last run that contributed text; before any it lies far off the page.
constexpr float kNoPosition = -1000.0f;
constexpr float kLineBreakFactor = 0.45f;     // of the taller run's line height
constexpr float kSpaceFactor = kVPdfWordGap;  // of the run's font size
// Runs are placed by their top; the baseline lies this share of the font size below it.
constexpr float kBaselineShare = 0.85f;

struct PreviousRun {
    float baseline;
    float lineHeight;
    float right;
    bool endsInSpace;  // the text so far ends in a space
    // A column of vertical writing: its left edge, breadth and bottom.
    bool vertical = false;
    float left = 0;
    float breadth = 0;
    float bottom = 0;
};

float Baseline(const VPdfTextRun& run) { return run.y + kBaselineShare * run.fontSize; }

// The separator that goes before a run after previous (0 for none). Lines are told apart by
// their baselines, so that a smaller sub- or superscript stays on its letter's line and a line of
// larger text on its own. A gap next to a space the runs already hold adds none: the text would
// read differently after every rewrite that moves runs a little. A run that starts more than an
// em left of where the previous one ended, on its line, begins a new word (an equation number
// drawn after its equation); a smaller step back is a kern or an accent placed over its letter.
char SeparatorBefore(const VPdfTextRun& run, const PreviousRun& previous) {
    // Vertical writing: a run that goes on down the same column continues its line, as a run
    // further along a horizontal line does; any other turn between the two directions, or a new
    // column, starts a line.
    if (run.vertical || previous.vertical) {
        if (!(run.vertical && previous.vertical) ||
            std::fabs(run.x - previous.left) > 0.5f * std::fmax(run.width, previous.breadth))
            return '\n';
        const float gap = run.y - previous.bottom;
        if (gap < -run.fontSize || gap > 3 * run.fontSize) return '\n';
        if (previous.endsInSpace || run.ReadText().Data()[0] == ' ') return 0;
        return gap > kSpaceFactor * run.fontSize ? ' ' : 0;
    }
    const float lineHeight = std::fmax(run.lineHeight, previous.lineHeight);
    if (std::fabs(Baseline(run) - previous.baseline) > kLineBreakFactor * lineHeight) return '\n';
    if (previous.endsInSpace || run.ReadText().Data()[0] == ' ') return 0;
    const float gap = run.x - previous.right;
    if (gap > kSpaceFactor * run.fontSize || gap < -run.fontSize) return ' ';
    return 0;
}

// Walks the runs once; with out null it only measures.
int64_t JoinRuns(const VPdfTextRunArray& runs, char* out) {
    int64_t length = 0;
    PreviousRun previous{kNoPosition, 0, kNoPosition, false};
    for (int32_t i = 0; i < runs.Count(); ++i) {
        const VPdfTextRun& run = runs[i];
        const VString& text = run.ReadText();
        if (text.IsEmpty()) continue;
        const char separator = i == 0 ? 0 : SeparatorBefore(run, previous);
        if (separator) {
            if (out) out[length] = separator;
            ++length;
        }
        if (out) memcpy(out + length, text.Data(), size_t(text.Length()));
        length += text.Length();
        previous = {Baseline(run), run.lineHeight, run.x + run.width, text.Data()[text.Length() - 1] == ' ',
                    run.vertical,  run.x,          run.width,         run.y + run.lineHeight};
    }
    return length;
}

bool AsciiLetter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Whether the text at p starts with a small letter: ASCII, or a Latin ligature (fi, fl ...).
bool SmallLetterAt(const char* p, int64_t left) {
    if (left >= 1 && p[0] >= 'a' && p[0] <= 'z') return true;
    return left >= 3 && uint8_t(p[0]) == 0xEF && uint8_t(p[1]) == 0xAC && uint8_t(p[2]) <= 0x86;
}

// The text as readers give it (copy, search, export): the Latin ligatures U+FB00 to U+FB06 become
// their letters, and a word hyphenated at a line end ("de-" after a letter, a small letter
// starting the next line) is joined without its hyphen; other hyphens stay. Both only shorten the
// text, so it is rewritten in place; the new length is returned.
int64_t ReadableText(char* text, int64_t length) {
    int64_t out = 0;
    for (int64_t i = 0; i < length;) {
        const uint8_t b = uint8_t(text[i]);
        if (b == 0xEF && i + 2 < length) {
            int32_t n = 1;
            const uint32_t c = VPdfUtf8DecodeAt(text + i, int32_t(length - i < 4 ? length - i : 4), 0, &n);
            if (const char* letters = VPdfLigatureLetters(c)) {
                for (const char* l = letters; *l; ++l) text[out++] = *l;
                i += n;
                continue;
            }
        }
        if (b == '-' && i + 2 < length && text[i + 1] == '\n' && out > 0 &&
            (AsciiLetter(uint8_t(text[out - 1])) || uint8_t(text[out - 1]) >= 0x80) &&
            SmallLetterAt(text + i + 2, length - i - 2)) {
            i += 2;
            continue;
        }
        text[out++] = text[i++];
    }
    return out;
}

struct Bounds {
    float minX, minY, maxX, maxY;
    bool found = false;

    void Extend(float x0, float y0, float x1, float y1) {
        minX = std::fmin(minX, std::fmin(x0, x1));
        maxX = std::fmax(maxX, std::fmax(x0, x1));
        minY = std::fmin(minY, std::fmin(y0, y1));
        maxY = std::fmax(maxY, std::fmax(y0, y1));
        found = true;
    }
    void ExtendPoint(float x, float y) { Extend(x, y, x, y); }
};

constexpr float kMargin = 12.0f;           // around the content, clamped to the page
constexpr float kMinimumExtent = 16.0f;    // a thinner box falls back to the page's extent
constexpr float kBackgroundShare = 0.95f;  // a rectangle this much of the page is a background

void ExtendBySegments(Bounds& bounds, const VPdfPath& path, float pageWidth, float pageHeight) {
    for (const VPdfPathSegment& s : path.segments) {
        switch (s.kind) {
        case kVPdfSegmentMove:
        case kVPdfSegmentLine: bounds.ExtendPoint(s.a, s.b); break;
        case kVPdfSegmentCurve:
            bounds.ExtendPoint(s.a, s.b);
            bounds.ExtendPoint(s.c, s.d);
            bounds.ExtendPoint(s.e, s.f);
            break;
        case kVPdfSegmentRect:
            if (s.c >= kBackgroundShare * pageWidth && s.d >= kBackgroundShare * pageHeight) break;
            bounds.Extend(s.a, s.b, s.a + s.c, s.b + s.d);
            break;
        default:  // close segments and unknown kinds have no points of their own
            break;
        }
    }
}

VPdfRect ContentBox(const VPdfPage& page) {
    Bounds bounds{page.width, page.height, 0, 0};
    for (const VPdfTextRun& run : page.textRuns) {
        if (run.text.IsEmpty()) continue;
        bounds.Extend(run.x, run.y, run.x + run.width, run.y + run.lineHeight);
    }
    for (const VPdfImage& image : page.images) {
        bounds.Extend(image.x, image.y, image.x + image.width, image.y + image.height);
    }
    for (const VPdfPath& path : page.paths) ExtendBySegments(bounds, path, page.width, page.height);

    if (!bounds.found || !(bounds.minX < bounds.maxX) || !(bounds.maxY > bounds.minY)) {
        return VPdfRect{0, 0, page.width, page.height};
    }
    VPdfRect box;
    box.x = bounds.minX <= kMargin ? 0 : bounds.minX - kMargin;
    box.y = bounds.minY <= kMargin ? 0 : bounds.minY - kMargin;
    const float right = std::fmin(bounds.maxX + kMargin, page.width);
    const float bottom = std::fmin(bounds.maxY + kMargin, page.height);
    box.width = right > box.x + kMinimumExtent ? right - box.x : page.width;
    box.height = bottom > box.y + kMinimumExtent ? bottom - box.y : page.height;
    return box;
}

}  // namespace

bool VPdfPage::BuildTextAndContentBox() {
    contentBox = ContentBox(*this);
    // The text and a separator before each run bound the length: when that fits, the runs are
    // joined in one walk into a block of that size; else they are measured first.
    int64_t most = 0;
    for (const VPdfTextRun& run : textRuns) {
        if (!run.ReadText().IsEmpty()) most += int64_t(run.ReadText().Length()) + 1;
    }
    VString joined;
    if (most > 0) {
        const int64_t length = most <= VString::kMaxLength ? most : JoinRuns(textRuns, nullptr);
        if (length > VString::kMaxLength) return false;
        char* out = joined.GetBufferSetLength(int32_t(length));
        if (!out) return false;
        joined.ReleaseBuffer(int32_t(ReadableText(out, JoinRuns(textRuns, out))));
    }
    // The text the shown appearances of annotations and widgets draw (a form's values, a free
    // text note) follows the content's, each on lines of its own, as other readers' text has it.
    for (const VPdfAppearance& appearance : appearances) {
        if (!appearance.shown || appearance.items == nullptr || appearance.items->text.IsEmpty()) continue;
        const VString& more = appearance.items->text;
        if (int64_t(joined.Length()) + more.Length() + 1 > VString::kMaxLength) return false;
        if (!joined.IsEmpty()) joined += '\n';
        joined += more;
    }
    if (joined.IsEmpty()) {
        text.Reset();
        return true;
    }
    text = std::move(joined);
    return true;
}
