// OfficeWorkbook::WriteXlsx: a minimal SpreadsheetML package (ECMA-376 Part 1, 18): the workbook
// part, one worksheet per sheet with its typed cells, one shared-string table for all text cells and
// a one-format style sheet. Formula cells carry their formula and a cached value from our evaluator.
#include "Apps/OVPDF/core/office/OfficeFormula.h"
#include "Apps/OVPDF/core/office/OfficeModel.h"
#include "Apps/OVPDF/core/office/OfficePackage.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VFnv.h"
#include "Base/Memory/VMemory.h"
#include "Base/Number/VNumberText.h"
#include "Data/Compress/VDeflateStream.h"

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
        if (Find(text) >= 0) return true;
        if (!Grow()) return false;
        if (!strings_.Append(text)) return false;
        Insert(strings_.Count() - 1);
        return true;
    }
    int32_t Find(const VString& text) const {
        if (slots_.Count() == 0) return -1;
        const uint32_t mask = uint32_t(slots_.Count() - 1);
        for (uint32_t s = Hash(text) & mask;; s = (s + 1) & mask) {
            const int32_t slot = slots_[int32_t(s)];
            if (slot == 0) return -1;
            const VString& other = strings_[slot - 1];
            if (other.Length() == text.Length() &&
                memcmp(other.Data(), text.Data(), size_t(text.Length())) == 0)
                return slot - 1;
        }
    }
    int32_t Count() const { return strings_.Count(); }
    const VString& operator[](int32_t i) const { return strings_[i]; }

private:
    static uint32_t Hash(const VString& text) { return VFnv1a32(text.Data(), text.Length()); }
    void Insert(int32_t i) {
        const uint32_t mask = uint32_t(slots_.Count() - 1);
        uint32_t s = Hash(strings_[i]) & mask;
        while (slots_[int32_t(s)] != 0) s = (s + 1) & mask;
        slots_[int32_t(s)] = i + 1;
    }
    bool Grow() {
        if (!strings_.EnsureRoom()) return false;
        if (int64_t(strings_.Count() + 1) * 2 <= slots_.Count()) return true;
        const int64_t size = slots_.Count() == 0 ? 64 : int64_t(slots_.Count()) * 2;
        if (size > VGrowArray<int32_t>::kMaxCount) return false;
        VGrowArray<int32_t> fresh;
        if (!fresh.Resize(int32_t(size))) return false;
        slots_ = static_cast<VGrowArray<int32_t>&&>(fresh);
        for (int32_t i = 0; i < strings_.Count(); ++i) Insert(i);
        return true;
    }

    OfficeStringList strings_;
    VGrowArray<int32_t> slots_;  // string index + 1, 0 when free
};

// A formula as <f> holds it: without the "=" and blanks a user may type before it.
VString FormulaText(const VString& formula) {
    int32_t start = 0;
    while (start < formula.Length() && (formula.Data()[start] == '=' || formula.Data()[start] == ' '))
        ++start;
    return VString(formula.Data() + start, formula.Length() - start);
}

// The A1 name of a zero-based position into out (room for 17 bytes); its length. See CellName.
int32_t CellNameInto(int32_t row, int32_t column, char* out) {
    if (row < 0 || column < 0) {
        out[0] = 'A';
        out[1] = '1';
        return 2;
    }
    char letters[6];
    int32_t made = 0, n = 0;
    for (int64_t k = int64_t(column) + 1; k > 0 && made < 6; k = (k - 1) / 26)
        letters[made++] = char('A' + (k - 1) % 26);
    while (made > 0) out[n++] = letters[--made];
    char digits[11];
    int32_t d = 0;
    for (int64_t v = int64_t(row) + 1; v > 0; v /= 10) digits[d++] = char('0' + v % 10);
    while (d > 0) out[n++] = digits[--d];
    return n;
}

// A worksheet of more XML than this is deflated piece by piece while it is written (on worker
// threads), so that its whole text is never held in memory. Smaller parts are held and zipped whole.
// With the 32 KiB of history before it, a piece fills one mebibyte.
constexpr int32_t kPieceBytes = (1 << 20) - (32 << 10);
// Threads that deflate a large worksheet at most.
constexpr int32_t kDeflateWorkers = 4;
constexpr int32_t kDeflateLevel = 6;

