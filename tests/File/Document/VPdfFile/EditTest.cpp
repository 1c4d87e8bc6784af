// Editing operations of VPdfFile: each keeps the model consistent (page indices, the info's page
// count, annotation ids), and running out of memory leaves the document as it was.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "Base/Container/VVariantMap.h"
#include "support/VFaultAllocator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using vtest::VScopedAllocFailure;

using vtest::Str;

// A page with one text run; its text is built.
void AddTextPage(VPdfFile& doc, const char* text, float width = 595, float height = 842) {
    const int32_t index = doc.AddBlankPage(width, height);
    // ASSERT_* returns from this helper only, so a failure here does not stop the calling test;
    // its later checks then run on a document that lacks the page.
    ASSERT_GE(index, 0);
    VPdfPage* page = doc.GetPage(index);
    VPdfTextRun run;
    run.text = text;
    run.x = 72;
    run.y = 72;
    run.width = 100;
    ASSERT_TRUE(page->AddTextRun(run));
    // The run has to be stored first, because the page text is made from the runs; without this
    // call Describe and GetPageText would not show the text given here.
    ASSERT_TRUE(page->BuildTextAndContentBox());
}

// The page number is not checked against a document, which lets the deletion test store an entry
// for page 9 of a five-page file.
VPdfOutlineEntry Entry(const char* title, int32_t page) {
    VPdfOutlineEntry entry;
    entry.title = title;
    entry.pageIndex = page;
    return entry;
}

// Everything a test may want to see unchanged, as text.
std::string Describe(const VPdfFile& doc) {
    // Tests compare this text before and after a refused or failed call, so a change is noticed
    // only if its field is written here. Passwords, links and the contents of paths are left out;
    // a new field that must survive failures has to be added.
    std::string s = "loaded=" + std::to_string(doc.IsLoaded()) + " pages=" + std::to_string(doc.PageCount()) +
                    " infoPages=" + std::to_string(doc.info.pageCount) + " title=" + Str(doc.info.title) +
                    "\n";
    for (const VPdfPage& page : doc.pages) {
        s += "page " + std::to_string(page.index) + " " + std::to_string(page.width) + "x" +
             std::to_string(page.height) + " rot " + std::to_string(page.rotation) + " changed " +
             std::to_string(page.changed) + " text [" + Str(page.text) + "] box " +
             std::to_string(page.contentBox.x) + "," + std::to_string(page.contentBox.width) + " runs " +
             std::to_string(page.textRuns.Count()) + " paths " + std::to_string(page.paths.Count()) +
             " annots";
        // Only the ids are listed, which shows an annotation added, removed or reordered, but not
        // one whose colour or position changed.
        for (const VPdfAnnotation& a : page.annotations) s += " " + Str(a.id);
        s += "\n";
    }
    for (const VPdfOutlineEntry& entry : doc.outline)
        s += "outline " + Str(entry.title) + "->" + std::to_string(entry.pageIndex) + "\n";
    for (const VPdfFormField& field : doc.formFields)
        s += "field " + Str(field.name) + "=" + Str(field.value) + " " + Str(field.fieldType) + " w" +
             std::to_string(field.widgetObjectNumber) + "\n";
    return s;
}

// Consistency every operation must keep.
void ExpectConsistent(const VPdfFile& doc) {
    // The page count is held twice, in the info and as the length of the page array, and each page
    // also stores its own position. Adding or deleting a page therefore has to update all three.
    EXPECT_EQ(doc.info.pageCount, doc.PageCount());
    for (int32_t i = 0; i < doc.PageCount(); ++i) {
        EXPECT_EQ(doc.pages[i].index, i);
        for (const VPdfAnnotation& a : doc.pages[i].annotations) EXPECT_FALSE(a.id.IsEmpty());
    }
}

