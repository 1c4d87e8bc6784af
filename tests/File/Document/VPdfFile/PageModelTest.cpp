// The page model: record defaults, array limits and growth, copy semantics, and allocation
// failures that must leave arrays and pages as they were.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"
#include "Base/Container/VVariantMap.h"
#include "support/VFaultAllocator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using vtest::VScopedAllocFailure;

using vtest::Str;

// Coordinates default to the origin because several tests care only about the text. Under a forced
// allocation failure the string assignment may not succeed, so callers there must not rely on the
// returned text.
VPdfTextRun MakeRun(const char* text, float x = 0, float y = 0) {
    VPdfTextRun run;
    run.text = text;
    run.x = x;
    run.y = y;
    return run;
}

// Builds segments from (0,0) to (segments-1, segments-1). It uses EXPECT because ASSERT returns
// without a value and so cannot be used in a function that returns a path. PathWith(0) calls no
// LineTo, which makes it usable while allocations are failing.
VPdfPath PathWith(int segments) {
    VPdfPath path;
    for (int i = 0; i < segments; ++i) EXPECT_TRUE(path.LineTo(float(i), float(i)));
    return path;
}

// A page holding a few items of every kind.
void Populate(VPdfPage& page) {
    // The geometry values differ from the record defaults (width 300 against 595), so a field that
    // Assign fails to copy shows up. The index must be set before the annotation is added, because
    // generated ids contain it.
    page.index = 4;
    page.width = 300;
    page.rotation = 90;
    page.text = "page text";
    page.loadedContents = "12 0 R";
    // Adding text runs, paths or images sets page.changed, so a populated page comes back with the
    // flag on. Tests that check the flag reset it first.
    ASSERT_TRUE(page.AddTextRun(MakeRun("hello", 10, 20)));
    ASSERT_TRUE(page.AddTextRun(MakeRun("world", 50, 20)));
    VPdfPath path = PathWith(3);
    path.dashOn = 6;
    path.dashOff = 4;
    ASSERT_TRUE(page.AddPath(path));
    VPdfImage image;
    image.pixels = VByteBuffer::Zeroed(16);
    image.pixelWidth = image.pixelHeight = 2;
    ASSERT_TRUE(page.AddImage(image));
    VPdfLink link;
    link.uri = "https://example.org/";
    ASSERT_TRUE(page.AddLink(link));
    // The annotation has no id, so AddAnnotation generates one from the page index and the
    // position: index 4 and an empty array give "annot_p5_1".
    VPdfAnnotation note;
    note.contents = "note";
    ASSERT_TRUE(page.AddAnnotation(note));
}

// The counts are asserted before each loop that indexes both pages, since a shorter b would
// otherwise be read out of range. A failed ASSERT leaves only this helper; the calling test
// carries on. Images and links are compared by count alone.
void ExpectSameItems(const VPdfPage& a, const VPdfPage& b) {
    ASSERT_EQ(a.textRuns.Count(), b.textRuns.Count());
    for (int32_t i = 0; i < a.textRuns.Count(); ++i)
        EXPECT_EQ(Str(a.textRuns[i].text), Str(b.textRuns[i].text));
    ASSERT_EQ(a.paths.Count(), b.paths.Count());
    for (int32_t i = 0; i < a.paths.Count(); ++i) {
        EXPECT_EQ(a.paths[i].segments.Count(), b.paths[i].segments.Count());
        EXPECT_EQ(a.paths[i].dashOn, b.paths[i].dashOn);
    }
    EXPECT_EQ(a.images.Count(), b.images.Count());
    EXPECT_EQ(a.links.Count(), b.links.Count());
    ASSERT_EQ(a.annotations.Count(), b.annotations.Count());
    for (int32_t i = 0; i < a.annotations.Count(); ++i)
        EXPECT_EQ(Str(a.annotations[i].id), Str(b.annotations[i].id));
}

