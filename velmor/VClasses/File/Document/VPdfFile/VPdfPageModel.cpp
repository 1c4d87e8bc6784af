/*
 * Holds the working half of the page model: text width estimates, annotation normalising, deep
 * copies of paths, pages and appearances, paint-order bookkeeping and blend-mode arithmetic.
 * Adding a run, path or image stamps it with a paint index, and the paint walk later merges those
 * three arrays back into a single order by that stamp. Page copies go through the same add
 * operations and then restore the source's stamps. Pages and appearances copy each other
 * recursively, because an appearance owns a page. Clips, groups and glyph data are tied to items
 * by position, so copying must keep the order of records.
 */
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include "Base/Memory/VMemory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Indexed by the VPdfAnnotType value, so the order must follow that enum; a name out of place
// would change both the number-to-name and the name-to-number conversion.
constexpr const char* kAnnotTypeNames[] = {"Highlight", "Underline", "StrikeOut", "Squiggly", "Text",
                                           "FreeText",  "Square",    "Circle",    "Stamp",    "Ink"};
constexpr int32_t kAnnotTypeCount = int32_t(sizeof(kAnnotTypeNames) / sizeof(kAnnotTypeNames[0]));

// These two must equal the member defaults of VPdfAnnotation's color and rgb, since Normalize
// treats a colour word holding its default as one nobody set.
constexpr uint32_t kDefaultAnnotRgba = 0xFFEB3B99;
constexpr uint32_t kDefaultAnnotRgb = 0xFFEB3B;

// The lengths are compared first, so memcmp reads no further than either text and a mere prefix
// does not match.
bool SameText(const VString& text, const char* other, size_t otherLength) {
    return size_t(text.Length()) == otherLength && memcmp(text.Data(), other, otherLength) == 0;
}

}  // namespace

const char* VPdfAnnotTypeName(int32_t type) {
    if (type < 0 || type >= kAnnotTypeCount) return kAnnotTypeNames[0];
    return kAnnotTypeNames[type];
}

bool VPdfAnnotTypeFromName(const char* name, int32_t* type) {
    if (!name || !type) return false;
    for (int32_t i = 0; i < kAnnotTypeCount; ++i) {
        if (strcmp(name, kAnnotTypeNames[i]) == 0) {
            *type = i;
            return true;
        }
    }
    if (strcmp(name, "Note") == 0) {
        *type = kVPdfAnnotText;
        return true;
    }
    if (strcmp(name, "Rect") == 0) {
        *type = kVPdfAnnotSquare;
        return true;
    }
    return false;
}

float VPdfEstimateTextWidth(const char* text, float fontSize, float letterSpacing, float wordSpacing,
                            float horizontalScale) {
    // Written as a negated comparison so that a NaN size also gives 0.
    if (!text || !*text || !(fontSize > 0)) return 0;
    float sum = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // For example, "A b" at size 10 with letter spacing 1, word spacing 2 and scale 100 adds 6.2 +
    // 1, then 3 + 2 + 1, then 5.2 + 1, giving 19.4; scale 50 halves that to 9.7.
    while (*p) {
        const unsigned char lead = *p;
        float w = kVPdfLeadWidthFactors.of[lead] * fontSize;
        if (lead >= 0x80) {
            // The lead byte alone gives the number of bytes to skip: 110xxxxx two, 1110xxxx three,
            // any other value from 0x80 up four. The whole sequence counts as one character and
            // takes letter spacing once.
            int step = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
            // A sequence cut short by the terminator ends the walk rather than reading past it.
            while (step-- > 0 && *p) ++p;
            sum += w + letterSpacing;
            continue;
        }
        if (lead == ' ') w += wordSpacing;
        sum += w + letterSpacing;
        ++p;
    }
    return sum * (horizontalScale / 100.0f);
}