// A small document: three pages with text, a path, an annotation, an outline and a form field.
void MakeFixture(VPdfFile& doc) {
    ASSERT_TRUE(doc.CreateNew("Fixture", "Tester"));
    AddTextPage(doc, "one");
    // The middle page differs from its neighbours in size and is the only one with a path, so a
    // copy of it can be told from a copy of another page.
    AddTextPage(doc, "two", 300, 400);
    AddTextPage(doc, "three");
    VPdfPath path;
    ASSERT_TRUE(path.AddRect(10, 10, 50, 50));
    ASSERT_TRUE(doc.GetPage(1)->AddPath(path));
    VPdfAnnotation note;
    note.id = "n1";
    ASSERT_TRUE(doc.AddAnnotation(0, note));
    ASSERT_TRUE(doc.AddOutlineEntry(Entry("first", 0)));
    ASSERT_TRUE(doc.AddOutlineEntry(Entry("last", 2)));
    VPdfFormField field;
    field.name = "name";
    field.value = "v";
    field.widgetObjectNumber = 12;
    ASSERT_TRUE(doc.UpsertFormField(field));
    doc.encryption.userPassword = "pw";
}

TEST(PdfEdit, CreateNewAndHeaderFields) {
    VPdfFile doc;
    // Leftovers of an earlier document: CreateNew has to clear both the password and the encrypted
    // flag. The null author must become an empty string.
    doc.encryption.ownerPassword = "old";
    doc.info.encrypted = true;
    ASSERT_TRUE(doc.CreateNew("T", nullptr));
    EXPECT_TRUE(doc.IsLoaded());
    EXPECT_EQ(doc.PageCount(), 0);
    EXPECT_EQ(Str(doc.info.title), "T");
    EXPECT_TRUE(doc.info.author.IsEmpty());
    EXPECT_EQ(Str(doc.info.creator), "Orvane PDF (Velmor Core)");
    EXPECT_EQ(Str(doc.info.producer), "Velmor Core VPdfFile Engine 1.7");
    EXPECT_FALSE(doc.info.encrypted);
    EXPECT_TRUE(doc.encryption.ownerPassword.IsEmpty());
    VVariantMap* fields = doc.HeaderFields();
    ASSERT_NE(fields, nullptr);
    // A payload of 0 says little by itself, so the type is checked with it: field 1 is a UInt32
    // and field 9 a Byte.
    EXPECT_EQ(fields->Get(1).type, kVVariantUInt32);
    EXPECT_EQ(fields->Get(1).payload, 0u);
    EXPECT_EQ(fields->Get(9).type, kVVariantByte);
    EXPECT_EQ(fields->Get(9).payload, 0u);
    EXPECT_EQ(fields->Get(10).payload, 1u);
    EXPECT_EQ(Str(fields->GetString(2)), "1.7");
    EXPECT_EQ(Str(fields->GetString(7)), "Orvane PDF (Velmor Core)");
    // The map belongs to the caller, who has to release it after the last read.
    VVariantMap::Release(fields);
}

TEST(PdfEdit, BlankPages) {
    // 36 is the boundary: a page of 36 by 36 gets the default 595 by 842, while a width of 36.5 is
    // kept. Zero and negative sizes get the default too, which is why other tests simply pass 0,
    // 0.
    const struct {
        float width, height, wantWidth, wantHeight;
    } cases[] = {
        {36, 36, 595, 842},
        {36.5f, 100, 36.5f, 100},
        {0, -5, 595, 842},
        {612, 792, 612, 792},
    };
    VPdfFile doc;
    int32_t expected = 0;
    for (const auto& c : cases) {
        // The call returns the index of the new page, compared with the value before the
        // increment: 0, 1, 2, 3.
        ASSERT_EQ(doc.AddBlankPage(c.width, c.height), expected++);
        const VPdfPage* page = doc.GetPage(doc.PageCount() - 1);
        EXPECT_EQ(page->width, c.wantWidth);
        EXPECT_EQ(page->height, c.wantHeight);
        EXPECT_EQ(page->contentBox.x, 36);
        EXPECT_EQ(page->contentBox.y, 36);
        EXPECT_EQ(page->contentBox.width, c.wantWidth);
        EXPECT_EQ(page->contentBox.height, c.wantHeight);
        // A new blank page does not count as changed, unlike a copied or a stamped page.
        EXPECT_FALSE(page->changed);
    }
    EXPECT_TRUE(doc.IsLoaded());
    ExpectConsistent(doc);
    EXPECT_EQ(doc.GetPage(-1), nullptr);
    EXPECT_EQ(doc.GetPage(4), nullptr);
    EXPECT_TRUE(doc.GetPageText(9).IsEmpty());
}

