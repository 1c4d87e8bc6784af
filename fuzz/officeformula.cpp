// The spreadsheet formula evaluator over arbitrary formula text, against a small workbook of number,
// text, boolean and formula cells (including a cycle): every evaluation must end, under the
// sanitizers, with a value; a text result comes only with the text flag.
#include "Apps/OVPDF/core/office/OfficeFormula.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

OfficeWorkbook& Book() {
    static OfficeWorkbook* book = [] {
        auto* wb = new OfficeWorkbook;
        (void)wb->AddSheet("S");
        for (int32_t r = 0; r < 6; ++r)
            for (int32_t c = 0; c < 3; ++c) (void)wb->SetNumberCell(0, r, c, r * 3 + c - 4.5);
        (void)wb->SetTextCell(0, 0, 3, "12abc");
        OfficeCell* flag = wb->FindOrAddCell(0, 1, 3);
        flag->kind = kOfficeCellBoolean;
        flag->number = 1;
        const char* formulas[][2] = {
            {"E1", "A1+B2*2"}, {"E2", "E3+1"}, {"E3", "E2*2"}, {"E4", "IF(A1<0,\"t\",1)"}};
        for (int32_t i = 0; i < 4; ++i) {
            OfficeCell* cell = wb->FindOrAddCell(0, i, 4);
            cell->kind = kOfficeCellFormula;
            cell->formula = formulas[i][1];
        }
        return wb;
    }();
    return *book;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    VString result;
    bool isText = false;
    const double value = Book().EvaluateFormula(0, text.c_str(), 0, &result, &isText);
    if (isText && value != 0.0) std::abort();
    (void)OfficeFormula::SplitArguments(VString(text.data(), int32_t(text.size())));
    return 0;
}