void VPdfAnnotation::Normalize(int32_t page) {
    if (pageIndex < 0) pageIndex = page < 0 ? 0 : page;
    // "Highlight" is the member default, so it counts as not chosen: a record with type Ink and
    // that subtype keeps its type and gets the subtype "Ink". An unrecognised subtype leaves both
    // as they are.
    if (!subtype.IsEmpty() && subtype != "Highlight") {
        int32_t named = type;
        if (VPdfAnnotTypeFromName(subtype.Data(), &named)) type = named;
    } else if (type != kVPdfAnnotHighlight) {
        subtype = VPdfAnnotTypeName(type);
    } else if (subtype.IsEmpty()) {
        subtype = "Highlight";
    }
    // RGBA is derived only when rgb was changed and color was not; if both were changed, color
    // wins. For example, rgb 0x112233 becomes 0x112233EE on an underline and 0x11223399 on a
    // highlight.
    if (rgb != kDefaultAnnotRgb && color == kDefaultAnnotRgba) {
        const uint32_t alpha = type == kVPdfAnnotHighlight ? 0x99 : 0xEE;
        color = ((rgb & 0xFFFFFF) << 8) | alpha;
    } else {
        rgb = color >> 8;
    }
}

bool VPdfPath::Assign(const VPdfPath& source) {
    if (&source == this) return true;
    // The segments come first because theirs is the copy whose failure is reported; returning here
    // leaves every other field as it was. A field added to VPdfPath needs a line below too.
    if (!segments.AssignExact(source.segments)) return false;
    stroke = source.stroke;
    fill = source.fill;
    lineWidth = source.lineWidth;
    strokeColor = source.strokeColor;
    fillColor = source.fillColor;
    dashOn = source.dashOn;
    dashOff = source.dashOff;
    evenOdd = source.evenOdd;
    clip = source.clip;
    fillPixels = source.fillPixels;
    fillPixelWidth = source.fillPixelWidth;
    fillPixelHeight = source.fillPixelHeight;
    fillBox = source.fillBox;
    textFirst = source.textFirst;
    textCount = source.textCount;
    blend = source.blend;
    paintIndex = source.paintIndex;
    gradient = source.gradient;
    return true;
}

bool VPdfPath::AddSegment(int32_t kind, float a, float b, float c, float d, float e, float f) {
    VPdfPathSegment segment;
    segment.kind = kind;
    segment.a = a;
    segment.b = b;
    segment.c = c;
    segment.d = d;
    segment.e = e;
    segment.f = f;
    return segments.Append(segment);
}

bool VPdfPage::Assign(const VPdfPage& source) {
    if (&source == this) return true;
    // Everything is built in a local page and moved over at the end, so a failure at any step
    // drops the partial copy and leaves this page alone. The index is set early because
    // AddAnnotation builds generated ids from it.
    VPdfPage copy;
    copy.index = source.index;
    copy.layer = source.layer;
    copy.sourceObjectNumber = source.sourceObjectNumber;
    copy.width = source.width;
    copy.height = source.height;
    copy.rotation = source.rotation;
    copy.originX = source.originX;
    copy.originY = source.originY;
    copy.mediaBox = source.mediaBox;
    copy.box = source.box;
    copy.contentBox = source.contentBox;
    copy.text = source.text;
    copy.loadedContents = source.loadedContents;
    copy.loadedResources = source.loadedResources;
    copy.loadedOtherKeys = source.loadedOtherKeys;
    copy.loadedAnnotsCount = source.loadedAnnotsCount;
    copy.loadedMediaBox = source.loadedMediaBox;
    copy.glyphData = source.glyphData;
    // Item by item through the append operations, so the copy keeps every limit of its own.
    // The copies keep their paint indexes (the appends stamp new ones).
    for (const VPdfTextRun& run : source.textRuns) {
        if (!copy.AddTextRun(run)) return false;
        copy.textRuns[copy.textRuns.Count() - 1].paintIndex = run.paintIndex;
    }
    for (const VPdfPath& path : source.paths) {
        if (!copy.AddPath(path)) return false;
        copy.paths[copy.paths.Count() - 1].paintIndex = path.paintIndex;
    }
    for (const VPdfImage& image : source.images) {
        if (!copy.AddImage(image)) return false;
        copy.images[copy.images.Count() - 1].paintIndex = image.paintIndex;
    }
    for (const VPdfLink& link : source.links) {
        if (!copy.AddLink(link)) return false;
    }
    for (const VPdfAnnotation& annotation : source.annotations) {
        if (!copy.AddAnnotation(annotation)) return false;
    }
    // Copying in order satisfies AddClip's rule that a parent region comes earlier, and it keeps
    // the indexes by which items name their regions.
    for (const VPdfPath& region : source.clips) {
        if (copy.AddClip(region) < 0) return false;
    }
    // A group's ranges are positions in the item arrays; they stay right because those arrays were
    // rebuilt in the same order and with the same counts.
    if (!copy.groups.AssignExact(source.groups)) return false;
    for (const VPdfAppearance& appearance : source.appearances) {
        // The slot is made first and filled in place. Its Assign copies the appearance's own page,
        // which leads back into this method for the nested page.
        VPdfAppearance* added = copy.appearances.AppendDefault();
        if (added == nullptr || !added->Assign(appearance)) return false;
    }
    // Must follow the appends, which set the copy's flag to true whenever there is a run, path or
    // image.
    copy.changed = source.changed;
    *this = std::move(copy);
    return true;
}

