// OfficeWorkbook::WriteXlsx: a minimal SpreadsheetML package (ECMA-376 Part 1, 18): the workbook
// part, one worksheet per sheet with its typed cells, one shared-string table for all text cells and
// a one-format style sheet. Formula cells carry their formula and a cached value from our evaluator.
#include "Apps/OVPDF/core/OfficeFormula.h"
#include "Apps/OVPDF/core/OfficeModel.h"
#include "Apps/OVPDF/core/OfficePackage.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VFnv.h"
#include "Base/Number/VNumberText.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The distinct texts of all text cells, in first-seen order, with an open-addressing index so that
// finding a text's position costs the same however many strings there are.
class SharedStrings {
public:
    // Adds text when it is new; false when memory runs out.
    bool Add(const VString& text) {
        // A text already present returns before any growth, so each distinct text is stored once
        // however many cells share it.
        if (Find(text) >= 0) return true;
        // Room comes first: after Grow the index has a free slot for the new text, which Insert
        // needs to end its search.
        if (!Grow()) return false;
        if (!strings_.Append(text)) return false;
        // Insert hashes the text out of strings_, so the append has to come before it.
        Insert(strings_.Count() - 1);
        return true;
    }
    int32_t Find(const VString& text) const {
        // Before the first Add there is no table, and a mask of Count() - 1 would be meaningless.
        if (slots_.Count() == 0) return -1;
        const uint32_t mask = uint32_t(slots_.Count() - 1);
        // Linear probing. The mask replaces a modulo because the table size is a power of two (64,
        // then doubled). The loop has no bound of its own: it ends because Grow keeps at least
        // half of the slots free, so a missing text always runs into a 0.
        for (uint32_t s = Hash(text) & mask;; s = (s + 1) & mask) {
            const int32_t slot = slots_[int32_t(s)];
            if (slot == 0) return -1;
            const VString& other = strings_[slot - 1];
            // Different texts can share a hash or a probe path, so the bytes decide. Comparing
            // lengths first also keeps memcmp inside both texts.
            if (other.Length() == text.Length() &&
                memcmp(other.Data(), text.Data(), size_t(text.Length())) == 0)
                return slot - 1;
        }
    }
    int32_t Count() const { return strings_.Count(); }
    const VString& operator[](int32_t i) const { return strings_[i]; }

private:
    static uint32_t Hash(const VString& text) { return VFnv1a32(text.Data(), text.Length()); }
    // Puts string i into the first free slot of its probe path. It does not look for duplicates
    // and needs a free slot; Add and Grow see to both.
    void Insert(int32_t i) {
        const uint32_t mask = uint32_t(slots_.Count() - 1);
        uint32_t s = Hash(strings_[i]) & mask;
        while (slots_[int32_t(s)] != 0) s = (s + 1) & mask;
        slots_[int32_t(s)] = i + 1;
    }
    // Makes room for one more text in the list and in the index, rebuilding the index at twice its
    // size when it would become more than half full. With 64 slots the 32nd text still fits (32 *
    // 2 = 64); the 33rd needs 66 and takes the table to 128.
    bool Grow() {
        if (!strings_.EnsureRoom()) return false;
        if (int64_t(strings_.Count() + 1) * 2 <= slots_.Count()) return true;
        // Computed in 64 bits so that doubling cannot overflow before it is compared with the
        // container's limit.
        const int64_t size = slots_.Count() == 0 ? 64 : int64_t(slots_.Count()) * 2;
        if (size > VGrowArray<int32_t>::kMaxCount) return false;
        VGrowArray<int32_t> fresh;
        if (!fresh.Resize(int32_t(size))) return false;
        // The old index is replaced only once the new one has its memory, so a failed Resize
        // leaves the lookup working.
        slots_ = static_cast<VGrowArray<int32_t>&&>(fresh);
        // A string's slot depends on the mask, so a new size means inserting every string again.
        // Their positions in strings_ stay the same.
        for (int32_t i = 0; i < strings_.Count(); ++i) Insert(i);
        return true;
    }

    OfficeStringList strings_;
    VGrowArray<int32_t> slots_;  // string index + 1, 0 when free
};

// A number for <v>: the shortest text that reads back as the same double (the model's own text
// keeps "%g", which would turn 1234567.89 into 1.23457e+06).
VString NumberText(double value) { return VFormatDoubleShortest(value); }