TEST(PdfPageModel, RecordDefaults) {
    VPdfPage page;
    EXPECT_EQ(page.width, 595);
    EXPECT_EQ(page.height, 842);
    EXPECT_EQ(page.box.width, 595);
    // The default content box is the 595 by 842 page with a margin of 36 on each side: 595 - 72 =
    // 523 and 842 - 72 = 770.
    EXPECT_EQ(page.contentBox.x, 36);
    EXPECT_EQ(page.contentBox.width, 523);
    EXPECT_EQ(page.contentBox.height, 770);
    EXPECT_FALSE(page.changed);
    VPdfTextRun run;
    EXPECT_EQ(run.color, 0x1E293BFFu);
    EXPECT_EQ(Str(run.fontName), "Helvetica");
    EXPECT_FALSE(run.bold || run.italic);
    VPdfPath path;
    EXPECT_TRUE(path.stroke);
    EXPECT_FALSE(path.fill);
    EXPECT_EQ(path.strokeColor, 0x334155FFu);
    EXPECT_EQ(path.dashOn, 0);
    VPdfAnnotation annotation;
    EXPECT_EQ(Str(annotation.subtype), "Highlight");
    EXPECT_EQ(Str(annotation.author), "Orvane Reader");
    EXPECT_EQ(annotation.color, 0xFFEB3B99u);
    VPdfFormField field;
    EXPECT_EQ(Str(field.fieldType), "Tx");
    EXPECT_EQ(field.width, 180);
    VPdfDocumentInfo info;
    EXPECT_EQ(Str(info.version), "1.7");
    EXPECT_EQ(Str(info.encryptionName), "None");
    // As a 32-bit two's complement value, -4 has every bit set except the lowest two. The
    // encryption record starts with the same value in P.
    EXPECT_EQ(info.permissions, -4);
    EXPECT_TRUE(info.unlocked);
    VPdfFile document;
    EXPECT_FALSE(document.IsLoaded());
    EXPECT_EQ(document.encryption.keyBits, 128);
    EXPECT_EQ(document.encryption.revision, 6);
    EXPECT_EQ(document.encryption.P, -4);
    EXPECT_EQ(document.catalogObjectNumber, 1);
    EXPECT_EQ(document.pageTreeObjectNumber, 2);
    EXPECT_EQ(document.infoObjectNumber, 3);
    EXPECT_STREQ(document.FormatName(), "PDF");
    EXPECT_STREQ(document.MimeType(), "application/pdf");
}

// Each array: initial capacity, doubling, and the append past the maximum refused.
struct LimitCase {
    // Used as the trace label, so a failure inside the shared loop names the array it belongs to.
    const char* name;
    int32_t initial;
    int32_t maximum;
    // Whether one append sets page.changed. It does for text runs, paths and images, but not for
    // links and annotations.
    bool marksChanged;
    // The accessors are wrapped in functions because each array is a different member with its own
    // record type; this lets a single loop drive them.
    std::function<bool(VPdfPage&)> add;
    std::function<int32_t(const VPdfPage&)> count;
    std::function<int32_t(const VPdfPage&)> capacity;
};