// Looks only at the last record of each kind, relying on stamps not falling within an array. At
// INT32_MAX the value stays put instead of overflowing, and further items then share it.
int32_t VPdfPage::NextPaintIndex() const {
    int32_t last = 0;
    if (paths.Count() > 0) last = std::max(last, paths[paths.Count() - 1].paintIndex);
    if (images.Count() > 0) last = std::max(last, images[images.Count() - 1].paintIndex);
    if (textRuns.Count() > 0) last = std::max(last, textRuns[textRuns.Count() - 1].paintIndex);
    return last < INT32_MAX ? last + 1 : last;
}

bool VPdfPage::AddTextRun(const VPdfTextRun& run) {
    // Taken before the append, since afterwards the new record is the last one and the index it
    // brought along would count. A run arriving with index 40 on an empty page is thus stamped 1,
    // not 41.
    const int32_t stamp = NextPaintIndex();
    if (!textRuns.Append(run)) return false;
    textRuns[textRuns.Count() - 1].paintIndex = stamp;
    changed = true;
    return true;
}

bool VPdfPage::AddTextRunMove(VPdfTextRun& run) {
    const int32_t stamp = NextPaintIndex();
    if (!textRuns.AppendMove(run)) return false;
    textRuns[textRuns.Count() - 1].paintIndex = stamp;
    changed = true;
    return true;
}

bool VPdfPage::AddPath(const VPdfPath& path) {
    const int32_t stamp = NextPaintIndex();
    if (!paths.Append(path)) return false;
    paths[paths.Count() - 1].paintIndex = stamp;
    changed = true;
    return true;
}

bool VPdfPage::AddImage(const VPdfImage& image) {
    const int32_t stamp = NextPaintIndex();
    if (!images.Append(image)) return false;
    images[images.Count() - 1].paintIndex = stamp;
    changed = true;
    return true;
}

// The walk keeps a reference to the page and the counts of this moment, so the page must outlive
// it and its item arrays must not change meanwhile.
VPdfPaintWalk::VPdfPaintWalk(const VPdfPage& page) : page_(page) {
    at_[0] = at_[1] = at_[2] = 0;
    end_[0] = page.paths.Count();
    end_[1] = page.images.Count();
    end_[2] = page.textRuns.Count();
}

VPdfPaintWalk::VPdfPaintWalk(const VPdfPage& page, const int32_t first[3], const int32_t end[3])
    : VPdfPaintWalk(page) {
    // The delegated constructor has put the full counts in end_, which serve as upper bounds here.
    // An end before its start gives an empty range: with 5 items, first 3 and end 2 become 3 and
    // 3.
    for (int32_t k = 0; k < 3; ++k) {
        const int32_t count = end_[k];
        at_[k] = std::clamp(first[k], 0, count);
        end_[k] = std::clamp(end[k], at_[k], count);
    }
}

int32_t VPdfPaintWalk::PaintIndex(int32_t kind, int32_t index) const {
    return kind == 0   ? page_.paths[index].paintIndex
           : kind == 1 ? page_.images[index].paintIndex
                       : page_.textRuns[index].paintIndex;
}