// A formula as <f> holds it: without the "=" and blanks a user may type before it.
VString FormulaText(const VString& formula) {
    // Skips any mix of '=' and blanks: " =SUM(A1:B2)" gives "SUM(A1:B2)", and a text made only of
    // them gives an empty formula.
    int32_t start = 0;
    while (start < formula.Length() && (formula.Data()[start] == '=' || formula.Data()[start] == ' '))
        ++start;
    return VString(formula.Data() + start, formula.Length() - start);
}

// The A1 name of a zero-based position into out (room for 17 bytes); its length. See CellName.
int32_t CellNameInto(int32_t row, int32_t column, char* out) {
    // A negative position has no A1 name and is answered as A1.
    if (row < 0 || column < 0) {
        out[0] = 'A';
        out[1] = '1';
        return 2;
    }
    char letters[6];
    // Letters come out last first, in a base 26 without a zero digit. Column 27 starts with k =
    // 28: 27 % 26 = 1 gives 'B', then k = 27 / 26 = 1 gives 'A', and the reversal writes "AB". The
    // test on made keeps the writes inside letters.
    int32_t made = 0, n = 0;
    for (int64_t k = int64_t(column) + 1; k > 0 && made < 6; k = (k - 1) / 26)
        letters[made++] = char('A' + (k - 1) % 26);
    while (made > 0) out[n++] = letters[--made];
    // Row + 1 is taken in 64 bits, so the largest int32_t row does not overflow; it has 10 digits
    // at most.
    char digits[11];
    int32_t d = 0;
    for (int64_t v = int64_t(row) + 1; v > 0; v /= 10) digits[d++] = char('0' + v % 10);
    while (d > 0) out[n++] = digits[--d];
    return n;
}