TEST(PdfPageModel, PageArrayLimitsAndGrowth) {
    // The lambdas in the table capture these records by reference, so they must stay declared
    // before the table and outlive the loop.
    const VPdfTextRun run = MakeRun("x");
    const VPdfPath path;
    const VPdfImage image;
    const VPdfLink link;
    VPdfAnnotation annotation;
    // A fixed id keeps AddAnnotation from generating one for each of the 8192 records. It also
    // shows that appending accepts duplicate ids.
    annotation.id = "fixed";
    const LimitCase cases[] = {
        {"text runs", 16, 65536, true, [&](VPdfPage& p) { return p.AddTextRun(run); },
         [](const VPdfPage& p) { return p.textRuns.Count(); },
         [](const VPdfPage& p) { return p.textRuns.Capacity(); }},
        {"paths", 16, 65536, true, [&](VPdfPage& p) { return p.AddPath(path); },
         [](const VPdfPage& p) { return p.paths.Count(); },
         [](const VPdfPage& p) { return p.paths.Capacity(); }},
        {"images", 4, 4096, true, [&](VPdfPage& p) { return p.AddImage(image); },
         [](const VPdfPage& p) { return p.images.Count(); },
         [](const VPdfPage& p) { return p.images.Capacity(); }},
        {"links", 8, 8192, false, [&](VPdfPage& p) { return p.AddLink(link); },
         [](const VPdfPage& p) { return p.links.Count(); },
         [](const VPdfPage& p) { return p.links.Capacity(); }},
        {"annotations", 8, 8192, false, [&](VPdfPage& p) { return p.AddAnnotation(annotation); },
         [](const VPdfPage& p) { return p.annotations.Count(); },
         [](const VPdfPage& p) { return p.annotations.Capacity(); }},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        VPdfPage page;
        // A new page owns no blocks; the first append allocates the initial one.
        EXPECT_EQ(c.capacity(page), 0);
        ASSERT_TRUE(c.add(page));
        EXPECT_EQ(c.capacity(page), c.initial);
        EXPECT_EQ(page.changed, c.marksChanged);
        // Adds as many records again as the initial capacity, so the last one overflows the first
        // block. For text runs this makes 17 records, and the capacity goes from 16 to 32.
        for (int32_t i = 1; i < c.initial + 1; ++i) ASSERT_TRUE(c.add(page));
        EXPECT_EQ(c.capacity(page), c.initial * 2);
        while (c.count(page) < c.maximum) ASSERT_TRUE(c.add(page));
        // Each maximum is the initial capacity times a power of two (16 * 4096 = 65536, 4 * 1024 =
        // 4096, 8 * 1024 = 8192), so doubling lands exactly on it.
        EXPECT_EQ(c.capacity(page), c.maximum);
        // At the maximum the append is refused, and neither the count nor the capacity may move.
        EXPECT_FALSE(c.add(page));
        EXPECT_EQ(c.count(page), c.maximum);
        EXPECT_EQ(c.capacity(page), c.maximum);
    }
}

TEST(PdfPageModel, TakeExactMovesRecordsIntoABlockOfTheirNumber) {
    VPdfTextRunArray gathered;
    for (int32_t i = 0; i < 20; ++i) ASSERT_TRUE(gathered.Append(MakeRun(std::to_string(i).c_str())));
    // Twenty appends outgrow the first block of 16 and leave 12 spare slots in one of 32, which is
    // the slack TakeExact should not carry over.
    ASSERT_EQ(gathered.Capacity(), 32);
    VPdfTextRunArray exact;
    // Gives the destination a record of its own, to show that TakeExact replaces the contents
    // instead of appending to them.
    ASSERT_TRUE(exact.Append(MakeRun("replaced")));
    ASSERT_TRUE(exact.TakeExact(gathered));
    ASSERT_EQ(exact.Count(), 20);
    EXPECT_EQ(exact.Capacity(), 20);
    for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(Str(exact[i].text), std::to_string(i));
    // The source keeps its block for the next records.
    EXPECT_EQ(gathered.Count(), 0);
    EXPECT_EQ(gathered.Capacity(), 32);
    ASSERT_TRUE(gathered.Append(MakeRun("next")));
    EXPECT_EQ(Str(gathered[0].text), "next");
    EXPECT_EQ(gathered.Capacity(), 32);

    VPdfTextRunArray none;
    // Taking from an empty array succeeds and also drops the destination's block, so the capacity
    // becomes 0 and not 20.
    ASSERT_TRUE(exact.TakeExact(none));
    EXPECT_EQ(exact.Count(), 0);
    EXPECT_EQ(exact.Capacity(), 0);
}