TEST(PdfEdit, AllTextSeparators) {
    VPdfFile doc;
    const char* texts[] = {"", "a", "", "b"};
    for (const char* t : texts) {
        ASSERT_GE(doc.AddBlankPage(0, 0), 0);
        // The text is set directly, with no runs behind it, so empty pages can be placed both
        // before and between pages with text.
        doc.GetPage(doc.PageCount() - 1)->text = t;
    }
    // Two line breaks go before a page only once there is some output. The first empty page adds
    // nothing, "a" starts the text, the second empty page adds one pair of breaks and "b" another,
    // which makes four in a row.
    EXPECT_EQ(Str(doc.GetAllText()), "a\n\n\n\nb");
    EXPECT_EQ(Str(doc.GetPageText(1)), "a");
    VPdfFile empty;
    EXPECT_TRUE(empty.GetAllText().IsEmpty());
}

TEST(PdfEdit, AppendPageCopyWithinAndAcrossDocuments) {
    VPdfFile source;
    MakeFixture(source);
    VPdfPage* original = source.GetPage(1);
    // These three values must not reach the copy: the object number goes back to 0, the loaded
    // contents are emptied, and the wrong text shows whether the copy builds its own from the run
    // "two".
    original->sourceObjectNumber = 17;
    original->loadedContents = "5 0 R";
    original->text = "stale";

    VPdfFile target;
    ASSERT_EQ(target.AppendPageCopy(*original), 0);
    const VPdfPage* copy = target.GetPage(0);
    EXPECT_EQ(copy->index, 0);
    EXPECT_EQ(copy->sourceObjectNumber, 0);
    EXPECT_TRUE(copy->changed);
    EXPECT_TRUE(copy->loadedContents.IsEmpty());
    EXPECT_EQ(Str(copy->text), "two");  // rebuilt from the runs
    EXPECT_EQ(copy->paths.Count(), 1);
    EXPECT_EQ(copy->width, 300);
    EXPECT_TRUE(target.IsLoaded());
    ExpectConsistent(target);

    // A copy of a page of the same document, taken while the array grows under it.
    VPdfFile doc;
    AddTextPage(doc, "p0");
    // The argument is a reference into the array that the call enlarges, so the page has to be
    // copied before the old storage is given up. Each round copies the previous copy, and the
    // indices run from 1 to 20.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(doc.AppendPageCopy(*doc.GetPage(doc.PageCount() - 1)), i + 1);
    EXPECT_EQ(Str(doc.GetPageText(20)), "p0");
    ExpectConsistent(doc);
}

TEST(PdfEdit, DeletePageRetargetsOutline) {
    VPdfFile one;
    AddTextPage(one, "only");
    // A document keeps at least one page, so deleting the only one is refused.
    EXPECT_FALSE(one.DeletePage(0));
    EXPECT_EQ(one.PageCount(), 1);

    VPdfFile doc;
    const char* names[] = {"p0", "p1", "p2", "p3", "p4"};
    for (const char* n : names) AddTextPage(doc, n);
    ASSERT_TRUE(doc.AddOutlineEntry(Entry("to3", 3)));
    ASSERT_TRUE(doc.AddOutlineEntry(Entry("to0", 0)));
    ASSERT_TRUE(doc.AddOutlineEntry(Entry("to1", 1)));
    ASSERT_TRUE(doc.AddOutlineEntry(Entry("to4", 4)));
    ASSERT_TRUE(doc.AddOutlineEntry(Entry("to9", 9)));
    EXPECT_FALSE(doc.DeletePage(-1));
    EXPECT_FALSE(doc.DeletePage(5));
    ASSERT_TRUE(doc.DeletePage(1));
    ExpectConsistent(doc);
    EXPECT_EQ(Str(doc.GetPageText(1)), "p2");
    // Page 1 is gone and pages 0 to 3 remain. Targets past it move down, 3 to 2 and 4 to 3; the
    // entry on the deleted page stays at 1, now "p2"; the one for page 9 is held to the last page,
    // 3.
    const int32_t want[] = {2, 0, 1, 3, 3};
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(doc.GetOutlineEntry(i)->pageIndex, want[i]) << i;
    ASSERT_TRUE(doc.DeletePage(3));  // the last page: entries on it go to the new last page
    EXPECT_EQ(doc.GetOutlineEntry(3)->pageIndex, 2);
    ExpectConsistent(doc);
}