// Appends a decimal number.
void AppendInt(VString& xml, int64_t value) {
    // Filled from the end backwards, so no reversal is needed: 42 puts '2' in text[23] and '4' in
    // text[22], and the append starts at text + 22. An int64_t needs at most 20 characters with
    // its sign.
    char text[24];
    int32_t n = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic gives the right magnitude for INT64_MIN too, which has no
    // positive int64_t counterpart.
    uint64_t v = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    // The body runs at least once, so 0 is written as "0".
    do {
        text[sizeof text - 1 - n++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0);
    if (negative) text[sizeof text - 1 - n++] = '-';
    xml.AppendBytes(text + sizeof text - n, n);
}

// Appends <c r="NAME"ATTRIBUTES>, the name taken from the cell's position.
void AppendCellStart(VString& xml, const OfficeCell& cell, const char* attributes) {
    char name[24];
    const int32_t n = CellNameInto(cell.row, cell.column, name);
    // The r attribute is left open here: attributes has to begin with its closing quote, and may
    // go on to finish the tag or even the whole cell.
    xml.AppendBytes("<c r=\"", 6);
    xml.AppendBytes(name, n);
    xml.AppendCStr(attributes);
}

// A number cell, or the formula cell's cached number: <c r="NAME"TYPE>FORMULA<v>NUMBER</v></c>. A
// value that is not finite has no number form: it is written as the error value #NUM!.
void AppendNumberCell(VString& xml, const OfficeCell& cell, const char* type, const VString& formula,
                      double value) {
    const bool finite = std::isfinite(value);
    // The error type replaces the caller's type, since a cell typed as a number may not hold the
    // text #NUM!.
    AppendCellStart(xml, cell, finite ? type : "\" t=\"e\">");
    // formula is a finished, escaped <f> element or empty for a plain number; SpreadsheetML wants
    // it before <v>.
    xml.Append(formula);
    xml.AppendBytes("<v>", 3);
    if (finite) xml.Append(NumberText(value));
    else xml.AppendBytes("#NUM!", 5);
    xml.AppendBytes("</v></c>", 8);
}

// Builds one worksheet part. An empty result means that memory ran out; a sheet without cells
// still gives a complete document, so the caller can tell the two apart. strings must already hold
// the text of every text cell, or Find would give -1 as the cell's value.
VString WorksheetXml(const OfficeWorkbook& book, int32_t sheetIndex, const SharedStrings& strings) {
    const OfficeSheet& sheet = book.sheets[sheetIndex];
    VString xml(kOfficeXmlDeclaration);
    xml.Append(VString::Format("<worksheet xmlns=\"%s\"><sheetData>", kOfficeNsSpreadsheet));
    // The cells to write (kind other than 0), ordered by row and then column; storage order breaks
    // no tie, since one sheet holds one cell per position.
    VGrowArray<int32_t> order;
    // Reserving for all cells up front is what lets the pushes below ignore their result.
    if (!order.Reserve(sheet.CellCount())) return VString();
    for (int32_t i = 0; i < sheet.CellCount(); ++i)
        if (sheet.Cell(i).kind != kOfficeCellNone) (void)order.Push(i);
    // Sorts indices and leaves the sheet as it is. The row elements below depend on this order:
    // one is opened whenever the row changes, so a row's cells must be adjacent.
    std::sort(order.Data(), order.Data() + order.Count(), [&sheet](int32_t a, int32_t b) {
        const OfficeCell &x = sheet.Cell(a), &y = sheet.Cell(b);
        return x.row != y.row ? x.row < y.row : x.column < y.column;
    });
    // -1 means that no row element is open yet.
    int32_t currentRow = -1;
    for (int32_t k = 0; k < order.Count(); ++k) {
        const OfficeCell& cell = sheet.Cell(order[k]);
        if (cell.row != currentRow) {
            if (currentRow >= 0) xml.AppendCStr("</row>");
            currentRow = cell.row;
            xml.AppendBytes("<row r=\"", 8);
            AppendInt(xml, int64_t(cell.row) + 1);
            xml.AppendBytes("\">", 2);
        }
        switch (cell.kind) {
        case kOfficeCellNumber: AppendNumberCell(xml, cell, "\" t=\"n\">", VString(), cell.number); break;
        case kOfficeCellText:
            AppendCellStart(xml, cell, "\" t=\"s\"><v>");
            // A text cell holds only the text's position in the shared-string table.
            AppendInt(xml, strings.Find(cell.text));
            xml.AppendBytes("</v></c>", 8);
            break;
        case kOfficeCellBoolean:
            // The attributes argument carries the rest of the cell here, closing tags included.
            // Any number other than 0 counts as true.
            AppendCellStart(xml, cell,
                            cell.number != 0.0 ? "\" t=\"b\"><v>1</v></c>" : "\" t=\"b\"><v>0</v></c>");
            break;
        case kOfficeCellFormula: {
            VString text;
            bool isText = false;
            // Whether the result is text or a number is known only after evaluation, and it
            // decides the cell's type below.
            const double value = book.EvaluateFormula(sheetIndex, cell.formula.Data(), 0, &text, &isText);
            // Formulas may contain markup characters: A1<B1 has to be stored as A1&lt;B1.
            const VString f = VString::Format("<f>%s</f>", EscapeXmlText(FormulaText(cell.formula)).Data());
            if (isText) {
                // Type "str" keeps the computed text in the cell itself, so formula results need
                // no entry in the shared strings.
                AppendCellStart(xml, cell, "\" t=\"str\">");
                xml.Append(f);
                xml.AppendBytes("<v>", 3);
                xml.Append(EscapeXmlText(text));
                xml.AppendBytes("</v></c>", 8);
            } else {
                // Without a t attribute the cell is numeric, the format's default.
                AppendNumberCell(xml, cell, "\">", f, value);
            }
            break;
        }
        default: break;
        }
    }
    // Closes the last row; a sheet without cells to write never opened one.
    if (currentRow >= 0) xml.AppendCStr("</row>");
    xml.AppendCStr("</sheetData></worksheet>");
    return xml;
}

}  // namespace

VString OfficeWorkbook::CellName(int32_t row, int32_t column) {
    char name[24];
    const int32_t n = CellNameInto(row, column, name);
    return VString(name, n);
}