// A three-way merge: it compares the front item of each kind, takes the lowest stamp and advances
// that kind alone. With fronts at path 4, image 2 and text 7, the image comes out first.
bool VPdfPaintWalk::Next(int32_t* kind, int32_t* index) {
    int32_t best = -1, bestIndex = 0;
    for (int32_t k = 0; k < 3; ++k) {
        if (at_[k] >= end_[k]) continue;
        const int32_t stamp = PaintIndex(k, at_[k]);
        // The strict comparison leaves equal stamps with the lower kind, so paths precede images
        // and images precede text runs.
        if (best < 0 || stamp < bestIndex) best = k, bestIndex = stamp;
    }
    if (best < 0) return false;
    *kind = best;
    *index = at_[best]++;
    return true;
}

bool VPdfPage::AddLink(const VPdfLink& link) { return links.Append(link); }

bool VPdfPage::AddAnnotation(const VPdfAnnotation& annotation) {
    if (!annotation.id.IsEmpty()) return annotations.Append(annotation);
    if (annotations.Count() >= VPdfAnnotationArray::kMaximumCount) return false;
    // The id is made before the append so that a failure leaves the page as it was.
    VPdfAnnotation named = annotation;
    // The third annotation added without an id on the page with index 0 is named "annot_p1_3". An
    // empty result is taken as a failure.
    named.id = VString::Format("annot_p%d_%d", index + 1, annotations.Count() + 1);
    if (named.id.IsEmpty()) return false;
    return annotations.AppendMove(named);
}

namespace {
// The order must follow VPdfBlendMode. The array size is fixed by kVPdfBlendCount, so an enum
// value added without a name leaves a null entry that the lookup by name would pass to strcmp.
constexpr const char* kBlendNames[kVPdfBlendCount] = {
    "Normal",    "Multiply",  "Screen",     "Overlay",   "Darken", "Lighten",    "ColorDodge", "ColorBurn",
    "HardLight", "SoftLight", "Difference", "Exclusion", "Hue",    "Saturation", "Color",      "Luminosity"};

// The non-separable modes' helpers (ISO 32000-1 §11.3.5.3), on colours with components 0 .. 1.
float Lum(const float* c) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }
// Brings components back into 0 .. 1 by scaling their distance from the luminosity, which itself
// stays the same because the weights add up to 1. For (1.2, 0.5, 0.1) the luminosity is 0.666 and
// the result about (1, 0.56, 0.31).
void ClipColor(float* c) {
    // Measured once before the loop, which overwrites the components they come from.
    const float l = Lum(c);
    const float n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
    for (int32_t k = 0; k < 3; ++k) {
        if (n < 0 && l - n > 0) c[k] = l + (c[k] - l) * l / (l - n);
        if (x > 1 && x - l > 0) c[k] = l + (c[k] - l) * (1 - l) / (x - l);
    }
}
void SetLum(float* c, float l) {
    const float d = l - Lum(c);
    for (int32_t k = 0; k < 3; ++k) c[k] += d;
    ClipColor(c);
}
float Sat(const float* c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }
// The colour with c's hue and s as its saturation: the largest component becomes s, the smallest 0
// and the middle one in proportion.
void SetSat(float* c, float s) {
    int32_t lo = 0, mid = 1, hi = 2;
    // Three compare-and-swap steps sort the indexes, not the values, so each component stays in
    // its own channel.
    if (c[lo] > c[mid]) std::swap(lo, mid);
    if (c[mid] > c[hi]) std::swap(mid, hi);
    if (c[lo] > c[mid]) std::swap(lo, mid);
    if (c[hi] > c[lo]) {
        // The middle component is computed while the old extremes are still in place. For (0.2,
        // 0.6, 1.0) and s = 0.4 it becomes 0.4 * 0.4 / 0.8 = 0.2, giving (0, 0.2, 0.4). A grey has
        // no spread to divide by and becomes black.
        c[mid] = (c[mid] - c[lo]) * s / (c[hi] - c[lo]);
        c[hi] = s;
    } else {
        c[mid] = c[hi] = 0;
    }
    c[lo] = 0;
}
}  // namespace