// A part's text, written straight into one string block: each piece first asks for room, so a
// cell costs a few stores rather than a call per piece and a reallocation per append. Once room
// cannot be had the writer fails and keeps failing; Finish then gives the empty string. A writer
// made to stream moves to a VDeflateStream once its text passes kPieceBytes and goes on in pieces.
class PartWriter {
public:
    // A streaming writer that expects more than a piece starts in the stream at once.
    explicit PartWriter(int64_t expected, bool stream = false) : spillAt_(stream ? kPieceBytes : 0) {
        if (stream && expected > kPieceBytes) (void)NextPiece(0);
        else (void)Room(expected);
    }
    ~PartWriter() {
        if (stream_) VDelete(stream_);
    }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    // Room for n more bytes (n at most kPieceBytes once streaming); false (failed) when the part
    // would outgrow a string or memory runs out.
    bool Room(int64_t n) {
        if (end_ - at_ >= n && !failed_) return true;
        if (failed_) return false;
        const int64_t used = at_ - base_;
        if (stream_ || (spillAt_ > 0 && used + n > spillAt_)) return NextPiece(n);
        int64_t want = (end_ - base_) * 2;
        if (want < used + n + 4096) want = used + n + 4096;
        if (want > VString::kMaxLength) want = VString::kMaxLength;
        if (spillAt_ > 0 && want > spillAt_) want = spillAt_;
        char* block =
            want - used >= n ? (text_.ReleaseBuffer(int32_t(used)), text_.GetBuffer(int32_t(want))) : nullptr;
        if (block == nullptr) return Fail();
        base_ = block;
        at_ = block + used;
        end_ = block + want;
        return true;
    }
    // The next calls store without asking: the caller has made room.
    void Put(const char* bytes, int64_t n) {
        std::memcpy(at_, bytes, size_t(n));
        at_ += n;
    }
    template <size_t N> void PutLiteral(const char (&literal)[N]) { Put(literal, int64_t(N - 1)); }
    void PutUnsigned(uint32_t value) {
        char digits[10];
        int32_t d = 0;
        do digits[d++] = char('0' + value % 10);
        while ((value /= 10) != 0);
        while (d > 0) *at_++ = digits[--d];
    }
    // Stores after asking for room; a text longer than what a piece has left goes in pieces.
    void Append(const char* bytes, int64_t n) {
        if (!stream_ && (spillAt_ == 0 || (at_ - base_) + n <= spillAt_)) {
            if (Room(n)) Put(bytes, n);
            return;
        }
        while (n > 0) {
            if (at_ == end_ && !Room(1)) return;
            const int64_t k = end_ - at_ < n ? end_ - at_ : n;
            Put(bytes, k);
            bytes += k;
            n -= k;
        }
    }
    void Append(const VString& text) { Append(text.Data(), text.Length()); }
    void AppendCStr(const char* text) { Append(text, int64_t(std::strlen(text))); }
    VString Finish() {
        if (failed_ || stream_) return VString();
        text_.ReleaseBuffer(int32_t(at_ - base_));
        return static_cast<VString&&>(text_);
    }
    // Adds the text to the package as the part name: held whole, or as its deflate stream when
    // it was written in pieces. False when anything failed.
    bool FinishPart(OfficePackage& package, const VString& name) {
        if (failed_) return false;
        if (!stream_) {
            const VString text = Finish();
            return !text.IsEmpty() && package.AddPart(name, text);
        }
        if (!stream_->Submit(int32_t(at_ - base_), true) || !stream_->Finish() ||
            stream_->Length() > VString::kMaxLength || !package.AddDeflatedPart(name, stream_))
            return Fail();
        stream_ = nullptr;  // the package's now
        return true;
    }

private:
    // Once failed, nothing is stored any more: the pieces may be gone with the stream's buffers.
    bool Fail() {
        failed_ = true;
        base_ = at_ = end_ = nullptr;
        return false;
    }
    // Hands the text so far to the deflate stream (the first time, with the text held until now)
    // and goes on in the next piece.
    bool NextPiece(int64_t n) {
        if (n > kPieceBytes) return Fail();
        if (!stream_) {
            stream_ = VNew<VDeflateStream>(kDeflateLevel, VDeflateStream::DefaultWorkers(kDeflateWorkers),
                                           kPieceBytes);
            uint8_t* piece = stream_ ? stream_->NextPiece() : nullptr;
            if (piece == nullptr) return Fail();
            const int64_t used = at_ - base_;
            if (used > 0) std::memcpy(piece, base_, size_t(used));
            text_.ReleaseBuffer(0);
            text_ = VString();
            base_ = reinterpret_cast<char*>(piece);
            at_ = base_ + used;
            end_ = base_ + kPieceBytes;
            if (end_ - at_ >= n) return true;
        }
        if (!stream_->Submit(int32_t(at_ - base_), false)) return Fail();
        uint8_t* piece = stream_->NextPiece();
        if (piece == nullptr) return Fail();
        base_ = at_ = reinterpret_cast<char*>(piece);
        end_ = base_ + kPieceBytes;
        return true;
    }

