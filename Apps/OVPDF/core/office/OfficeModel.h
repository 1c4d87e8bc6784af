// The office models: plain in-memory word-processing documents, workbooks and presentations that the
// office export fills from PDF page text and that the DOCX, XLSX and PPTX writers serialise. They know
// nothing of PDF or XML: text, simple run formatting, table cells and typed spreadsheet cells.
//
// Lists grow to 8 elements on the first append and double when full; a growth that cannot be had
// leaves the model unchanged and is reported (-1 or false). Copying an element copies its strings
// (shared, copy on write) and its nested lists element by element, so two models never share a list.
// One thread at a time; nothing is locked.
#pragma once

#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"

#include <cstdint>

class VByteBuffer;

// A list of texts.
class OfficeStringList {
public:
    OfficeStringList() = default;
    OfficeStringList(OfficeStringList&&) noexcept = default;
    OfficeStringList& operator=(OfficeStringList&&) noexcept = default;

    int32_t Count() const { return items_.Count(); }
    const VString& operator[](int32_t i) const { return items_[i]; }
    VString& operator[](int32_t i) { return items_[i]; }
    // Appends a copy of text (null gives the empty text).
    [[nodiscard]] bool Append(const char* text);
    [[nodiscard]] bool Append(const VString& text) { return items_.Push(text); }
    // Room for n texts in all.
    [[nodiscard]] bool Reserve(int32_t n) { return items_.Reserve(n); }
    // Room for one more text by the growth rule.
    [[nodiscard]] bool EnsureRoom() { return items_.EnsureRoom(); }
    // Becomes a copy of source; false (unchanged) when memory runs out.
    [[nodiscard]] bool Assign(const OfficeStringList& source);
    void Clear() { items_.Free(); }

private:
    VGrowArray<VString> items_;
};

// One piece of text with one formatting.
struct OfficeRun {
    VString text;
    uint8_t bold = 0;
    uint8_t italic = 0;
    uint8_t underline = 0;
    float size = 11.0f;  // points
    int32_t color = 0;   // 0xRRGGBB
};

enum OfficeAlignment : int32_t { kOfficeAlignLeft = 0, kOfficeAlignCenter = 1, kOfficeAlignRight = 2 };

class OfficeParagraph {
public:
    OfficeParagraph() = default;
    OfficeParagraph(OfficeParagraph&&) noexcept = default;
    OfficeParagraph& operator=(OfficeParagraph&&) noexcept = default;

    int32_t headingLevel = 0;  // 0 body text, 1 to 6 a heading
    int32_t alignment = kOfficeAlignLeft;
    VGrowArray<OfficeRun> runs;

    [[nodiscard]] bool AppendRun(const OfficeRun& run) { return runs.Push(run); }
    // Replaces the runs by copies of other's (false, unchanged, when memory runs out).
    [[nodiscard]] bool CopyRuns(const OfficeParagraph& other);
    void ClearRuns() { runs.Free(); }
};

class OfficeTable {
public:
    OfficeTable() = default;
    OfficeTable(OfficeTable&&) noexcept = default;
    OfficeTable& operator=(OfficeTable&&) noexcept = default;

    static constexpr int32_t kMaxRows = 4096;
    static constexpr int32_t kMaxColumns = 256;

    int32_t rows = 0;
    int32_t columns = 0;
    OfficeStringList cells;  // rows x columns, row-major: cell (r, c) is element c + r * columns
};

class OfficeWordDocument {
public:
    OfficeWordDocument() = default;
    ~OfficeWordDocument();
    OfficeWordDocument(const OfficeWordDocument&) = delete;
    OfficeWordDocument& operator=(const OfficeWordDocument&) = delete;

    VString title;
    VString creator;
    VGrowArray<OfficeParagraph> paragraphs;  // in document order
    VGrowArray<OfficeTable> tables;          // in document order, written after every paragraph