const char* VPdfBlendModeName(int32_t mode) {
    return mode >= 0 && mode < kVPdfBlendCount ? kBlendNames[mode] : kBlendNames[0];
}

int32_t VPdfBlendModeFromName(const char* name) {
    if (name == nullptr) return kVPdfBlendNormal;
    for (int32_t i = 0; i < kVPdfBlendCount; ++i)
        if (strcmp(name, kBlendNames[i]) == 0) return i;
    return kVPdfBlendNormal;
}

// Works on 0 .. 1 values and rounds to the nearest byte: Multiply of 128 by 128 gives about 0.252,
// which is 64. Modes without a case keep r = s, the source unchanged.
uint8_t VPdfBlendChannel(int32_t mode, uint8_t backdrop, uint8_t source) {
    const float b = backdrop / 255.0f, s = source / 255.0f;
    float r = s;
    switch (mode) {
    case kVPdfBlendMultiply: r = b * s; break;
    case kVPdfBlendScreen: r = b + s - b * s; break;
    case kVPdfBlendOverlay:
        r = b <= 0.5f ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
        break;  // hard light, swapped
    case kVPdfBlendDarken: r = std::min(b, s); break;
    case kVPdfBlendLighten: r = std::max(b, s); break;
    // The end cases are tested first to keep the division away from zero, and their order matters:
    // a black backdrop stays black even under a full source. Color burn mirrors this with a white
    // backdrop.
    case kVPdfBlendColorDodge: r = b == 0 ? 0 : s >= 1 ? 1 : std::min(1.0f, b / (1 - s)); break;
    case kVPdfBlendColorBurn: r = b >= 1 ? 1 : s <= 0 ? 0 : 1 - std::min(1.0f, (1 - b) / s); break;
    case kVPdfBlendHardLight: r = s <= 0.5f ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s); break;
    case kVPdfBlendSoftLight: {
        // The two curves meet at b = 0.25, where both give 0.5, so there is no step in the result.
        const float d = b <= 0.25f ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
        r = s <= 0.5f ? b - (1 - 2 * s) * b * (1 - b) : b + (2 * s - 1) * (d - b);
        break;
    }
    case kVPdfBlendDifference: r = std::fabs(b - s); break;
    case kVPdfBlendExclusion: r = b + s - 2 * b * s; break;
    default: break;
    }
    return uint8_t(std::clamp(r, 0.0f, 1.0f) * 255 + 0.5f);
}

void VPdfBlendColors(int32_t mode, const uint8_t* backdrop, const uint8_t* source, uint8_t* out) {
    // Modes outside the enum also go this way and so give the source colour.
    if (mode < kVPdfBlendFirstNonSeparable || mode >= kVPdfBlendCount) {
        for (int32_t k = 0; k < 3; ++k) out[k] = VPdfBlendChannel(mode, backdrop[k], source[k]);
        return;
    }
    float b[3], s[3], r[3];
    for (int32_t k = 0; k < 3; ++k) b[k] = backdrop[k] / 255.0f, s[k] = source[k] / 255.0f;
    switch (mode) {
    case kVPdfBlendHue:
        memcpy(r, s, sizeof r);
        // Saturation is set before luminosity because SetSat shifts the luminosity, which SetLum
        // then restores to the backdrop's.
        SetSat(r, Sat(b));
        SetLum(r, Lum(b));
        break;
    case kVPdfBlendSaturation:
        memcpy(r, b, sizeof r);
        SetSat(r, Sat(s));
        SetLum(r, Lum(b));
        break;
    case kVPdfBlendColor:
        memcpy(r, s, sizeof r);
        SetLum(r, Lum(b));
        break;
    default:  // Luminosity
        memcpy(r, b, sizeof r);
        SetLum(r, Lum(s));
        break;
    }
    for (int32_t k = 0; k < 3; ++k) out[k] = uint8_t(std::clamp(r[k], 0.0f, 1.0f) * 255 + 0.5f);
}

// Text runs have no blend field of their own, and the pages owned by appearances are not looked
// at.
bool VPdfPage::UsesBlendModes() const {
    for (const VPdfPath& path : paths)
        if (path.blend != kVPdfBlendNormal) return true;
    for (const VPdfImage& image : images)
        if (image.blend != kVPdfBlendNormal) return true;
    for (const VPdfGroup& group : groups)
        if (group.blend != kVPdfBlendNormal) return true;
    return false;
}