TEST(PdfPageModel, PathSegmentLimitAndKinds) {
    VPdfPath path;
    ASSERT_TRUE(path.MoveTo(1, 2));
    ASSERT_TRUE(path.LineTo(3, 4));
    ASSERT_TRUE(path.CurveTo(1, 2, 3, 4, 5, 6));
    ASSERT_TRUE(path.AddRect(10, 20, 30, 40));
    ASSERT_TRUE(path.Close());
    const int32_t kinds[] = {kVPdfSegmentMove, kVPdfSegmentLine, kVPdfSegmentCurve, kVPdfSegmentRect,
                             kVPdfSegmentClose};
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(path.segments[i].kind, kinds[i]);
    // A line uses only the first two operands, and the unused ones must read as zero. A rectangle
    // fills four, so its last argument, 40, ends up in d.
    EXPECT_EQ(path.segments[1].c, 0);
    EXPECT_EQ(path.segments[3].d, 40);
    EXPECT_EQ(path.segments.Capacity(), 8);
    while (path.segments.Count() < 65536) ASSERT_TRUE(path.LineTo(0, 0));
    EXPECT_FALSE(path.LineTo(0, 0));
    EXPECT_EQ(path.segments.Count(), 65536);
    // Clear gives the block back as well as resetting the count, so a path that reached the limit
    // does not hold on to its memory.
    path.Clear();
    EXPECT_EQ(path.segments.Count(), 0);
    EXPECT_EQ(path.segments.Capacity(), 0);
}

TEST(PdfPageModel, AnnotationIdsAndRemoval) {
    VPdfPage page;
    page.index = 2;
    VPdfAnnotation first;
    first.id = "keep";
    ASSERT_TRUE(page.AddAnnotation(first));
    VPdfAnnotation unnamed;
    ASSERT_TRUE(page.AddAnnotation(unnamed));
    // The generated id holds the page index plus one and the new annotation's position counted
    // from one: index 2 gives p3, and the second record gives 2.
    EXPECT_EQ(Str(page.annotations[1].id), "annot_p3_2");
    EXPECT_EQ(Str(page.annotations[0].id), "keep");
    EXPECT_TRUE(unnamed.id.IsEmpty());  // the caller's record is not touched

    // Empty and null ids match nothing. The next two calls show that the whole id must match:
    // neither a prefix of "keep" nor a longer string starting with it removes the record.
    EXPECT_FALSE(page.RemoveAnnotation(""));
    EXPECT_FALSE(page.RemoveAnnotation(nullptr));
    EXPECT_FALSE(page.RemoveAnnotation("kee"));
    EXPECT_FALSE(page.RemoveAnnotation("keep2"));
    EXPECT_TRUE(page.RemoveAnnotation("keep"));
    ASSERT_EQ(page.annotations.Count(), 1);
    // The later record moves down to slot 0 and keeps the id it was given, so the number in an id
    // does not follow the record's current position.
    EXPECT_EQ(Str(page.annotations[0].id), "annot_p3_2");
}

TEST(PdfPageModel, PageAssignCopiesItemsAndSharesStrings) {
    VPdfPage a;
    Populate(a);
    a.changed = false;  // the copy takes the source's flag, not the one the appends set

    VPdfPage b;
    // The target starts with a run of its own and a set changed flag; both must be replaced by the
    // source's state.
    ASSERT_TRUE(b.AddTextRun(MakeRun("old")));
    ASSERT_TRUE(b.Assign(a));
    ExpectSameItems(a, b);
    EXPECT_FALSE(b.changed);
    EXPECT_EQ(b.index, 4);
    EXPECT_EQ(b.width, 300);
    EXPECT_EQ(b.rotation, 90);
    EXPECT_EQ(Str(b.loadedContents), "12 0 R");
    // Strings and buffers are shared, not duplicated.
    EXPECT_EQ(a.textRuns[0].text.Data(), b.textRuns[0].text.Data());
    EXPECT_EQ(a.images[0].pixels.Data(), b.images[0].pixels.Data());
    // Segment arrays are the copy's own, exactly as large as the source's count.
    EXPECT_NE(a.paths[0].segments.begin(), b.paths[0].segments.begin());
    EXPECT_EQ(b.paths[0].segments.Capacity(), 3);
    // Unlike the segment arrays, the page's own arrays are not trimmed: two runs still sit in a
    // block of 16.
    EXPECT_EQ(b.textRuns.Capacity(), 16);

    a.changed = true;
    ASSERT_TRUE(b.Assign(a));
    EXPECT_TRUE(b.changed);
    VPdfPage fresh;
    ASSERT_TRUE(fresh.InitCopy(a));
    ExpectSameItems(a, fresh);

    // Assigning a page to itself changes nothing.
    const VPdfTextRun* before = a.textRuns.begin();
    // The block address is compared as well as the count, because a self-copy that rebuilt the
    // array would leave the same count behind.
    ASSERT_TRUE(a.Assign(a));
    EXPECT_EQ(a.textRuns.begin(), before);
    EXPECT_EQ(a.textRuns.Count(), 2);
}