// Collects the texts of all sheets first, because cells refer to them by position, then builds the
// workbook-level parts and last the worksheets. False for a workbook without sheets, when memory
// runs out or when a part cannot be added.
bool OfficeWorkbook::WriteXlsx(VByteBuffer& output) const {
    // Cleared at the start, so a failure before the archive is built leaves no earlier content in
    // output.
    output = VByteBuffer();
    const int32_t n = sheets.Count();
    if (n == 0) return false;

    SharedStrings strings;
    for (int32_t s = 0; s < n; ++s)
        for (int32_t i = 0; i < sheets[s].CellCount(); ++i)
            if (sheets[s].Cell(i).kind == kOfficeCellText && !strings.Add(sheets[s].Cell(i).text))
                return false;

    VGrowArray<OfficeOverride> overrides;
    VGrowArray<OfficeRelationship> relationships;
    // Exact sizes: n worksheets plus workbook, styles and shared strings as overrides, and n
    // worksheets plus styles and shared strings as relationships. The pushes below rely on this
    // and ignore their result; a new part needs these counts raised.
    if (!overrides.Reserve(int64_t(n) + 3) || !relationships.Reserve(int64_t(n) + 2)) return false;
    (void)overrides.Push(
        {"/xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"});
    (void)overrides.Push(
        {"/xl/styles.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"});
    (void)overrides.Push({"/xl/sharedStrings.xml",
                          "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"});
    VString workbook(kOfficeXmlDeclaration);
    workbook.Append(VString::Format("<workbook xmlns=\"%s\" xmlns:r=\"%s\"><sheets>", kOfficeNsSpreadsheet,
                                    kOfficeNsOfficeRelationships));
    // Worksheets are pushed before the styles and strings relationships, so sheet s stands at
    // place s of the list, the number its rId uses. Keep this order.
    for (int32_t s = 1; s <= n; ++s) {
        (void)overrides.Push({VString::Format("/xl/worksheets/sheet%d.xml", s),
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"});
        (void)relationships.Push({kOfficeRelWorksheet, VString::Format("worksheets/sheet%d.xml", s)});
        workbook.Append(VString::Format("<sheet name=\"%s\" sheetId=\"%d\" r:id=\"rId%d\"/>",
                                        EscapeXmlText(sheets[s - 1].name).Data(), s, s));
    }
    workbook.AppendCStr("</sheets></workbook>");
    (void)relationships.Push({kOfficeRelStyles, "styles.xml"});
    (void)relationships.Push({kOfficeRelSharedStrings, "sharedStrings.xml"});
    const OfficeRelationship root[] = {{kOfficeRelOfficeDocument, "xl/workbook.xml"}};

    // Cells are written without a style attribute and so take format 0, the single xf defined
    // here.
    VString styles(kOfficeXmlDeclaration);
    styles.Append(VString::Format(
        "<styleSheet xmlns=\"%s\"><fonts count=\"1\"><font><sz val=\"11\"/><name "
        "val=\"Calibri\"/></font></fonts>"
        "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills><borders "
        "count=\"1\"><border>"
        "<left/><right/><top/><bottom/><diagonal/></border></borders><cellXfs count=\"1\"><xf numFmtId=\"0\" "
        "fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellXfs></styleSheet>",
        kOfficeNsSpreadsheet));

    VString shared(kOfficeXmlDeclaration);
    shared.Append(VString::Format("<sst xmlns=\"%s\" count=\"%d\" uniqueCount=\"%d\">", kOfficeNsSpreadsheet,
                                  strings.Count(), strings.Count()));
    for (int32_t i = 0; i < strings.Count(); ++i) {
        // Without xml:space="preserve" a reader may drop blanks at the start or end of a text.
        shared.AppendCStr("<si><t xml:space=\"preserve\">");
        // Written in list order, so an item's place in the table equals the position Find gave the
        // cells.
        shared.Append(EscapeXmlText(strings[i]));
        shared.AppendCStr("</t></si>");
    }
    shared.AppendCStr("</sst>");

    OfficePackage package;
    if (!package.AddPart("[Content_Types].xml", OfficeContentTypesXml(overrides.Data(), overrides.Count())) ||
        !package.AddPart("_rels/.rels", OfficeRelationshipsXml(root, 1)) ||
        !package.AddPart("xl/workbook.xml", workbook) ||
        !package.AddPart("xl/_rels/workbook.xml.rels",
                         OfficeRelationshipsXml(relationships.Data(), relationships.Count())) ||
        !package.AddPart("xl/styles.xml", styles) || !package.AddPart("xl/sharedStrings.xml", shared))
        return false;
    for (int32_t s = 0; s < n; ++s) {
        // The part name must match the override and the relationship made above: s = 0 gives
        // sheet1.xml in all three.
        const VString sheet = WorksheetXml(*this, s, strings);
        if (sheet.IsEmpty() || !package.AddPart(VString::Format("xl/worksheets/sheet%d.xml", s + 1), sheet))
            return false;
    }
    package.BuildZip(output);
    // An empty buffer is the sign that the archive could not be built.
    return !output.IsEmpty();
}