TEST(PdfEdit, Rotation) {
    // Results lie in 0 to 359, also for negative turns: 270 - 720 is -450, which leaves -90 and so
    // 270. The INT_MAX row starting at 359 is added up in 64 bits, since the sum does not fit an
    // int32_t; it gives 126. INT_MIN leaves -128, so 232.
    const struct {
        int32_t start, degrees, expected;
    } cases[] = {
        {0, -90, 270},
        {0, 450, 90},
        {90, 270, 0},
        {270, -720, 270},
        {0, INT_MAX, INT_MAX % 360},
        {359, INT_MAX, int32_t((359LL + INT_MAX) % 360)},
        {0, INT_MIN, ((INT_MIN % 360) + 360) % 360},
    };
    VPdfFile doc;
    ASSERT_GE(doc.AddBlankPage(0, 0), 0);
    for (const auto& c : cases) {
        doc.GetPage(0)->rotation = c.start;
        ASSERT_TRUE(doc.RotatePage(0, c.degrees));
        EXPECT_EQ(doc.GetPage(0)->rotation, c.expected) << c.start << " + " << c.degrees;
    }
    EXPECT_FALSE(doc.RotatePage(1, 90));
    ASSERT_GE(doc.AddBlankPage(0, 0), 0);
    // The last row left this page at 232; both pages must start from 0 for the common turn to give
    // 270 on each.
    doc.GetPage(0)->rotation = 0;
    ASSERT_TRUE(doc.RotateAllPages(-90));
    EXPECT_EQ(doc.GetPage(0)->rotation, 270);
    EXPECT_EQ(doc.GetPage(1)->rotation, 270);
    VPdfFile empty;
    EXPECT_FALSE(empty.RotateAllPages(90));
}

TEST(PdfEdit, ExtractPages) {
    VPdfFile source;
    MakeFixture(source);
    source.info.encrypted = true;
    source.info.unlocked = false;
    source.info.subject = "S";

    VPdfFile target;
    target.encryption.userPassword = "secret";
    AddTextPage(target, "old");
    // The list sets the order and may repeat a page; 99 does not exist and is skipped. Four
    // numbers thus give three pages, "three", "one", "three", in place of the target's old page.
    const int32_t list[] = {2, 0, 2, 99};
    ASSERT_TRUE(source.ExtractPagesTo(list, 4, target));
    ExpectConsistent(target);
    ASSERT_EQ(target.PageCount(), 3);
    EXPECT_EQ(Str(target.GetPageText(0)), "three");
    EXPECT_EQ(Str(target.GetPageText(1)), "one");
    EXPECT_EQ(Str(target.GetPageText(2)), "three");
    // Title and subject come from the source, but its encryption state does not: the source was
    // marked encrypted and locked, and the target must be neither.
    EXPECT_FALSE(target.info.encrypted);
    EXPECT_TRUE(target.info.unlocked);
    EXPECT_EQ(Str(target.info.title), "Fixture");
    EXPECT_EQ(Str(target.info.subject), "S");
    // Neither the target's own "secret" nor the "pw" of the source may remain.
    EXPECT_TRUE(target.encryption.userPassword.IsEmpty());
    EXPECT_EQ(target.outline.Count(), 0);
    EXPECT_EQ(target.formFields.Count(), 0);
    EXPECT_TRUE(target.IsLoaded());

    // Refused arguments leave the target alone.
    const std::string before = Describe(target);
    // A null list or a count of zero is refused before the target is touched, unlike a list whose
    // pages are all missing, which clears it.
    EXPECT_FALSE(source.ExtractPagesTo(nullptr, 2, target));
    EXPECT_FALSE(source.ExtractPagesTo(list, 0, target));
    EXPECT_EQ(Describe(target), before);

    // No listed page exists: the target is cleared, keeps the information, and has no pages.
    const int32_t missing[] = {7, -1};
    EXPECT_FALSE(source.ExtractPagesTo(missing, 2, target));
    EXPECT_EQ(target.PageCount(), 0);
    EXPECT_EQ(Str(target.info.title), "Fixture");
    EXPECT_TRUE(target.IsLoaded());

    // Extracting into the document itself.
    const int32_t self[] = {1};
    // Source and target are one object here, so the wanted page has to be copied out before the
    // target's pages are cleared.
    ASSERT_TRUE(source.ExtractPagesTo(self, 1, source));
    ASSERT_EQ(source.PageCount(), 1);
    EXPECT_EQ(Str(source.GetPageText(0)), "two");
    ExpectConsistent(source);
}