    VString text_;
    char* base_ = nullptr;
    char* at_ = nullptr;
    char* end_ = nullptr;
    bool failed_ = false;
    int64_t spillAt_;                   // 0: the text is held whole
    VDeflateStream* stream_ = nullptr;  // once the text passed spillAt_
};

// The longest fixed part of a cell: <c r="NAME" t="str"> with a name of 6 letters and 10 digits,
// and </v></c>, with room to spare; a number's shortest text takes at most 32 bytes.
constexpr int64_t kCellRoom = 96;

// Stores <c r="NAME" and then the rest of the start tag (after the caller made kCellRoom).
void PutCellStart(PartWriter& xml, const OfficeCell& cell, const char* rest, int64_t restLength) {
    char name[24];
    const int32_t n = CellNameInto(cell.row, cell.column, name);
    xml.PutLiteral("<c r=\"");
    xml.Put(name, n);
    xml.Put(rest, restLength);
}

// <v>NUMBER</v></c> of a number cell or a formula's cached number: the shortest text that reads
// back as the same double (the model's own text keeps "%g", which would turn 1234567.89 into
// 1.23457e+06). The caller made kCellRoom.
void PutNumberValue(PartWriter& xml, double value) {
    char text[32];
    int32_t n = VFormatDoubleShortestInto(value, text, int(sizeof text));
    if (n < 0) n = 0;
    xml.PutLiteral("<v>");
    xml.Put(text, n);
    xml.PutLiteral("</v></c>");
}

// A value that is not finite has no number form: such a cell is written as the error value #NUM!.
constexpr char kErrorCell[] = "\" t=\"e\">";

void AppendCell(PartWriter& xml, const OfficeWorkbook& book, int32_t sheetIndex, const OfficeCell& cell,
                const SharedStrings& strings) {
    if (!xml.Room(kCellRoom)) return;
    switch (cell.kind) {
    case kOfficeCellNumber:
        if (std::isfinite(cell.number)) {
            PutCellStart(xml, cell, "\" t=\"n\">", 8);
            PutNumberValue(xml, cell.number);
        } else {
            PutCellStart(xml, cell, kErrorCell, sizeof kErrorCell - 1);
            xml.PutLiteral("<v>#NUM!</v></c>");
        }
        break;
    case kOfficeCellText:
        PutCellStart(xml, cell, "\" t=\"s\"><v>", 11);
        xml.PutUnsigned(uint32_t(strings.Find(cell.text)));
        xml.PutLiteral("</v></c>");
        break;
    case kOfficeCellBoolean:
        PutCellStart(xml, cell, "\" t=\"b\"><v>", 11);
        xml.Put(cell.number != 0.0 ? "1" : "0", 1);
        xml.PutLiteral("</v></c>");
        break;
    case kOfficeCellFormula: {
        VString text;
        bool isText = false;
        const double value = book.EvaluateFormula(sheetIndex, cell.formula.Data(), 0, &text, &isText);
        const VString formula = EscapeXmlText(FormulaText(cell.formula));
        const bool finite = std::isfinite(value);
        if (isText) PutCellStart(xml, cell, "\" t=\"str\">", 10);
        else if (finite) PutCellStart(xml, cell, "\">", 2);
        else PutCellStart(xml, cell, kErrorCell, sizeof kErrorCell - 1);
        xml.Append("<f>", 3);
        xml.Append(formula);
        xml.Append("</f>", 4);
        if (isText) {
            xml.Append("<v>", 3);
            xml.Append(EscapeXmlText(text));
            xml.Append("</v></c>", 8);
        } else if (xml.Room(kCellRoom)) {
            if (finite) PutNumberValue(xml, value);
            else xml.PutLiteral("<v>#NUM!</v></c>");
        }
        break;
    }
    default: break;
    }
}

// Bytes a typical cell takes in a worksheet, to size the part once.
constexpr int64_t kTypicalCellBytes = 40;