TEST(PdfPageModel, PathAssignIsExact) {
    VPdfPath empty;
    VPdfPath target = PathWith(5);
    // Assigning an empty path succeeds and releases the five old segments together with their
    // block.
    ASSERT_TRUE(target.Assign(empty));
    EXPECT_EQ(target.segments.Count(), 0);
    EXPECT_EQ(target.segments.Capacity(), 0);
    VPdfPath source = PathWith(9);
    source.fill = true;
    source.fillColor = 0x11223344;
    source.dashOff = 3;
    ASSERT_TRUE(target.Assign(source));
    EXPECT_EQ(target.segments.Count(), 9);
    // Appending leaves spare room (5 segments have a capacity of 8 in PathSegmentLimitAndKinds),
    // whereas Assign sizes the block to the source's 9 segments.
    EXPECT_EQ(target.segments.Capacity(), 9);
    EXPECT_TRUE(target.fill);
    EXPECT_EQ(target.fillColor, 0x11223344u);
    EXPECT_EQ(target.dashOff, 3);
}

TEST(PdfPageModel, ClearItemsKeepsGeometry) {
    VPdfPage page;
    Populate(page);
    // Populate left changed set, so the flag checked below is reset by this call. Text and loaded
    // contents go with the items, while size and rotation stay.
    page.ClearItems();
    EXPECT_EQ(page.textRuns.Capacity(), 0);
    EXPECT_EQ(page.paths.Count() + page.images.Count() + page.links.Count() + page.annotations.Count(), 0);
    EXPECT_TRUE(page.text.IsEmpty());
    EXPECT_TRUE(page.loadedContents.IsEmpty());
    EXPECT_FALSE(page.changed);
    EXPECT_EQ(page.width, 300);
    EXPECT_EQ(page.rotation, 90);
}

// A full array whose growth fails keeps its records and capacity, and the page its flag.
TEST(PdfPageModel, FailedGrowthLeavesPageUnchanged) {
    VPdfPage page;
    // Fills the first block exactly, so the next text run cannot be stored without growing the
    // array.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(page.AddTextRun(MakeRun("r")));
    page.changed = false;
    const VPdfTextRun* block = page.textRuns.begin();
    {
        // With a budget of 0 no allocation succeeds until the scope ends. The state checks come
        // after the scope, when memory is available again.
        VScopedAllocFailure failing(0);
        EXPECT_FALSE(page.AddTextRun(MakeRun("more")));  // MakeRun() itself may lose its strings; no matter
        // The path has no segments, so the failure comes from the page's path array, which has no
        // block yet.
        EXPECT_FALSE(page.AddPath(PathWith(0)));
        VPdfAnnotation unnamed;
        EXPECT_FALSE(page.AddAnnotation(unnamed));  // the generated id needs memory
    }
    EXPECT_EQ(page.textRuns.Count(), 16);
    EXPECT_EQ(page.textRuns.Capacity(), 16);
    EXPECT_EQ(page.textRuns.begin(), block);
    EXPECT_EQ(page.paths.Count(), 0);
    EXPECT_EQ(page.annotations.Count(), 0);
    EXPECT_FALSE(page.changed);
}