TEST(PdfEdit, AppendDocument) {
    VPdfFile base;
    for (const char* t : {"a0", "a1", "a2"}) AddTextPage(base, t);
    ASSERT_TRUE(base.AddOutlineEntry(Entry("base", 1)));
    VPdfFile other;
    AddTextPage(other, "b0");
    AddTextPage(other, "b1");
    ASSERT_TRUE(other.AddOutlineEntry(Entry("other", 1)));
    ASSERT_TRUE(base.AppendDocument(other));
    ExpectConsistent(base);
    ASSERT_EQ(base.PageCount(), 5);
    EXPECT_EQ(Str(base.GetPageText(3)), "b0");
    EXPECT_EQ(Str(base.GetPageText(4)), "b1");
    ASSERT_EQ(base.outline.Count(), 2);
    // Targets of the appended outline move by the number of pages already there: 1 + 3 = 4.
    EXPECT_EQ(base.GetOutlineEntry(1)->pageIndex, 4);
    EXPECT_EQ(other.PageCount(), 2);  // the source is not changed

    // Both arrays grow while they are being read, so the counts have to be those from before the
    // call; a loop over the live count would keep meeting its own additions. The copied entry for
    // page 4 moves by 5 to page 9.
    ASSERT_TRUE(base.AppendDocument(base));  // doubles itself
    EXPECT_EQ(base.PageCount(), 10);
    EXPECT_EQ(base.outline.Count(), 4);
    EXPECT_EQ(base.GetOutlineEntry(3)->pageIndex, 9);
    EXPECT_EQ(Str(base.GetPageText(9)), "b1");
    ExpectConsistent(base);

    VPdfFile empty;
    EXPECT_FALSE(base.AppendDocument(empty));
    EXPECT_EQ(base.PageCount(), 10);
}

