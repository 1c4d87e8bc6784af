// A small evaluator of spreadsheet formulas for the workbook model: + - * / with parentheses, unary
// signs, TRUE and FALSE, A1-style references and ranges within one sheet, IF, SUM, COUNT, AVERAGE
// (also AVG), MIN and MAX, and comparison conditions. Results are doubles; the one exception is a
// formula that is a single IF whose chosen branch is a quoted text, which yields that text. Nothing
// is an error: what cannot be read counts as 0, division by zero gives 0, and text after a readable
// expression is ignored. Its quirks are deliberate and stored workbooks rely on them: there is no ^
// and no exponent in numbers (1e3 reads 1), 1.2.3 reads 1.2, equality allows 1e-9, and an aggregate
// counts every direct argument, empty cells included, where spreadsheet programs skip them.
//
// Every evaluation ends: one nesting count runs through parentheses, unary minus, function calls,
// conditions and references to formula cells, and past 256 levels the whole evaluation is 0; a
// formula cell reached again while it is being evaluated reads 0; and a formula is 0 beyond a depth
// of 16 nested arguments, conditions and branches.
#pragma once

#include "Apps/OVPDF/core/office/OfficeModel.h"

#include <cstdint>

// The guard shared by the cursors of one evaluation (nesting count and formula cells in progress).
struct OfficeFormulaGuard;

struct OfficeFormulaCursor {
    const OfficeWorkbook* workbook = nullptr;  // read for cell values
    int32_t sheet = 0;                         // where references are resolved
    const char* text = nullptr;                // the expression's bytes
    int32_t length = 0;
    int32_t position = 0;                 // next byte to read
    int32_t depth = 0;                    // nesting depth of the text's evaluation
    OfficeFormulaGuard* guard = nullptr;  // null: the call makes one of its own
};

namespace OfficeFormula {

constexpr int32_t kMaxDepth = 16;     // EvaluateFormula answers 0 beyond it
constexpr int32_t kMaxNesting = 256;  // beyond it the whole evaluation is 0

// The three levels of the grammar; each advances the cursor.
double ParseSum(OfficeFormulaCursor& cursor);
double ParseProduct(OfficeFormulaCursor& cursor);
double ParsePrimary(OfficeFormulaCursor& cursor);
// name is upper-case; arguments is the text between the call's parentheses.
double CallFunction(OfficeFormulaCursor& cursor, const VString& name, const VString& arguments);
bool EvaluateCondition(OfficeFormulaCursor& cursor, const VString& condition);
// Splits at commas outside double quotation marks and parentheses; pieces trimmed. An empty text
// gives one empty piece. (Under memory exhaustion the list may come back short.)
OfficeStringList SplitArguments(const VString& text);
// text without leading and trailing blanks, tabs and carriage returns.
VString Trim(const VString& text);
void SkipSpaces(OfficeFormulaCursor& cursor);

}  // namespace OfficeFormula