// Every allocation of a page copy fails in turn: each failure leaves the target as it was, and
// some budget lets the copy through.
TEST(PdfPageModel, PageAssignUnderAllocationFailures) {
    VPdfPage source;
    Populate(source);
    bool succeeded = false;
    // The budget is the number of allocations allowed before they start to fail, so raising it by
    // one moves the failure one step further into Assign. The limit of 200 ends the loop if no
    // budget is enough, and the final check then reports it.
    for (int64_t budget = 0; budget < 200 && !succeeded; ++budget) {
        VPdfPage target;
        ASSERT_TRUE(target.AddTextRun(MakeRun("old", 1, 1)));
        // The append set the flag. Clearing it makes a partial copy visible, because the source's
        // own flag is set.
        target.changed = false;
        bool ok;
        {
            VScopedAllocFailure failing(budget);
            ok = target.Assign(source);
        }
        if (ok) {
            ExpectSameItems(source, target);
            succeeded = true;
        } else {
            // A failed Assign must not leave a mixture: the old run is still there and no path
            // from the source has arrived, however late the failure came.
            ASSERT_EQ(target.textRuns.Count(), 1) << "budget " << budget;
            EXPECT_EQ(Str(target.textRuns[0].text), "old");
            EXPECT_EQ(target.paths.Count(), 0);
            EXPECT_FALSE(target.changed);
        }
    }
    EXPECT_TRUE(succeeded);
}

TEST(PdfPageModel, AnnotTypeNames) {
    // "Note" and "Rect" are aliases that share a type with "Text" and "Square". Matching is
    // case-sensitive, so "highlight" is unknown.
    const struct {
        const char* name;
        bool known;
        int32_t type;
    } cases[] = {
        {"Highlight", true, 0},  {"Underline", true, 1}, {"StrikeOut", true, 2}, {"Squiggly", true, 3},
        {"Text", true, 4},       {"Note", true, 4},      {"FreeText", true, 5},  {"Square", true, 6},
        {"Rect", true, 6},       {"Circle", true, 7},    {"Stamp", true, 8},     {"Ink", true, 9},
        {"highlight", false, 0}, {"Line", false, 0},     {"", false, 0},
    };
    for (const auto& c : cases) {
        // A value that no name maps to, so the check below can tell that an unknown name leaves
        // the output untouched.
        int32_t type = -7;
        EXPECT_EQ(VPdfAnnotTypeFromName(c.name, &type), c.known) << c.name;
        EXPECT_EQ(type, c.known ? c.type : -7) << c.name;
    }
    EXPECT_FALSE(VPdfAnnotTypeFromName(nullptr, nullptr));
    EXPECT_STREQ(VPdfAnnotTypeName(9), "Ink");
    // The reverse lookup returns one name per type, so 6 gives "Square" and not its alias "Rect".
    // Numbers outside the known types fall back to "Highlight".
    EXPECT_STREQ(VPdfAnnotTypeName(6), "Square");
    EXPECT_STREQ(VPdfAnnotTypeName(12), "Highlight");
    EXPECT_STREQ(VPdfAnnotTypeName(-1), "Highlight");
}

TEST(PdfPageModel, TextWidthEstimate) {
    // Widths are fractions of the font size: at size 10, "a" gives 5.2 and a multi-byte character
    // 9.6. Letter spacing follows each character, the last included, word spacing is added for a
    // space, and scale is a percentage: "ab" with spacing 1 at 50 gives (6.2 + 6.2) / 2 = 6.2.
    // When editing the byte strings, note that a hex escape swallows any hex digit that follows
    // it, so the ASCII letter after "\xA9" must not be one of a to f.
    const struct {
        const char* text;
        float size, letter, word, scale, expected;
    } cases[] = {
        {"", 12, 0, 0, 100, 0},
        {"abc", 0, 0, 0, 100, 0},
        {"a", 10, 0, 0, 100, 5.2f},
        {"A", 10, 0, 0, 100, 6.2f},
        {"M", 10, 0, 0, 100, 7.6f},
        {"w", 10, 0, 0, 100, 7.6f},
        {"i.", 10, 0, 0, 100, 5.6f},
        {" ", 10, 0, 2, 100, 5.0f},
        {"\xE4\xB8\xAD", 10, 0, 0, 100, 9.6f},      // one 3-byte character
        {"\xC3\xA9x", 10, 0, 0, 100, 9.6f + 5.2f},  // 2-byte character then ASCII
        {"ab", 10, 1, 0, 50, (5.2f + 1 + 5.2f + 1) / 2},
        {"\xE4\xB8", 10, 0, 0, 100, 9.6f},  // cut short by the end of the text
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(VPdfEstimateTextWidth(c.text, c.size, c.letter, c.word, c.scale), c.expected, 1e-4)
            << c.text;
    }
    // Null text measures as zero, the same as an empty string.
    EXPECT_EQ(VPdfEstimateTextWidth(nullptr, 12, 0, 0, 100), 0);
}

