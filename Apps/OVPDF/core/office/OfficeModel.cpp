#include "Apps/OVPDF/core/office/OfficeModel.h"

#include "Base/Container/VFnv.h"
#include "Base/Memory/VMemory.h"
#include "Base/Number/VNumberText.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// The number the start of text reads as (its longest numeric prefix), 0 when it has none.
double LeadingNumber(const char* text) {
    const char* end = text;
    const double value = VParseDouble(text, &end);
    return end == text ? 0.0 : value;
}

// True when value is exactly the decimal digits (7 of them, the first non-zero) times 10^exponent.
bool IsExactly(double value, uint64_t digits, int32_t exponent) {
    if (exponent < 0) {
        // digits / 10^-exponent is a double only when 5^-exponent divides digits (below 10^7, so
        // exponents below -10 never qualify); it is then (digits / 5^n) / 2^n, computed exactly.
        uint64_t five = 1;
        for (int32_t i = 0; i < -exponent; ++i) {
            five *= 5;
            if (five > digits) return false;
        }
        return digits % five == 0 && std::ldexp(double(digits / five), exponent) == value;
    }
    // digits x 5^exponent x 2^exponent is a double only when its odd part fits 53 bits.
    uint64_t odd = digits;
    for (int32_t i = 0; i < exponent; ++i) {
        odd *= 5;
        if (odd >= (uint64_t(1) << 53)) return false;
    }
    return std::ldexp(double(odd), exponent) == value;
}

// The text of "%g" as VString::Format prints it: six significant digits, fixed or exponent form by
// the exponent, trailing zeros dropped. std::to_chars with a precision prints the same, correctly
// rounded, without parsing a format. The two differ only for negative zero (our printf writes "0")
// and where the value lies exactly halfway between two six-digit texts: our printf rounds such a tie
// away from zero, to_chars to even. A tie is a value that is exactly seven significant digits ending
// in 5; it is printed as its neighbour one step further from zero, which rounds away from zero.
// Writes the text into out (room for 48 bytes) and gives its length, or -1 where only printf knows.
int32_t FormatGInto(double value, char* out) {
    if (value == 0.0) {
        out[0] = '0';
        return 1;
    }
    constexpr int32_t kRoom = 48;
    if (std::isfinite(value)) {
        // "d.dddddde+X": the value rounded to seven significant digits.
        const std::to_chars_result seven =
            std::to_chars(out, out + kRoom, std::fabs(value), std::chars_format::scientific, 6);
        if (seven.ec != std::errc() || seven.ptr - out < 10) return -1;
        if (out[7] == '5') {
            uint64_t digits = uint64_t(out[0] - '0');
            for (int i = 2; i <= 7; ++i) digits = digits * 10 + uint64_t(out[i] - '0');
            int32_t exponent = 0;
            std::from_chars(out + 10, seven.ptr, exponent);
            if (out[9] == '-') exponent = -exponent;
            if (IsExactly(std::fabs(value), digits, exponent - 6))
                value = std::nextafter(value, value < 0 ? -HUGE_VAL : HUGE_VAL);
        }
    }
    const std::to_chars_result r = std::to_chars(out, out + kRoom, value, std::chars_format::general, 6);
    return r.ec == std::errc() ? int32_t(r.ptr - out) : -1;
}

}  // namespace

bool OfficeStringList::Append(const char* text) { return items_.Push(VString(text != nullptr ? text : "")); }

bool OfficeStringList::Assign(const OfficeStringList& source) {
    if (&source == this) return true;
    VGrowArray<VString> copy;
    if (!copy.Reserve(source.Count())) return false;
    for (int32_t i = 0; i < source.Count(); ++i) {
        if (!copy.Push(source[i])) return false;
    }
    items_ = static_cast<VGrowArray<VString>&&>(copy);
    return true;
}

bool OfficeParagraph::CopyRuns(const OfficeParagraph& other) {
    if (&other == this) return true;
    VGrowArray<OfficeRun> copy;
    if (!copy.Reserve(other.runs.Count())) return false;
    for (int32_t i = 0; i < other.runs.Count(); ++i) {
        if (!copy.Push(other.runs[i])) return false;
    }
    runs = static_cast<VGrowArray<OfficeRun>&&>(copy);
    return true;
}

