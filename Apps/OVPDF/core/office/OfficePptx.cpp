// OfficePresentation::WritePptx: a PresentationML package (ECMA-376 Part 1, 19) with one slide per
// model slide (a title and a body placeholder) and a notes slide for every slide with notes. Besides
// the slides the package holds what a presentation must have to open without repair: one slide
// master with one layout, a notes master, their themes, the group-shape properties of every shape
// tree and the notes size, with relationships from each slide to its layout and to its notes.
#include "Apps/OVPDF/core/office/OfficeModel.h"
#include "Apps/OVPDF/core/office/OfficePackage.h"

#include "Base/Buffer/VByteBuffer.h"

namespace {

// Each of these is paired with a part name in WritePptx. OfficeOverride keeps only the pointer,
// which stays valid because the strings are static.
constexpr const char kContentPresentation[] =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";
constexpr const char kContentSlide[] =
    "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
constexpr const char kContentNotesSlide[] =
    "application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml";
constexpr const char kContentSlideMaster[] =
    "application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml";
constexpr const char kContentSlideLayout[] =
    "application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml";
constexpr const char kContentNotesMaster[] =
    "application/vnd.openxmlformats-officedocument.presentationml.notesMaster+xml";
constexpr const char kContentTheme[] = "application/vnd.openxmlformats-officedocument.theme+xml";

// The start of a shape tree: the group's own (empty) properties.
constexpr const char kTreeStart[] =
    "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr/>";

// The colour map of both masters: background and text colours from the theme's light and dark ones.
constexpr const char kColorMap[] =
    "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
    "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
    "folHlink=\"folHlink\"/>";

// The declaration and root start tag: namespaces a, r (when the part refers to relationships) and p,
// then any further attributes.
VString RootStart(const char* element, bool relationships, const char* attributes = "") {
    // An r:id attribute is only well-formed when the prefix r is declared on the root, so parts
    // that write one must pass true. The attributes follow the last namespace directly and
    // therefore have to begin with a space.
    if (relationships)
        return VString::Format("%s<p:%s xmlns:a=\"%s\" xmlns:r=\"%s\" xmlns:p=\"%s\"%s>",
                               kOfficeXmlDeclaration, element, kOfficeNsDrawing, kOfficeNsOfficeRelationships,
                               kOfficeNsPresentation, attributes);
    return VString::Format("%s<p:%s xmlns:a=\"%s\" xmlns:p=\"%s\"%s>", kOfficeXmlDeclaration, element,
                           kOfficeNsDrawing, kOfficeNsPresentation, attributes);
}

// One placeholder shape: id, name and the placeholder attributes; the position when given (masters);
// the text as one paragraph of one run, or no paragraph text at all for masters and layouts.
void AppendShape(VString& xml, int32_t id, const char* name, const char* placeholder, const char* position,
                 const VString* text, bool listStyle) {
    // Name and placeholder go in unescaped, so they must be valid XML already. The id must be
    // unique within the shape tree; the group itself has 1, which is why callers start at 2.
    xml.Append(
        VString::Format("<p:sp><p:nvSpPr><p:cNvPr id=\"%d\" name=\"%s\"/><p:cNvSpPr/><p:nvPr><p:ph %s/>"
                        "</p:nvPr></p:nvSpPr>",
                        id, name, placeholder));
    // Empty shape properties let a placeholder inherit its position: a slide takes it from the
    // layout, and the layout, which gives none either, from the master.
    if (position != nullptr) xml.Append(VString::Format("<p:spPr>%s</p:spPr>", position));
    else xml.AppendCStr("<p:spPr/>");
    xml.AppendCStr(listStyle ? "<p:txBody><a:bodyPr/><a:lstStyle/><a:p>" : "<p:txBody><a:bodyPr/><a:p>");
    // Null and empty differ: an empty text still gets a run, a null one leaves the paragraph
    // without any.
    if (text != nullptr) {
        xml.AppendCStr("<a:r><a:t>");
        xml.Append(EscapeXmlText(*text));
        xml.AppendCStr("</a:t></a:r>");
    }
    xml.AppendCStr("</a:p></p:txBody></p:sp>");
}

// Positions are in EMU, 914400 to the inch. The title is 9 inches wide with half an inch on either
// side: 457200 + 8229600 + 457200 = 9144000, the slide width set in WritePptx.
constexpr const char kTitlePosition[] =
    "<a:xfrm><a:off x=\"457200\" y=\"274638\"/><a:ext cx=\"8229600\" cy=\"1143000\"/></a:xfrm>";
// The body starts below the title, which ends at 274638 + 1143000 = 1417638, and ends at 1600200 +
// 4525963 = 6126163, within the slide height of 6858000.
constexpr const char kBodyPosition[] =
    "<a:xfrm><a:off x=\"457200\" y=\"1600200\"/><a:ext cx=\"8229600\" cy=\"4525963\"/></a:xfrm>";

// The placeholder types and the body's idx are the same here, in the layout and in the master,
// since that is how a slide's shape finds the one it inherits from. Change them in all three
// together.
VString SlideXml(const OfficeSlide& slide) {
    VString xml = RootStart("sld", true);
    xml.AppendCStr(kTreeStart);
    AppendShape(xml, 2, "Title 1", "type=\"title\"", nullptr, &slide.title, true);
    AppendShape(xml, 3, "Content Placeholder 2", "type=\"body\" idx=\"1\"", nullptr, &slide.body, true);
    xml.AppendCStr("</p:spTree></p:cSld></p:sld>");
    return xml;
}

// No r prefix is declared, as nothing in this part names a relationship by id; its links to the
// slide and the notes master are found by type in its relationships part.
VString NotesXml(const OfficeSlide& slide) {
    VString xml = RootStart("notes", false);
    xml.AppendCStr(kTreeStart);
    AppendShape(xml, 2, "Notes Placeholder", "type=\"body\" idx=\"1\"", nullptr, &slide.notes, false);
    xml.AppendCStr("</p:spTree></p:cSld></p:notes>");
    return xml;
}

VString SlideMasterXml() {
    VString xml = RootStart("sldMaster", true);
    xml.AppendCStr(kTreeStart);
    AppendShape(xml, 2, "Title Placeholder 1", "type=\"title\"", kTitlePosition, nullptr, true);
    AppendShape(xml, 3, "Text Placeholder 2", "type=\"body\" idx=\"1\"", kBodyPosition, nullptr, true);
    xml.AppendCStr("</p:spTree></p:cSld>");
    xml.AppendCStr(kColorMap);
    // The rId1 here is the first entry of masterRelationships in WritePptx, which must stay the
    // layout. Master and layout ids share one number range starting at 2147483648; the
    // presentation gives that value to the master, so the layout takes the next one.
    xml.AppendCStr("<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" "
                   "r:id=\"rId1\"/></p:sldLayoutIdLst></p:sldMaster>");
    return xml;
}

VString SlideLayoutXml() {
    VString xml = RootStart("sldLayout", true, " type=\"obj\" preserve=\"1\"");
    // Repeats kTreeStart by hand because the layout's cSld carries a name attribute; a change to
    // the group properties belongs in both places.
    xml.AppendCStr("<p:cSld name=\"Title and Content\"><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/>"
                   "<p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>");
    AppendShape(xml, 2, "Title 1", "type=\"title\"", nullptr, nullptr, true);
    AppendShape(xml, 3, "Content Placeholder 2", "type=\"body\" idx=\"1\"", nullptr, nullptr, true);
    // The layout has no colour map of its own and takes over the master's.
    xml.AppendCStr("</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>");
    return xml;
}

// The tree holds just the group properties and no placeholder shapes, but the colour map is still
// required.
VString NotesMasterXml() {
    VString xml = RootStart("notesMaster", true);
    xml.AppendCStr(kTreeStart);
    xml.AppendCStr("</p:spTree></p:cSld>");
    xml.AppendCStr(kColorMap);
    xml.AppendCStr("</p:notesMaster>");
    return xml;
}

// A plain theme: a light and a dark colour pair with six accents, one font for headings and body,
// and the three-entry style lists DrawingML requires, all in the placeholder colour.
VString ThemeXml() {
    VString xml(kOfficeXmlDeclaration);
    xml.Append(VString::Format(
        "<a:theme xmlns:a=\"%s\" name=\"Orvane\"><a:themeElements><a:clrScheme name=\"Orvane\">",
        kOfficeNsDrawing));
    // Through kColorMap these become the page colours: bg1 maps to lt1, white, and tx1 to dk1,
    // black. The schema fixes the order of the entries, from dk1 to folHlink.
    xml.AppendCStr("<a:dk1><a:srgbClr val=\"000000\"/></a:dk1><a:lt1><a:srgbClr val=\"FFFFFF\"/></a:lt1>"
                   "<a:dk2><a:srgbClr val=\"0B1120\"/></a:dk2><a:lt2><a:srgbClr val=\"E8ECF2\"/></a:lt2>");
    const char* accents[] = {"2563EB", "DC2626", "16A34A", "9333EA", "0891B2", "EA580C"};
    // Numbered from 1 to match the names in kColorMap, so accent1 is 2563EB and accent6 is EA580C.
    for (int32_t i = 0; i < 6; ++i)
        xml.Append(
            VString::Format("<a:accent%d><a:srgbClr val=\"%s\"/></a:accent%d>", i + 1, accents[i], i + 1));
    xml.AppendCStr(
        "<a:hlink><a:srgbClr val=\"1D4ED8\"/></a:hlink><a:folHlink><a:srgbClr val=\"7C3AED\"/></a:folHlink>"
        "</a:clrScheme><a:fontScheme name=\"Orvane\">");
    // The major font serves headings and the minor one body text.
    for (const char* which : {"major", "minor"})
        xml.Append(VString::Format("<a:%sFont><a:latin typeface=\"Liberation Sans\"/><a:ea typeface=\"\"/>"
                                   "<a:cs typeface=\"\"/></a:%sFont>",
                                   which, which));
    xml.AppendCStr("</a:fontScheme><a:fmtScheme name=\"Orvane\">");
    // phClr stands for the colour that a shape supplies when it refers to one of these styles.
    const char* fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
    xml.AppendCStr("<a:fillStyleLst>");
    for (int32_t i = 0; i < 3; ++i) xml.AppendCStr(fill);
    xml.AppendCStr("</a:fillStyleLst><a:lnStyleLst>");
    // Line widths of 9525, 19050 and 28575 EMU, which at 12700 to the point are 0.75, 1.5 and 2.25
    // points.
    for (int32_t i = 0; i < 3; ++i)
        xml.Append(VString::Format("<a:ln w=\"%d\">%s</a:ln>", 9525 * (i + 1), fill));
    xml.AppendCStr("</a:lnStyleLst><a:effectStyleLst>");
    for (int32_t i = 0; i < 3; ++i) xml.AppendCStr("<a:effectStyle><a:effectLst/></a:effectStyle>");
    xml.AppendCStr("</a:effectStyleLst><a:bgFillStyleLst>");
    for (int32_t i = 0; i < 3; ++i) xml.AppendCStr(fill);
    xml.AppendCStr(
        "</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/>"
        "</a:theme>");
    return xml;
}

}  // namespace