TEST(PdfPageModel, AnnotationNormalize) {
    struct Case {
        int32_t type;
        const char* subtype;
        uint32_t rgba, rgb;
        int32_t pageIndex, givenPage;
        int32_t wantType;
        const char* wantSubtype;
        uint32_t wantRgba, wantRgb;
        int32_t wantPage;
    };
    // In these rows, a type of 0 gives way to a known subtype (0 with "Ink" becomes 9), while a
    // non-zero type replaces an empty or "Highlight" subtype. An unknown subtype such as "Polygon"
    // is kept, and so is the alias "Note".
    const Case cases[] = {
        {6, "", 0xFFEB3B99, 0x112233, 0, 0, 6, "Square", 0x112233EE, 0x112233, 0},
        {0, "", 0xFFEB3B99, 0x112233, 0, 0, 0, "Highlight", 0x11223399, 0x112233, 0},
        {0, "Ink", 0x0000FFFF, 0xFFEB3B, -1, 3, 9, "Ink", 0x0000FFFF, 0x0000FF, 3},
        {2, "Highlight", 0xFFEB3B99, 0xFFEB3B, -1, -5, 2, "StrikeOut", 0xFFEB3B99, 0xFFEB3B, 0},
        {5, "Polygon", 0x12345678, 0, 2, 7, 5, "Polygon", 0x12345678, 0x123456, 2},
        {0, "Note", 0xFFEB3B99, 0xFFEB3B, 1, 1, 4, "Note", 0xFFEB3B99, 0xFFEB3B, 1},
    };
    for (const Case& c : cases) {
        VPdfAnnotation a;
        a.type = c.type;
        a.subtype = c.subtype;
        a.color = c.rgba;
        a.rgb = c.rgb;
        a.pageIndex = c.pageIndex;
        // The two colours are reconciled here. If color still has its default 0xFFEB3B99, a
        // changed rgb wins and gets a low byte that depends on the type: 0x112233 becomes
        // 0x112233EE for type 6 and 0x11223399 for type 0. Otherwise color wins and rgb takes its
        // upper three bytes, so 0x12345678 gives 0x123456. A negative page index takes the given
        // page, or 0 if that is negative too.
        a.Normalize(c.givenPage);
        SCOPED_TRACE(c.subtype);
        EXPECT_EQ(a.type, c.wantType);
        EXPECT_EQ(Str(a.subtype), c.wantSubtype);
        EXPECT_EQ(a.color, c.wantRgba);
        EXPECT_EQ(a.rgb, c.wantRgb);
        EXPECT_EQ(a.pageIndex, c.wantPage);
    }
}