OfficeWordDocument::~OfficeWordDocument() {
    title = "";
    creator = "";
}

int32_t OfficeWordDocument::AddParagraph(const char* text, int32_t headingLevel, bool bold, float size,
                                         int32_t color) {
    OfficeParagraph paragraph;
    paragraph.headingLevel = headingLevel >= 1 && headingLevel <= 6 ? headingLevel : 0;
    OfficeRun run;
    run.text = text != nullptr ? text : "";
    run.bold = bold || paragraph.headingLevel > 0;
    if (size > 1.0f) run.size = size;
    else run.size = paragraph.headingLevel > 0 ? 20.0f - 1.5f * float(paragraph.headingLevel) : 11.0f;
    run.color = color & 0xFFFFFF;
    if (!paragraph.AppendRun(run)) return -1;
    OfficeParagraph* slot = paragraphs.Emplace();
    if (slot == nullptr) return -1;
    *slot = static_cast<OfficeParagraph&&>(paragraph);
    return paragraphs.Count() - 1;
}

bool OfficeWordDocument::PushParagraph(const OfficeParagraph& paragraph) {
    OfficeParagraph copy;
    copy.headingLevel = paragraph.headingLevel;
    copy.alignment = paragraph.alignment;
    if (!copy.CopyRuns(paragraph)) return false;
    OfficeParagraph* slot = paragraphs.Emplace();
    if (slot == nullptr) return false;
    *slot = static_cast<OfficeParagraph&&>(copy);
    return true;
}

int32_t OfficeWordDocument::AddParagraphCopy(const OfficeParagraph& paragraph) {
    return PushParagraph(paragraph) ? paragraphs.Count() - 1 : -1;
}

bool OfficeWordDocument::PushTable(const OfficeTable& table) {
    OfficeTable copy;
    copy.rows = table.rows;
    copy.columns = table.columns;
    if (!copy.cells.Assign(table.cells)) return false;
    OfficeTable* slot = tables.Emplace();
    if (slot == nullptr) return false;
    *slot = static_cast<OfficeTable&&>(copy);
    return true;
}

int32_t OfficeWordDocument::AddTable(int32_t rows, int32_t columns, const char* const* texts) {
    if (rows <= 0 || columns <= 0 || rows > OfficeTable::kMaxRows || columns > OfficeTable::kMaxColumns)
        return -1;
    OfficeTable table;
    table.rows = rows;
    table.columns = columns;
    const int32_t count = rows * columns;
    if (!table.cells.Reserve(count)) return -1;
    for (int32_t i = 0; i < count; ++i) {
        if (!table.cells.Append(texts != nullptr ? texts[i] : nullptr)) return -1;
    }
    OfficeTable* slot = tables.Emplace();
    if (slot == nullptr) return -1;
    *slot = static_cast<OfficeTable&&>(table);
    return tables.Count() - 1;
}

bool OfficeWordDocument::SetTableCell(int32_t table, int32_t row, int32_t column, const char* text) {
    if (table < 0 || table >= tables.Count()) return false;
    OfficeTable& t = tables[table];
    if (row < 0 || row >= t.rows || column < 0 || column >= t.columns) return false;
    t.cells[column + row * t.columns] = text != nullptr ? text : "";
    return true;
}

int32_t OfficePresentation::AddSlide(const char* title, const char* body, const char* notes) {
    OfficeSlide slide;
    slide.title = title != nullptr ? title : "";
    slide.body = body != nullptr ? body : "";
    slide.notes = notes != nullptr ? notes : "";
    if (!slides.Push(slide)) return -1;
    return slides.Count() - 1;
}

// The index is an open-addressing table of twice the cell count or more (a power of two), so it is
// at most half full; it grows with the cell list and is rebuilt from the cells when it does.
namespace {

uint32_t PositionHash(int32_t row, int32_t column) {
    uint64_t h = (uint64_t(uint32_t(row)) << 32) | uint32_t(column);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return uint32_t(h);
}

}  // namespace