int32_t VPdfPage::AddClip(const VPdfPath& region) {
    if (region.clip < -1 || region.clip >= clips.Count()) return -1;
    if (!clips.Append(region)) return -1;
    return clips.Count() - 1;
}

bool VPdfPage::RemoveAnnotation(const char* id) {
    const size_t length = VCStrLen(id);
    if (length == 0) return false;
    for (int32_t i = 0; i < annotations.Count(); ++i) {
        if (!SameText(annotations[i].id, id, length)) continue;
        // Done before RemoveAt, while the record that holds the object number is still there.
        DropAppearances(annotations[i].sourceObjectNumber);
        return annotations.RemoveAt(i);
    }
    return false;
}

bool VPdfPage::HasShownAppearance(int32_t objectNumber) const {
    // Annotations made in memory carry 0 and those written inside /Annots carry -1, so such
    // numbers identify no single object.
    if (objectNumber < 1) return false;
    for (const VPdfAppearance& appearance : appearances) {
        if (appearance.objectNumber == objectNumber && appearance.shown) return true;
    }
    return false;
}

void VPdfPage::DropAppearances(int32_t objectNumber) {
    if (objectNumber < 1) return;
    // Runs backwards because RemoveAt moves later records down; going forwards would step over the
    // one that follows a removed record. A widget can have several records, one per state.
    for (int32_t i = appearances.Count() - 1; i >= 0; --i) {
        if (appearances[i].objectNumber == objectNumber) (void)appearances.RemoveAt(i);
    }
}

VPdfAppearance::~VPdfAppearance() {
    if (items != nullptr) {
        // The page was built by placement new in a VMalloc block, so it is destroyed and freed in
        // two steps; delete would not match that allocation.
        items->~VPdfPage();
        VFree(items);
    }
}

VPdfAppearance::VPdfAppearance(VPdfAppearance&& other) noexcept
    : objectNumber(other.objectNumber), fieldNumber(other.fieldNumber), state(std::move(other.state)),
      shown(other.shown), items(other.items) {
    // Ownership passes to the new record; without this both destructors would free the same page.
    other.items = nullptr;
}

VPdfAppearance& VPdfAppearance::operator=(VPdfAppearance&& other) noexcept {
    if (this == &other) return *this;
    // Destroys the old page and then constructs anew in the same storage; the self-check above
    // keeps the record from destroying what it is about to move.
    this->~VPdfAppearance();
    ::new (static_cast<void*>(this)) VPdfAppearance(std::move(other));
    return *this;
}

bool VPdfAppearance::Assign(const VPdfAppearance& source) {
    if (this == &source) return true;
    // The new page is completed before the old one is released, so running out of memory leaves
    // this record as it was.
    VPdfPage* copy = nullptr;
    if (source.items != nullptr) {
        void* block = VMalloc(sizeof(VPdfPage));
        if (block == nullptr) return false;
        copy = ::new (block) VPdfPage();
        if (!copy->Assign(*source.items)) {
            copy->~VPdfPage();
            VFree(copy);
            return false;
        }
    }
    if (items != nullptr) {
        items->~VPdfPage();
        VFree(items);
    }
    objectNumber = source.objectNumber;
    fieldNumber = source.fieldNumber;
    state = source.state;
    shown = source.shown;
    items = copy;
    return true;
}

// Runs, clips, groups and glyph data refer to one another by position, so they are emptied
// together; clearing one alone would leave indexes pointing at nothing.
void VPdfPage::ClearItems() {
    appearances.Clear();
    textRuns.Clear();
    paths.Clear();
    images.Clear();
    links.Clear();
    annotations.Clear();
    clips.Clear();
    groups.Clear();
    glyphData.Reset();
    text.Reset();
    changed = false;
    loadedContents.Reset();
    loadedResources.Reset();
    loadedOtherKeys.Reset();
    loadedAnnotsCount = -1;
    loadedMediaBox.Reset();
}