TEST(PdfDocumentModel, GrowClearSwapAndHeaderFields) {
    VPdfFile a;
    // Each Grow call gives an empty array its first block: 8 records for pages and fonts, 16 for
    // outline entries and form fields.
    ASSERT_TRUE(a.GrowPages());
    EXPECT_EQ(a.pages.Capacity(), 8);
    VPdfPage* page = a.pages.AppendDefault();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->width, 595);
    a.info.pageCount = 1;
    a.info.title = "A";
    ASSERT_TRUE(a.GrowOutline());
    EXPECT_EQ(a.outline.Capacity(), 16);
    ASSERT_NE(a.outline.AppendDefault(), nullptr);
    ASSERT_TRUE(a.GrowFonts());
    EXPECT_EQ(a.fonts.Capacity(), 8);
    ASSERT_TRUE(a.GrowFormFields());
    EXPECT_EQ(a.formFields.Capacity(), 16);
    a.encryption.userPassword = "secret";
    a.encryption.keyBits = 40;
    a.loadedBytes = VByteBuffer::Zeroed(10);
    a.catalogObjectNumber = 9;
    a.MarkLoaded(true);
    // Recording an error does not undo the loaded flag; b still receives it as set in the swap
    // below.
    a.SetError(5, "bad");

    VPdfFile b;
    // Both documents carry an error, with different codes, so the checks can tell whether Swap
    // exchanged them.
    b.SetError(2, "other");
    b.Swap(a);
    EXPECT_EQ(b.PageCount(), 1);
    EXPECT_EQ(Str(b.info.title), "A");
    EXPECT_EQ(Str(b.encryption.userPassword), "secret");
    EXPECT_EQ(b.encryption.keyBits, 40);
    EXPECT_EQ(b.catalogObjectNumber, 9);
    EXPECT_TRUE(b.IsLoaded());
    EXPECT_FALSE(a.IsLoaded());
    EXPECT_EQ(a.PageCount(), 0);
    EXPECT_EQ(b.ErrorCode(), 2);  // errors stay where they were
    EXPECT_EQ(a.ErrorCode(), 5);
    // Swapping a document with itself must keep its contents.
    b.Swap(b);
    EXPECT_EQ(b.PageCount(), 1);

    VVariantMap* fields = b.HeaderFields();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->Count(), 12);
    EXPECT_EQ(Str(fields->GetString(3)), "A");
    EXPECT_EQ(Str(fields->GetString(2)), "1.7");
    // The map belongs to the caller and has to be released after use.
    VVariantMap::Release(fields);

    // Clear puts the fields back to their defaults instead of zero: the key length returns to 128
    // and the catalog object number to 1. The page and outline blocks are released too.
    b.Clear();
    EXPECT_EQ(b.PageCount(), 0);
    EXPECT_EQ(b.pages.Capacity(), 0);
    EXPECT_EQ(b.outline.Capacity(), 0);
    EXPECT_TRUE(b.encryption.userPassword.IsEmpty());
    EXPECT_EQ(b.encryption.keyBits, 128);
    EXPECT_TRUE(b.loadedBytes.IsEmpty());
    EXPECT_EQ(b.catalogObjectNumber, 1);
    EXPECT_TRUE(b.info.title.IsEmpty());
    EXPECT_TRUE(b.IsLoaded());  // Clear leaves the loaded flag
    EXPECT_EQ(b.ErrorCode(), 2);

    {
        VScopedAllocFailure failing(0);
        // When the map cannot be allocated the result is null, so callers must check it before
        // reading fields.
        EXPECT_EQ(b.HeaderFields(), nullptr);
    }
}

TEST(PdfDocumentModel, ProbeAndRefusedParse) {
    // The marker may follow other bytes; here it starts at offset 5, after a line of junk.
    const std::string good = "junk\n%PDF-1.4\n";
    VPdfFile file;
    EXPECT_TRUE(file.ProbeBytes(reinterpret_cast<const uint8_t*>(good.data()), int32_t(good.size())));
    // The marker is complete here, but seven bytes are too few to be accepted.
    EXPECT_FALSE(VPdfFile::IsPdfData(reinterpret_cast<const uint8_t*>("%PDF-1."), 7));
    // The five bytes "%PDF-" start at offset 1020 and would end at 1025, just past the first 1024
    // bytes, so the data is refused.
    std::string late(1020, ' ');
    late += "%PDF-1.7";
    EXPECT_FALSE(VPdfFile::IsPdfData(reinterpret_cast<const uint8_t*>(late.data()), int32_t(late.size())));
    // Dropping one space moves the marker to offset 1019, where it ends exactly at 1024 and is
    // found.
    late.erase(0, 1);
    EXPECT_TRUE(VPdfFile::IsPdfData(reinterpret_cast<const uint8_t*>(late.data()), int32_t(late.size())));
    // Passing the probe does not mean the data parses: this input has a header but no objects. The
    // refused parse leaves the document unloaded.
    EXPECT_FALSE(file.Parse(reinterpret_cast<const uint8_t*>(good.data()), int32_t(good.size())));
    EXPECT_FALSE(file.IsLoaded());
    // Writing works from the model alone: an empty document is saved as one blank page.
    const VByteBuffer written = file.Serialize();
    EXPECT_TRUE(VPdfFile::IsPdfData(written.Data(), int32_t(written.Size())));
}

}  // namespace