const OfficeCell* OfficeSheet::Find(int32_t row, int32_t column) const {
    if (After(row, column)) return nullptr;
    if (!UpdateIndex(cells_.Count())) {
        // No memory for the index: the cells themselves can still be searched.
        for (int32_t i = 0; i < cells_.Count(); ++i)
            if (cells_[i].row == row && cells_[i].column == column) return &cells_[i];
        return nullptr;
    }
    const uint32_t mask = uint32_t(slots_.Count() - 1);
    for (uint32_t s = PositionHash(row, column) & mask;; s = (s + 1) & mask) {
        const int32_t slot = slots_[int32_t(s)];
        if (slot == 0) return nullptr;
        const OfficeCell& cell = cells_[slot - 1];
        if (cell.row == row && cell.column == column) return &cell;
    }
}

OfficeCell* OfficeSheet::Find(int32_t row, int32_t column) {
    return const_cast<OfficeCell*>(static_cast<const OfficeSheet*>(this)->Find(row, column));
}

void OfficeSheet::IndexCell(int32_t i) const {
    const uint32_t mask = uint32_t(slots_.Count() - 1);
    uint32_t s = PositionHash(cells_[i].row, cells_[i].column) & mask;
    while (slots_[int32_t(s)] != 0) s = (s + 1) & mask;
    slots_[int32_t(s)] = i + 1;
}

bool OfficeSheet::UpdateIndex(int32_t cellCount) const {
    int64_t wanted = 16;
    while (wanted < int64_t(cellCount) * 2) wanted *= 2;
    if (wanted > slots_.Count()) {
        if (wanted > VGrowArray<int32_t>::kMaxCount) return false;
        VGrowArray<int32_t> fresh;
        if (!fresh.Resize(int32_t(wanted))) return false;
        slots_ = static_cast<VGrowArray<int32_t>&&>(fresh);
        indexed_ = 0;
    }
    for (; indexed_ < cells_.Count(); ++indexed_) IndexCell(indexed_);
    return true;
}

bool OfficeCellBlocks::Reserve(int64_t n) {
    if (n > VGrowArray<OfficeCell>::kMaxCount) return false;
    const int64_t blocks = (n + kBlockSize - 1) >> kBlockShift;
    if (blocks <= blocks_.Count()) return true;
    if (!blocks_.Reserve(blocks)) return false;
    constexpr uint64_t kBlockBytes = uint64_t(kBlockSize) * sizeof(OfficeCell);
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    while (blocks_.Count() < blocks) {
        if (blocks_.Count() < kLooseBlocks) {
            auto* block = static_cast<OfficeCell*>(VMalloc(kBlockBytes));
            if (block == nullptr || !blocks_.Push(block)) {
                VFree(block);
                return false;
            }
            continue;
        }
        // A slab: allocated with a huge page to spare, its blocks start at the first 2 MiB boundary.
        // Blocks of a slab are only touched as cells fill them.
        if (!slabs_.EnsureRoom() || !blocks_.Reserve(int64_t(blocks_.Count()) + kSlabBlocks)) return false;
        void* slab = VMalloc(kSlabBlocks * kBlockBytes + kHugePage);
        if (slab == nullptr) return false;
        (void)slabs_.Push(slab);
        const uintptr_t first = (reinterpret_cast<uintptr_t>(slab) + kHugePage - 1) & ~(kHugePage - 1);
        for (int32_t b = 0; b < kSlabBlocks; ++b)
            (void)blocks_.Push(reinterpret_cast<OfficeCell*>(first + b * kBlockBytes));
    }
    return true;
}

OfficeCell& OfficeCellBlocks::PushReserved(const OfficeCell& cell) {
    OfficeCell* slot = &blocks_[count_ >> kBlockShift][count_ & (kBlockSize - 1)];
    new (slot) OfficeCell(cell);
    ++count_;
    return *slot;
}

void OfficeCellBlocks::Free() {
    for (int32_t i = 0; i < count_; ++i) (*this)[i].~OfficeCell();
    for (int32_t b = 0; b < blocks_.Count() && b < kLooseBlocks; ++b) VFree(blocks_[b]);
    for (int32_t s = 0; s < slabs_.Count(); ++s) VFree(slabs_[s]);
    blocks_.Free();
    slabs_.Free();
    count_ = 0;
}

bool OfficeSheet::ReserveCells(int32_t n) { return cells_.Reserve(n); }