    void SetTitle(const char* text) { title = text != nullptr ? text : ""; }
    void SetCreator(const char* text) { creator = text != nullptr ? text : ""; }
    // A paragraph of one run: the level when 1..6 (else body text); bold when asked or a heading;
    // the size when above 1 pt, else 20 - 1.5 x level for a heading and 11 for body text; the
    // colour's top byte cleared. The new paragraph's index, or -1 when memory runs out.
    int32_t AddParagraph(const char* text, int32_t headingLevel, bool bold, float size, int32_t color);
    // Appends a copy of paragraph; its index or -1.
    int32_t AddParagraphCopy(const OfficeParagraph& paragraph);
    // A table of rows x columns with the given initial texts (null entries or a null array give
    // empty cells); its index, or -1 for a size outside 1..4096 rows and 1..256 columns or when
    // memory runs out.
    int32_t AddTable(int32_t rows, int32_t columns, const char* const* texts);
    // Replaces one cell's text (null gives empty); false outside the table.
    bool SetTableCell(int32_t table, int32_t row, int32_t column, const char* text);
    [[nodiscard]] bool PushParagraph(const OfficeParagraph& paragraph);
    [[nodiscard]] bool PushTable(const OfficeTable& table);
    void ClearParagraphs() { paragraphs.Free(); }
    void ClearTables() { tables.Free(); }

    // The document as a WordprocessingML package (see OfficeDocx.cpp); true when output holds it.
    bool WriteDocx(VByteBuffer& output) const;
};

struct OfficeSlide {
    VString title;
    VString body;  // lines separated by line feeds
    VString notes;
};

class OfficePresentation {
public:
    VGrowArray<OfficeSlide> slides;  // in show order

    // Appends a slide (null texts give empty); its index or -1.
    int32_t AddSlide(const char* title, const char* body, const char* notes);
    [[nodiscard]] bool ReserveSlides(int32_t n) { return slides.Reserve(n); }
    void ClearSlides() { slides.Free(); }

    // The presentation as a PresentationML package (see OfficePptx.cpp); false without slides.
    bool WritePptx(VByteBuffer& output) const;
};

enum OfficeCellKind : int32_t {
    kOfficeCellNone = 0,  // found or added but never set
    kOfficeCellNumber = 1,
    kOfficeCellText = 2,
    kOfficeCellBoolean = 3,
    kOfficeCellFormula = 4,
};

struct OfficeCell {
    int32_t row = 0;
    int32_t column = 0;
    int32_t kind = kOfficeCellNone;
    // Number cells: the value; boolean cells: 0 false, anything else true; text cells: the number the
    // start of the text reads as.
    double number = 0.0;
    VString text;     // text cells: the text; number cells: the value as "%g" prints it
    VString formula;  // formula cells: the formula text
};

// A sheet's cell records in blocks of a fixed size: growing never moves a cell (pointers to cells
// stay valid) and never touches more memory than the cells take. The first blocks are allocated one
// by one; a large sheet takes the later ones from slabs of many blocks aligned on 2 MiB, which the
// heap backs with huge pages, so that its cells cost a few page faults rather than one per 4 KiB.
class OfficeCellBlocks {
public:
    static constexpr int32_t kBlockShift = 12;
    static constexpr int32_t kBlockSize = 1 << kBlockShift;  // cells per block

    OfficeCellBlocks() = default;
    ~OfficeCellBlocks() { Free(); }
    OfficeCellBlocks(const OfficeCellBlocks&) = delete;
    OfficeCellBlocks& operator=(const OfficeCellBlocks&) = delete;
    OfficeCellBlocks(OfficeCellBlocks&& other) noexcept
        : blocks_(static_cast<VGrowArray<OfficeCell*>&&>(other.blocks_)),
          slabs_(static_cast<VGrowArray<void*>&&>(other.slabs_)), count_(other.count_) {
        other.count_ = 0;
    }
    OfficeCellBlocks& operator=(OfficeCellBlocks&& other) noexcept {
        if (this != &other) {
            Free();
            blocks_ = static_cast<VGrowArray<OfficeCell*>&&>(other.blocks_);
            slabs_ = static_cast<VGrowArray<void*>&&>(other.slabs_);
            count_ = other.count_;
            other.count_ = 0;
        }
        return *this;
    }