TEST(PdfEdit, StampText) {
    VPdfFile doc;
    AddTextPage(doc, "wide");
    AddTextPage(doc, "narrow", 40, 400);
    EXPECT_FALSE(doc.StampTextOnAllPages(nullptr, 20, 0));
    EXPECT_FALSE(doc.StampTextOnAllPages("", 20, 0));
    VPdfFile empty;
    EXPECT_FALSE(empty.StampTextOnAllPages("x", 20, 0));

    // A size of 8 is too small and is replaced by 28, whereas the 12 used at the end of this test
    // is kept.
    ASSERT_TRUE(doc.StampTextOnAllPages("DRAFT", 8, 0xFF000080));
    const float width = VPdfEstimateTextWidth("DRAFT", 28, 0, 0, 100);
    // The stamp follows the page's own run, hence index 1. This reference and the one to the
    // narrow page are not used after the next stamp, which adds runs and may move the array.
    const VPdfTextRun& wide = doc.GetPage(0)->textRuns[1];
    EXPECT_EQ(Str(wide.fontName), "Helvetica-Bold");
    EXPECT_FLOAT_EQ(wide.fontSize, 28);
    EXPECT_FLOAT_EQ(wide.lineHeight, 33.6f);
    EXPECT_FLOAT_EQ(wide.width, width);
    EXPECT_FLOAT_EQ(wide.x, (595 - width) / 2);
    EXPECT_FLOAT_EQ(wide.y, 0.46f * 842);
    EXPECT_EQ(wide.color, 0xFF000080u);
    const VPdfTextRun& narrow = doc.GetPage(1)->textRuns[1];
    // Centring on a page 40 wide could give an x of at most 20, so the left limit of 36 applies
    // instead.
    EXPECT_FLOAT_EQ(narrow.x, 36);
    EXPECT_FLOAT_EQ(narrow.y, 0.46f * 400);
    EXPECT_EQ(Str(doc.GetPageText(0)), "wide\nDRAFT");
    EXPECT_TRUE(doc.GetPage(1)->changed);

    ASSERT_TRUE(doc.StampTextOnAllPages("x", 12, 0));
    EXPECT_FLOAT_EQ(doc.GetPage(0)->textRuns[2].fontSize, 12);
}

TEST(PdfEdit, StampRefusedWhenAPageIsFullChangesNoPage) {
    VPdfFile doc;
    AddTextPage(doc, "first");
    // The full page comes second on purpose: stamping page by page would already have altered the
    // first one when the limit is met. Room on every page has to be checked before any is changed.
    AddTextPage(doc, "full");
    VPdfPage* full = doc.GetPage(1);
    VPdfTextRun run;
    while (full->textRuns.Count() < VPdfLimits::kTextRunsMax) ASSERT_TRUE(full->AddTextRun(run));
    const std::string before = Describe(doc);
    EXPECT_FALSE(doc.StampTextOnAllPages("x", 20, 0));
    EXPECT_EQ(Describe(doc), before);
}

TEST(PdfEdit, Annotations) {
    VPdfFile doc;
    for (int i = 0; i < 5; ++i) ASSERT_GE(doc.AddBlankPage(0, 0), 0);
    VPdfAnnotation given;
    given.id = "g";
    ASSERT_TRUE(doc.AddAnnotation(4, given));
    given.id = "h";
    ASSERT_TRUE(doc.AddAnnotation(4, given));
    VPdfAnnotation square;
    square.type = kVPdfAnnotSquare;
    square.subtype = "";
    square.rgb = 0x112233;
    square.pageIndex = -3;
    ASSERT_TRUE(doc.AddAnnotation(4, square));
    const VPdfAnnotation& stored = doc.GetPage(4)->annotations[2];
    // A missing id is made from the page counted from 1 and the annotation's number: index 4 gives
    // 5, and this is the third annotation.
    EXPECT_EQ(Str(stored.id), "annot_5_3");
    // The page given in the call wins over the -3 in the annotation, the empty subtype is filled
    // from the type, and the colour is the rgb value moved up by one byte with EE as the low byte.
    EXPECT_EQ(stored.pageIndex, 4);
    EXPECT_EQ(Str(stored.subtype), "Square");
    EXPECT_EQ(stored.color, 0x112233EEu);
    EXPECT_FALSE(doc.GetPage(4)->changed);
    EXPECT_FALSE(doc.AddAnnotation(5, square));
    EXPECT_FALSE(doc.AddAnnotation(-1, square));
    EXPECT_EQ(doc.CountAnnotations(), 3);

    EXPECT_FALSE(doc.DeleteAnnotation(5, "g"));
    EXPECT_FALSE(doc.DeleteAnnotation(4, "missing"));
    // Later annotations move down, so "h" becomes the first, and the reference taken above must
    // not be used any more.
    EXPECT_TRUE(doc.DeleteAnnotation(4, "g"));
    EXPECT_EQ(doc.CountAnnotations(), 2);
    EXPECT_EQ(Str(doc.GetPage(4)->annotations[0].id), "h");
}