// Adds worksheet sheetIndex to the package as the part name; false when it cannot be built.
bool AddWorksheet(OfficePackage& package, const VString& name, const OfficeWorkbook& book, int32_t sheetIndex,
                  const SharedStrings& strings) {
    const OfficeSheet& sheet = book.sheets[sheetIndex];
    PartWriter xml(int64_t(sheet.CellCount()) * kTypicalCellBytes + 512, true);
    xml.AppendCStr(kOfficeXmlDeclaration);
    xml.AppendCStr("<worksheet xmlns=\"");
    xml.AppendCStr(kOfficeNsSpreadsheet);
    xml.AppendCStr("\"><sheetData>");
    // The cells to write (kind other than 0), ordered by row and then column; storage order breaks
    // no tie, since one sheet holds one cell per position. A sheet filled in that order is written
    // as it is stored.
    VGrowArray<int32_t> order;
    const bool inOrder = sheet.CellsInOrder();
    if (!inOrder) {
        if (!order.Reserve(sheet.CellCount())) return false;
        for (int32_t i = 0; i < sheet.CellCount(); ++i)
            if (sheet.Cell(i).kind != kOfficeCellNone) (void)order.Push(i);
        std::sort(order.Data(), order.Data() + order.Count(), [&sheet](int32_t a, int32_t b) {
            const OfficeCell &x = sheet.Cell(a), &y = sheet.Cell(b);
            return x.row != y.row ? x.row < y.row : x.column < y.column;
        });
    }
    const int32_t count = inOrder ? sheet.CellCount() : order.Count();
    int32_t currentRow = -1;
    for (int32_t k = 0; k < count; ++k) {
        const OfficeCell& cell = sheet.Cell(inOrder ? k : order[k]);
        if (cell.kind == kOfficeCellNone) continue;
        if (cell.row != currentRow) {
            if (!xml.Room(32)) break;
            if (currentRow >= 0) xml.PutLiteral("</row>");
            currentRow = cell.row;
            xml.PutLiteral("<row r=\"");
            xml.PutUnsigned(uint32_t(cell.row) + 1);
            xml.PutLiteral("\">");
        }
        AppendCell(xml, book, sheetIndex, cell, strings);
    }
    if (currentRow >= 0) xml.AppendCStr("</row>");
    xml.AppendCStr("</sheetData></worksheet>");
    return xml.FinishPart(package, name);
}

}  // namespace

VString OfficeWorkbook::CellName(int32_t row, int32_t column) {
    char name[24];
    const int32_t n = CellNameInto(row, column, name);
    return VString(name, n);
}

bool OfficeWorkbook::WriteXlsx(VByteBuffer& output) const {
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

    VString styles(kOfficeXmlDeclaration);
    styles.Append(VString::Format(
        "<styleSheet xmlns=\"%s\"><fonts count=\"1\"><font><sz val=\"11\"/><name "
        "val=\"Calibri\"/></font></fonts>"
        "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills><borders "
        "count=\"1\"><border>"
        "<left/><right/><top/><bottom/><diagonal/></border></borders><cellXfs count=\"1\"><xf numFmtId=\"0\" "
        "fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellXfs></styleSheet>",
        kOfficeNsSpreadsheet));

    PartWriter sharedXml(4096);
    sharedXml.AppendCStr(kOfficeXmlDeclaration);
    sharedXml.Append(VString::Format("<sst xmlns=\"%s\" count=\"%d\" uniqueCount=\"%d\">",
                                     kOfficeNsSpreadsheet, strings.Count(), strings.Count()));
    for (int32_t i = 0; i < strings.Count(); ++i) {
        sharedXml.AppendCStr("<si><t xml:space=\"preserve\">");
        sharedXml.Append(EscapeXmlText(strings[i]));
        sharedXml.AppendCStr("</t></si>");
    }
    sharedXml.AppendCStr("</sst>");
    const VString shared = sharedXml.Finish();
    if (shared.IsEmpty()) return false;

    OfficePackage package;
    if (!package.AddPart("[Content_Types].xml", OfficeContentTypesXml(overrides.Data(), overrides.Count())) ||
        !package.AddPart("_rels/.rels", OfficeRelationshipsXml(root, 1)) ||
        !package.AddPart("xl/workbook.xml", workbook) ||
        !package.AddPart("xl/_rels/workbook.xml.rels",
                         OfficeRelationshipsXml(relationships.Data(), relationships.Count())) ||
        !package.AddPart("xl/styles.xml", styles) || !package.AddPart("xl/sharedStrings.xml", shared))
        return false;
    for (int32_t s = 0; s < n; ++s)
        if (!AddWorksheet(package, VString::Format("xl/worksheets/sheet%d.xml", s + 1), *this, s, strings))
            return false;
    package.BuildZip(output);
    return !output.IsEmpty();
}