    int32_t Count() const { return count_; }
    OfficeCell& operator[](int32_t i) { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
    const OfficeCell& operator[](int32_t i) const { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
    // Room for n cells in all; false when memory runs out (the cells held are kept).
    [[nodiscard]] bool Reserve(int64_t n);
    // Room for one more cell.
    [[nodiscard]] bool EnsureRoom() { return Reserve(int64_t(count_) + 1); }
    // Appends a copy of cell after EnsureRoom succeeded.
    OfficeCell& PushReserved(const OfficeCell& cell);
    void Free();

private:
    static constexpr int32_t kLooseBlocks = 4;  // allocated one by one
    static constexpr int32_t kSlabBlocks = 64;  // blocks per slab (10 MiB of 40-byte cells)

    VGrowArray<OfficeCell*> blocks_;  // each holds kBlockSize records, the first count_ in use
    VGrowArray<void*> slabs_;         // the slabs' allocations, holding the blocks after the loose ones
    int32_t count_ = 0;
};

// One sheet's cells in the order they were added, with an index by position so that finding a cell
// costs the same in a sheet of a million cells as in one of ten. The index is brought up to date
// only when a search needs it: a cell placed after every other one in row-major order (the way a
// sheet is usually filled) cannot be taken yet, so adding it needs no search at all.
class OfficeSheet {
public:
    OfficeSheet() = default;
    OfficeSheet(OfficeSheet&&) noexcept = default;
    OfficeSheet& operator=(OfficeSheet&&) noexcept = default;

    VString name;

    int32_t CellCount() const { return cells_.Count(); }
    const OfficeCell& Cell(int32_t i) const { return cells_[i]; }
    OfficeCell& Cell(int32_t i) { return cells_[i]; }
    // The cell at (row, column), or null.
    OfficeCell* Find(int32_t row, int32_t column);
    const OfficeCell* Find(int32_t row, int32_t column) const;
    // Appends a copy of cell, whose position must not be taken yet; null when memory runs out or
    // the position is taken.
    OfficeCell* AppendCell(const OfficeCell& cell);
    [[nodiscard]] bool ReserveCells(int32_t n);
    void ClearCells();
    // Becomes a copy of source; false (unchanged) when memory runs out.
    [[nodiscard]] bool Assign(const OfficeSheet& source);
    // True when the cells are stored in row-major order (each added after all earlier ones).
    bool CellsInOrder() const { return inOrder_; }

private:
    // True when (row, column) comes after every cell in row-major order, so no cell holds it.
    bool After(int32_t row, int32_t column) const {
        return cells_.Count() == 0 || row > lastRow_ || (row == lastRow_ && column > lastColumn_);
    }
    // Makes the index cover cellCount cells and every cell held; false when memory runs out.
    bool UpdateIndex(int32_t cellCount) const;
    void IndexCell(int32_t i) const;

    OfficeCellBlocks cells_;
    // Open addressing by position: cell index + 1, 0 when free. It covers the first indexed_ cells.
    mutable VGrowArray<int32_t> slots_;
    mutable int32_t indexed_ = 0;
    int32_t lastRow_ = 0, lastColumn_ = 0;  // the last position in row-major order that is held
    bool inOrder_ = true;
};

class OfficeWorkbook {
public:
    VGrowArray<OfficeSheet> sheets;  // in tab order

    // Appends an empty sheet named name, or "Sheet<n>" (n its 1-based number) for a null or empty
    // name; its index or -1.
    int32_t AddSheet(const char* name);
    [[nodiscard]] bool ReserveSheets(int32_t n) { return sheets.Reserve(n); }
    // The cell record at (row, column) of the sheet, added as a kind-0 cell when missing; null for a
    // sheet outside the workbook, a negative row or column, or when memory runs out.
    OfficeCell* FindOrAddCell(int32_t sheet, int32_t row, int32_t column);
    bool SetNumberCell(int32_t sheet, int32_t row, int32_t column, double value);
    bool SetTextCell(int32_t sheet, int32_t row, int32_t column, const char* text);
    void ClearSheets() {
        sheets.Free();
        recentTexts_.Free();
    }

    // The numeric value of a cell (see OfficeFormula.h).
    double GetCellValue(int32_t sheet, int32_t row, int32_t column) const;
    // Evaluates a formula on a sheet (see OfficeFormula.h). isText, when given, is cleared first and
    // set, with textResult receiving the text, when the formula is one IF whose chosen branch is a
    // quoted text.
    double EvaluateFormula(int32_t sheet, const char* formula, int32_t depth, VString* textResult,
                           bool* isText) const;

    // The A1-style name of a zero-based position ("A1" when either is negative; at most 6 letters).
    static VString CellName(int32_t row, int32_t column);
    // The workbook as a SpreadsheetML package (see OfficeXlsx.cpp); false without sheets.
    bool WriteXlsx(VByteBuffer& output) const;

private:
    // Texts set lately, by a hash of their bytes: a text cell whose text (or a number cell whose
    // "%g" text) is among them shares that block (copy on write) rather than holding a copy of its
    // own, since tables repeat texts and numbers.
    static constexpr int32_t kRecentTexts = 4096;
    VGrowArray<VString> recentTexts_;
    // target = the length bytes of text, shared with a recent equal text when there is one.
    void SetSharedText(VString& target, const char* text, size_t length);
};