OfficeCell* OfficeSheet::AppendCell(const OfficeCell& cell) {
    const bool after = After(cell.row, cell.column);
    if (!after && Find(cell.row, cell.column) != nullptr) return nullptr;
    // Room in the list by its own growth rule first, then in the index when the new cell needs it
    // there at once, so that a failure of either leaves the sheet as it was.
    if (!cells_.EnsureRoom() || (!after && !UpdateIndex(cells_.Count() + 1))) return nullptr;
    OfficeCell& added = cells_.PushReserved(cell);
    if (after) {
        lastRow_ = cell.row;
        lastColumn_ = cell.column;
    } else {
        inOrder_ = false;
        (void)UpdateIndex(cells_.Count());  // cannot fail: the room was made above
    }
    return &added;
}

void OfficeSheet::ClearCells() {
    cells_.Free();
    slots_.Free();
    indexed_ = 0;
    lastRow_ = lastColumn_ = 0;
    inOrder_ = true;
}

bool OfficeSheet::Assign(const OfficeSheet& source) {
    if (&source == this) return true;
    OfficeSheet copy;
    copy.name = source.name;
    if (!copy.ReserveCells(source.CellCount())) return false;
    for (int32_t i = 0; i < source.CellCount(); ++i) {
        if (copy.AppendCell(source.Cell(i)) == nullptr) return false;
    }
    *this = static_cast<OfficeSheet&&>(copy);
    return true;
}

int32_t OfficeWorkbook::AddSheet(const char* name) {
    OfficeSheet sheet;
    if (name != nullptr && name[0] != '\0') sheet.name = name;
    else sheet.name = VString::Format("Sheet%d", sheets.Count() + 1);
    OfficeSheet* slot = sheets.Emplace();
    if (slot == nullptr) return -1;
    *slot = static_cast<OfficeSheet&&>(sheet);
    return sheets.Count() - 1;
}

OfficeCell* OfficeWorkbook::FindOrAddCell(int32_t sheet, int32_t row, int32_t column) {
    if (sheet < 0 || sheet >= sheets.Count() || row < 0 || column < 0) return nullptr;
    OfficeSheet& s = sheets[sheet];
    if (OfficeCell* cell = s.Find(row, column)) return cell;
    OfficeCell fresh;
    fresh.row = row;
    fresh.column = column;
    return s.AppendCell(fresh);
}

bool OfficeWorkbook::SetNumberCell(int32_t sheet, int32_t row, int32_t column, double value) {
    OfficeCell* cell = FindOrAddCell(sheet, row, column);
    if (cell == nullptr) return false;
    cell->kind = kOfficeCellNumber;
    cell->number = value;
    char text[48];
    const int32_t length = FormatGInto(value, text);
    if (length >= 0) SetSharedText(cell->text, text, size_t(length));
    else cell->text = VString::Format("%g", value);
    cell->formula.Reset();
    return true;
}

bool OfficeWorkbook::SetTextCell(int32_t sheet, int32_t row, int32_t column, const char* text) {
    OfficeCell* cell = FindOrAddCell(sheet, row, column);
    if (cell == nullptr) return false;
    cell->kind = kOfficeCellText;
    if (text == nullptr) text = "";
    SetSharedText(cell->text, text, std::strlen(text));
    cell->number = LeadingNumber(cell->text.Data());
    cell->formula.Reset();
    return true;
}

void OfficeWorkbook::SetSharedText(VString& target, const char* text, size_t length) {
    if (recentTexts_.Count() == 0 && recentTexts_.Reserve(kRecentTexts))
        while (recentTexts_.Count() < kRecentTexts) (void)recentTexts_.Emplace();
    if (recentTexts_.Count() == kRecentTexts && length <= size_t(VString::kMaxLength)) {
        VString& recent = recentTexts_[int32_t(VFnv1a32(text, int32_t(length)) & (kRecentTexts - 1))];
        if (size_t(recent.Length()) == length && !recent.IsSharedEmpty() &&
            std::memcmp(recent.Data(), text, length) == 0) {
            target = recent;
        } else {
            target = VString(text, int32_t(length));
            recent = target;
        }
    } else {
        target = VString(text, int32_t(length < size_t(VString::kMaxLength) ? length : 0));
    }
}