TEST(PdfEdit, FormFields) {
    VPdfFile doc;
    VPdfFormField field;
    EXPECT_FALSE(doc.UpsertFormField(field));  // no name
    field.name = "a";
    field.fieldType = "";
    field.pageIndex = -2;
    field.widgetObjectNumber = 12;
    ASSERT_TRUE(doc.UpsertFormField(field));
    VPdfFormField got;
    ASSERT_TRUE(doc.GetFormField(0, got));
    EXPECT_EQ(Str(got.fieldType), "Tx");
    EXPECT_EQ(got.pageIndex, 0);
    EXPECT_FALSE(doc.GetFormField(1, got));

    VPdfFormField replacement;
    replacement.name = "a";
    replacement.fieldType = "Btn";
    replacement.value = "On";
    replacement.widgetObjectNumber = 0;
    ASSERT_TRUE(doc.UpsertFormField(replacement));
    ASSERT_EQ(doc.formFields.Count(), 1);
    // An upsert under an existing name replaces type and value in place, but a widget number of 0
    // does not overwrite the known 12.
    EXPECT_EQ(doc.formFields[0].widgetObjectNumber, 12);
    EXPECT_EQ(Str(doc.formFields[0].fieldType), "Btn");

    VPdfFormField locked;
    locked.name = "ro";
    locked.value = "keep";
    locked.readOnly = true;
    ASSERT_TRUE(doc.UpsertFormField(locked));

    // The old content shows that a failed lookup empties the output instead of leaving it alone.
    VString value = "junk";
    EXPECT_FALSE(doc.GetFieldValue("A", value));  // exact, case-sensitive
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_FALSE(doc.GetFieldValue(nullptr, value));
    ASSERT_TRUE(doc.GetFieldValue("a", value));
    EXPECT_EQ(Str(value), "On");
    EXPECT_FALSE(doc.SetFieldValue("ro", "new"));
    ASSERT_TRUE(doc.GetFieldValue("ro", value));
    EXPECT_EQ(Str(value), "keep");
    EXPECT_FALSE(doc.SetFieldValue("", "x"));
    EXPECT_FALSE(doc.SetFieldValue("zz", "x"));
    // Null empties the value but keeps the field: the lookup still succeeds, where an unknown name
    // makes it fail.
    ASSERT_TRUE(doc.SetFieldValue("a", nullptr));
    ASSERT_TRUE(doc.GetFieldValue("a", value));
    EXPECT_TRUE(value.IsEmpty());
    ASSERT_TRUE(doc.SetFieldValue("a", "Off"));
    ASSERT_TRUE(doc.GetFieldValue("a", value));
    EXPECT_EQ(Str(value), "Off");
}