// Content types, presentation text and presentation relationships are gathered in one pass over
// the slides, and the parts are added in a second. Output stays empty until BuildZip at the end,
// so a false return never leaves a partial file in it.
bool OfficePresentation::WritePptx(VByteBuffer& output) const {
    output = VByteBuffer();
    const int32_t n = slides.Count();
    if (n == 0) return false;

    VGrowArray<OfficeOverride> overrides;
    VGrowArray<OfficeRelationship> relationships;
    // Overrides are the presentation, up to two per slide, and five for the masters, layout and
    // themes; relationships are one per slide and three more. For 3 slides that is 12 and 6. With
    // this room reserved, the results of the appends below can be ignored. The sums are 64-bit so
    // that they cannot overflow.
    if (!overrides.Reserve(int64_t(n) * 2 + 6) || !relationships.Reserve(int64_t(n) + 3)) return false;
    (void)overrides.Push({"/ppt/presentation.xml", kContentPresentation});
    VString presentation = RootStart("presentation", true);
    // These ids anticipate the order in which relationships is filled below: slides take 1 to n,
    // then come the slide master, the notes master and the theme. With 3 slides the masters are
    // rId4 and rId5. Reordering those appends would break the links.
    presentation.Append(
        VString::Format("<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId%d\"/>"
                        "</p:sldMasterIdLst><p:notesMasterIdLst><p:notesMasterId r:id=\"rId%d\"/>"
                        "</p:notesMasterIdLst><p:sldIdLst>",
                        n + 1, n + 2));
    // Counted from 1, so that s is at once the file number and the relationship id of the slide.
    for (int32_t s = 1; s <= n; ++s) {
        (void)overrides.Push({VString::Format("/ppt/slides/slide%d.xml", s), kContentSlide});
        // A notes slide takes the number of its slide, so there may be gaps: notes on slides 1 and
        // 3 give notesSlide1 and notesSlide3. The test must agree with the one in the second loop,
        // or the content types would list a part that is not in the package.
        if (!slides[s - 1].notes.IsEmpty())
            (void)overrides.Push(
                {VString::Format("/ppt/notesSlides/notesSlide%d.xml", s), kContentNotesSlide});
        (void)relationships.Push({kOfficeRelSlide, VString::Format("slides/slide%d.xml", s)});
        // Slide ids may not be below 256, hence the offset: slide 1 gets 256.
        presentation.Append(VString::Format("<p:sldId id=\"%d\" r:id=\"rId%d\"/>", s + 255, s));
    }
    // The slide is 10 by 7.5 inches, and the notes page has the same sides turned upright.
    presentation.AppendCStr("</p:sldIdLst><p:sldSz cx=\"9144000\" cy=\"6858000\"/>"
                            "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>");
    (void)relationships.Push({kOfficeRelSlideMaster, "slideMasters/slideMaster1.xml"});
    (void)relationships.Push({kOfficeRelNotesMaster, "notesMasters/notesMaster1.xml"});
    (void)relationships.Push({kOfficeRelTheme, "theme/theme1.xml"});
    (void)overrides.Push({"/ppt/slideMasters/slideMaster1.xml", kContentSlideMaster});
    (void)overrides.Push({"/ppt/slideLayouts/slideLayout1.xml", kContentSlideLayout});
    (void)overrides.Push({"/ppt/notesMasters/notesMaster1.xml", kContentNotesMaster});
    (void)overrides.Push({"/ppt/theme/theme1.xml", kContentTheme});
    (void)overrides.Push({"/ppt/theme/theme2.xml", kContentTheme});
    // A reader enters the package through this relationship, which leads it to the presentation
    // part.
    const OfficeRelationship root[] = {{kOfficeRelOfficeDocument, "ppt/presentation.xml"}};

    OfficePackage package;
    if (!package.AddPart("[Content_Types].xml", OfficeContentTypesXml(overrides.Data(), overrides.Count())) ||
        !package.AddPart("_rels/.rels", OfficeRelationshipsXml(root, 1)) ||
        !package.AddPart("ppt/presentation.xml", presentation) ||
        !package.AddPart("ppt/_rels/presentation.xml.rels",
                         OfficeRelationshipsXml(relationships.Data(), relationships.Count())))
        return false;
    for (int32_t s = 1; s <= n; ++s) {
        const OfficeSlide& slide = slides[s - 1];
        const bool notes = !slide.notes.IsEmpty();
        // The notes entry comes last, so that a slide without notes can leave it out by passing a
        // count of 1. Targets are relative to the folder of the slide, hence the step up.
        const OfficeRelationship slideRelationships[] = {
            {kOfficeRelSlideLayout, "../slideLayouts/slideLayout1.xml"},
            {kOfficeRelNotesSlide, VString::Format("../notesSlides/notesSlide%d.xml", s)},
        };
        if (!package.AddPart(VString::Format("ppt/slides/slide%d.xml", s), SlideXml(slide)) ||
            !package.AddPart(VString::Format("ppt/slides/_rels/slide%d.xml.rels", s),
                             OfficeRelationshipsXml(slideRelationships, notes ? 2 : 1)))
            return false;
        if (!notes) continue;
        // The link between slide and notes runs both ways: the slide names its notes above, and
        // the notes name the slide here.
        const OfficeRelationship notesRelationships[] = {
            {kOfficeRelNotesMaster, "../notesMasters/notesMaster1.xml"},
            {kOfficeRelSlide, VString::Format("../slides/slide%d.xml", s)},
        };
        if (!package.AddPart(VString::Format("ppt/notesSlides/notesSlide%d.xml", s), NotesXml(slide)) ||
            !package.AddPart(VString::Format("ppt/notesSlides/_rels/notesSlide%d.xml.rels", s),
                             OfficeRelationshipsXml(notesRelationships, 2)))
            return false;
    }
    // The layout comes first because SlideMasterXml refers to it as rId1; the theme is found by
    // its type.
    const OfficeRelationship masterRelationships[] = {
        {kOfficeRelSlideLayout, "../slideLayouts/slideLayout1.xml"},
        {kOfficeRelTheme, "../theme/theme1.xml"}};
    const OfficeRelationship layoutRelationships[] = {
        {kOfficeRelSlideMaster, "../slideMasters/slideMaster1.xml"}};
    // The notes master gets a theme part of its own, as masters do not share one; both parts hold
    // the same text.
    const OfficeRelationship notesMasterRelationships[] = {{kOfficeRelTheme, "../theme/theme2.xml"}};
    const VString theme = ThemeXml();
    if (!package.AddPart("ppt/slideMasters/slideMaster1.xml", SlideMasterXml()) ||
        !package.AddPart("ppt/slideMasters/_rels/slideMaster1.xml.rels",
                         OfficeRelationshipsXml(masterRelationships, 2)) ||
        !package.AddPart("ppt/slideLayouts/slideLayout1.xml", SlideLayoutXml()) ||
        !package.AddPart("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                         OfficeRelationshipsXml(layoutRelationships, 1)) ||
        !package.AddPart("ppt/notesMasters/notesMaster1.xml", NotesMasterXml()) ||
        !package.AddPart("ppt/notesMasters/_rels/notesMaster1.xml.rels",
                         OfficeRelationshipsXml(notesMasterRelationships, 1)) ||
        !package.AddPart("ppt/theme/theme1.xml", theme) || !package.AddPart("ppt/theme/theme2.xml", theme))
        return false;
    package.BuildZip(output);
    // BuildZip reports failure only by leaving the buffer empty.
    return !output.IsEmpty();
}
