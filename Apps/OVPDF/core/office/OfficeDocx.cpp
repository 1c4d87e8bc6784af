// OfficeWordDocument::WriteDocx: a minimal WordprocessingML package (ECMA-376 Part 1, 17): the
// document part with paragraphs, runs and simple tables (all tables after all paragraphs), a style
// part with Normal and the six heading styles, and core properties with the title and creator.
#include "Apps/OVPDF/core/office/OfficeModel.h"
#include "Apps/OVPDF/core/office/OfficePackage.h"

#include "Base/Buffer/VByteBuffer.h"

namespace {

// Word's largest font size; larger sizes would also overflow the half-point integer.
constexpr float kMaxRunPoints = 1638.0f;

int32_t HalfPoints(float size) {
    float points = size > 1.0f ? size : 11.0f;
    if (points > kMaxRunPoints) points = kMaxRunPoints;
    return int32_t(points * 2.0f + 0.5f);
}

void AppendParagraph(VString& xml, const OfficeParagraph& paragraph) {
    xml.AppendCStr("<w:p>");
    const bool heading = paragraph.headingLevel >= 1 && paragraph.headingLevel <= 6;
    if (heading || paragraph.alignment != kOfficeAlignLeft) {
        xml.AppendCStr("<w:pPr>");
        if (heading) xml.Append(VString::Format("<w:pStyle w:val=\"Heading%d\"/>", paragraph.headingLevel));
        if (paragraph.alignment == kOfficeAlignCenter) xml.AppendCStr("<w:jc w:val=\"center\"/>");
        if (paragraph.alignment == kOfficeAlignRight) xml.AppendCStr("<w:jc w:val=\"right\"/>");
        xml.AppendCStr("</w:pPr>");
    }
    for (int32_t i = 0; i < paragraph.runs.Count(); ++i) {
        const OfficeRun& run = paragraph.runs[i];
        xml.AppendCStr("<w:r><w:rPr>");
        if (run.bold) xml.AppendCStr("<w:b/>");
        if (run.italic) xml.AppendCStr("<w:i/>");
        if (run.underline) xml.AppendCStr("<w:u w:val=\"single\"/>");
        xml.Append(VString::Format(
            "<w:sz w:val=\"%d\"/><w:color w:val=\"%06X\"/></w:rPr><w:t xml:space=\"preserve\">",
            HalfPoints(run.size), unsigned(run.color) & 0xFFFFFFu));
        xml.Append(EscapeXmlText(run.text));
        xml.AppendCStr("</w:t></w:r>");
    }
    xml.AppendCStr("</w:p>");
}

// The width of the grid: about the text width of an A4 or Letter page with one-inch margins.
constexpr int32_t kTableTwips = 9000;

// A table with the (empty) properties and the grid that the schema requires of every w:tbl. The
// columns share the text width equally: readers drop a table whose grid has no widths.
void AppendTable(VString& xml, const OfficeTable& table) {
    xml.AppendCStr("<w:tbl><w:tblPr/><w:tblGrid>");
    const int32_t columnTwips =
        table.columns > 0 && kTableTwips / table.columns > 0 ? kTableTwips / table.columns : 1;
    const VString column = VString::Format("<w:gridCol w:w=\"%d\"/>", columnTwips);
    for (int32_t c = 0; c < table.columns; ++c) xml.Append(column);
    xml.AppendCStr("</w:tblGrid>");
    for (int32_t r = 0; r < table.rows; ++r) {
        xml.AppendCStr("<w:tr>");
        for (int32_t c = 0; c < table.columns; ++c) {
            const int32_t i = c + r * table.columns;
            xml.AppendCStr("<w:tc><w:p><w:r><w:t xml:space=\"preserve\">");
            if (i < table.cells.Count()) xml.Append(EscapeXmlText(table.cells[i]));
            xml.AppendCStr("</w:t></w:r></w:p></w:tc>");
        }
        xml.AppendCStr("</w:tr>");
    }
    xml.AppendCStr("</w:tbl>");
}

}  // namespace

bool OfficeWordDocument::WriteDocx(VByteBuffer& output) const {
    output = VByteBuffer();
    OfficePackage package;

    const OfficeOverride overrides[] = {
        {"/word/document.xml",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
        {"/word/styles.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"},
        {"/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
    };
    const OfficeRelationship rootRelationships[] = {
        {kOfficeRelOfficeDocument, "word/document.xml"},
        {kOfficeRelCoreProperties, "docProps/core.xml"},
    };
    const OfficeRelationship documentRelationships[] = {{kOfficeRelStyles, "styles.xml"}};

    VString styles(kOfficeXmlDeclaration);
    styles.Append(VString::Format("<w:styles xmlns:w=\"%s\"><w:style w:type=\"paragraph\" w:default=\"1\" "
                                  "w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>",
                                  kOfficeNsWordprocessing));
    for (int32_t n = 1; n <= 6; ++n)
        styles.Append(VString::Format(
            "<w:style w:type=\"paragraph\" w:styleId=\"Heading%d\"><w:name w:val=\"heading %d\"/></w:style>",
            n, n));
    styles.AppendCStr("</w:styles>");

    VString document(kOfficeXmlDeclaration);
    document.Reserve(4096);
    document.Append(VString::Format("<w:document xmlns:w=\"%s\"><w:body>", kOfficeNsWordprocessing));
    for (int32_t i = 0; i < paragraphs.Count(); ++i) AppendParagraph(document, paragraphs[i]);
    for (int32_t i = 0; i < tables.Count(); ++i) AppendTable(document, tables[i]);
    document.AppendCStr("</w:body></w:document>");

    if (!package.AddPart("[Content_Types].xml", OfficeContentTypesXml(overrides, 3)) ||
        !package.AddPart("_rels/.rels", OfficeRelationshipsXml(rootRelationships, 2)) ||
        !package.AddPart("docProps/core.xml", OfficeCorePropertiesXml(title, creator)) ||
        !package.AddPart("word/_rels/document.xml.rels", OfficeRelationshipsXml(documentRelationships, 1)) ||
        !package.AddPart("word/styles.xml", styles) || !package.AddPart("word/document.xml", document))
        return false;
    package.BuildZip(output);
    return !output.IsEmpty();
}