// Every operation, run with every allocation budget until it succeeds: each failure leaves the
// document exactly as it was (ExtractPagesTo: the target too), and the model stays consistent.
TEST(PdfEdit, AllocationFailuresLeaveTheDocumentUnchanged) {
    // The first argument is the filled fixture document, the second a one-page document that
    // serves as source or target; the result tells whether the operation succeeded.
    struct Op {
        const char* name;
        std::function<bool(VPdfFile&, VPdfFile&)> run;
    };
    const Op ops[] = {
        {"CreateNew", [](VPdfFile& d, VPdfFile&) { return d.CreateNew("new title", "new author"); }},
        {"AddBlankPage",
         [](VPdfFile& d, VPdfFile&) {
             // Fill the page array's first block so that the add must grow it.
             return d.AddBlankPage(100, 100) >= 0;
         }},
        {"AppendPageCopy", [](VPdfFile& d, VPdfFile&) { return d.AppendPageCopy(*d.GetPage(1)) >= 0; }},
        {"AppendPageCopy across",
         [](VPdfFile& d, VPdfFile& o) { return d.AppendPageCopy(*o.GetPage(0)) >= 0; }},
        {"ExtractPagesTo",
         [](VPdfFile& d, VPdfFile& o) {
             const int32_t list[] = {2, 0};
             return d.ExtractPagesTo(list, 2, o);
         }},
        {"StampTextOnAllPages", [](VPdfFile& d, VPdfFile&) { return d.StampTextOnAllPages("STAMP", 30, 0); }},
        {"AddAnnotation", [](VPdfFile& d, VPdfFile&) { return d.AddAnnotation(1, VPdfAnnotation()); }},
        {"UpsertFormField new",
         [](VPdfFile& d, VPdfFile&) {
             VPdfFormField f;
             f.name = "other";
             f.fieldType = "";
             return d.UpsertFormField(f);
         }},
        {"SetFieldValue", [](VPdfFile& d, VPdfFile&) { return d.SetFieldValue("name", "a longer value"); }},
        {"AddOutlineEntry", [](VPdfFile& d, VPdfFile&) { return d.AddOutlineEntry(VPdfOutlineEntry()); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        bool succeeded = false;
        int failures = 0;
        // Raising the budget by one each round moves the failure to the next allocation, and the
        // first success ends the search. The limit of 400 makes an operation that never succeeds
        // fail the check below instead of looping on.
        for (int64_t budget = 0; budget < 400 && !succeeded; ++budget) {
            VPdfFile doc;
            MakeFixture(doc);
            // Fill the first blocks of the document arrays so that appends must grow them.
            while (doc.PageCount() < 8) AddTextPage(doc, "more");
            while (doc.outline.Count() < 16) ASSERT_TRUE(doc.AddOutlineEntry(Entry("e", 0)));
            // The fixture already has one field, so fifteen more make sixteen.
            for (int i = 1; i < 16; ++i) {
                VPdfFormField f;
                f.name = VString::Format("f%d", i);
                ASSERT_TRUE(doc.UpsertFormField(f));
            }
            VPdfFile other;
            AddTextPage(other, "other page");
            const std::string before = Describe(doc);
            const std::string otherBefore = Describe(other);
            bool ok;
            {
                // The inner block ends the failing before the checks, because Describe and the
                // test macros allocate memory themselves.
                VScopedAllocFailure failing(budget);
                ok = op.run(doc, other);
            }
            ExpectConsistent(doc);
            ExpectConsistent(other);
            if (ok) {
                succeeded = true;
                // Success must be visible in one of the two documents, so an operation that
                // returns true without doing anything is caught. The texts are joined because
                // ExtractPagesTo changes only the second.
                EXPECT_NE(Describe(doc) + Describe(other), before + otherBefore);
            } else {
                ++failures;
                ASSERT_EQ(Describe(doc), before) << "budget " << budget;
                ASSERT_EQ(Describe(other), otherBefore) << "budget " << budget;
            }
        }
        EXPECT_TRUE(succeeded);
        // At least one round has to fail, otherwise the failing allocations never reached the
        // operation and nothing was tested.
        EXPECT_GT(failures, 0);
    }
}

// AppendDocument keeps the pages it could store when memory runs out part way.
TEST(PdfEdit, AppendDocumentUnderAllocationFailures) {
    bool succeeded = false;
    for (int64_t budget = 0; budget < 400 && !succeeded; ++budget) {
        VPdfFile doc;
        AddTextPage(doc, "base");
        VPdfFile other;
        for (int i = 0; i < 12; ++i) AddTextPage(other, "o");
        ASSERT_TRUE(other.AddOutlineEntry(Entry("o", 11)));
        bool ok;
        {
            VScopedAllocFailure failing(budget);
            ok = doc.AppendDocument(other);
        }
        ExpectConsistent(doc);
        EXPECT_EQ(Str(doc.GetPageText(0)), "base");
        if (ok) {
            succeeded = true;
            EXPECT_EQ(doc.PageCount(), 13);
        } else {
            // A false result has to go with missing pages: once all 12 are stored beside the base
            // page, the call must report success.
            EXPECT_LT(doc.PageCount(), 13);
        }
    }
    EXPECT_TRUE(succeeded);
}

}  // namespace
