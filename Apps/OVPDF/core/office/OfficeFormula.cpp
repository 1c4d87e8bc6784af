/*
 * Evaluates spreadsheet formulas straight from their text, by recursive descent and without
 * building a tree. A sum is parsed from products and a product from primaries; a primary may be a
 * bracketed sum, a function call or a cell reference, and a reference to a formula cell starts the
 * evaluation of that cell's own text. Parse errors, bad references and division by zero yield 0
 * instead of an error. One guard is shared by every cursor and cell of an evaluation, bounding
 * recursion and breaking circular references. Only a whole-formula IF with a quoted branch can
 * produce text.
 */
#include "Apps/OVPDF/core/office/OfficeFormula.h"

#include "Base/Number/VNumberText.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// State shared by one whole evaluation, across cursors and cells. It has to be the same object all
// the way down, since a fresh one would forget both the nesting already used and the cells already
// entered.
struct OfficeFormulaGuard {
    struct Position {
        int32_t sheet, row, column;
    };
    // Levels currently open: functions, conditions, brackets, unary minuses and formula cells all
    // draw on this one count.
    int32_t nesting = 0;
    bool overflow = false;  // the nesting limit was passed: the whole evaluation is 0
    // The formula cells being evaluated now, outermost first. Only the first activeCount entries
    // are meaningful.
    Position active[OfficeFormula::kMaxNesting];
    int32_t activeCount = 0;
};

namespace {

using OfficeFormula::kMaxNesting;

// Tolerance for "=", "<>" and the truth of a bare number; the ordered comparisons do not use it.
constexpr double kEpsilon = 1e-9;
// Also keeps the row arithmetic of ReadReference in range: 1048576 * 10 + 9 still fits an int32_t.
constexpr int32_t kMaxRow = 1048576;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// One more nesting level for as long as it lives; a level past the limit marks the evaluation.
class Level {
public:
    explicit Level(OfficeFormulaGuard& guard) : guard_(guard) {
        // Counts up even when the limit is passed, because the destructor counts down in either
        // case. The flag is not cleared as levels close, so every caller up the stack sees it and
        // gives up too.
        if (++guard_.nesting > kMaxNesting) guard_.overflow = true;
    }
    ~Level() { --guard_.nesting; }
    bool Ok() const { return !guard_.overflow; }

private:
    OfficeFormulaGuard& guard_;
};

// A cursor over another text of the same evaluation, one depth deeper.
OfficeFormulaCursor Deeper(const OfficeFormulaCursor& c, const VString& text) {
    OfficeFormulaCursor sub;
    sub.workbook = c.workbook;
    sub.sheet = c.sheet;
    // Borrowed, not copied: the string passed in must outlive the cursor. Callers therefore keep
    // each piece in a named local while it is parsed.
    sub.text = text.Data();
    sub.length = text.Length();
    sub.depth = c.depth + 1;
    sub.guard = c.guard;
    return sub;
}

// An A1 reference in text[0..length): blanks and tabs, at most one "$", one to three letters, at
// most one "$", a row of 1 to 1048576 without leading zero, then only blanks and tabs. Zero-based
// row and column on success.
bool ReadReference(const char* text, int32_t length, int32_t* row, int32_t* column) {
    // The outputs are written only on success, so callers must not read them after false.
    int32_t i = 0;
    while (i < length && IsBlank(text[i])) ++i;
    if (i < length && text[i] == '$') ++i;
    int32_t letters = 0, col = 0;
    while (i < length && IsLetter(text[i])) {
        if (++letters > 3) return false;
        // Bijective base 26, where A is 1 and there is no zero digit: "AB" gives 1 * 26 + 2 = 28,
        // returned as the zero-based column 27.
        col = col * 26 + (Upper(text[i]) - 'A' + 1);
        ++i;
    }
    if (letters == 0) return false;
    if (i < length && text[i] == '$') ++i;
    if (i >= length || text[i] < '1' || text[i] > '9') return false;
    int32_t r = 0;
    while (i < length && IsDigit(text[i])) {
        const int32_t next = r * 10 + (text[i] - '0');
        // Stopping here leaves the digit unread, so the end check below rejects the reference: for
        // "A1048577" the last 7 stays over and the result is false, not row 104857.
        if (next > kMaxRow) break;
        r = next;
        ++i;
    }
    while (i < length && IsBlank(text[i])) ++i;
    if (i != length) return false;
    *row = r - 1;
    *column = col - 1;
    return true;
}

VString Slice(const char* text, int32_t length) { return VString(text, length); }

// An ASCII upper-case copy.
VString UpperCopy(const char* text, int32_t length) {
    VString upper(text, length);
    for (int32_t i = 0; i < upper.Length(); ++i) upper.SetAt(i, Upper(upper.Data()[i]));
    return upper;
}

// Declared ahead because the functions call each other in a circle: a primary can need a sum, a
// function, or a cell whose formula is parsed anew.
double ParseSumIn(OfficeFormulaCursor& c);

double CellValueIn(const OfficeWorkbook& workbook, OfficeFormulaGuard& guard, int32_t sheet, int32_t row,
                   int32_t column);

double EvaluateIn(const OfficeWorkbook& workbook, OfficeFormulaGuard& guard, int32_t sheet,
                  const char* formula, int32_t depth, VString* textResult, bool* isText);

// Takes the name in upper case and the raw text between the brackets. IF is handled apart, since
// it must evaluate only the chosen branch; the other functions gather count, sum, minimum and
// maximum in one pass and pick one at the end.
double CallFunctionIn(OfficeFormulaCursor& c, const VString& name, const VString& arguments) {
    Level level(*c.guard);
    if (!level.Ok()) return 0.0;
    OfficeStringList args = OfficeFormula::SplitArguments(arguments);
    if (name == "IF") {
        if (args.Count() < 2) return 0.0;
        const bool holds = OfficeFormula::EvaluateCondition(c, args[0]);
        // A missing third argument counts as 0. The branch is copied into a local because the
        // cursor made from it only points at its bytes.
        const VString branch = holds ? args[1] : args.Count() > 2 ? args[2] : VString("0");
        OfficeFormulaCursor sub = Deeper(c, branch);
        return ParseSumIn(sub);
    }
    int32_t count = 0;
    double sum = 0.0, minimum = 0.0, maximum = 0.0;
    // The first value sets both extremes; starting from 0 instead would make MIN(4,7) come out as
    // 0. With no values at all, both stay 0.
    auto include = [&](double v) {
        if (count == 0 || v < minimum) minimum = v;
        if (count == 0 || v > maximum) maximum = v;
        ++count;
        sum += v;
    };
    for (int32_t a = 0; a < args.Count() && !c.guard->overflow; ++a) {
        const VString& arg = args[a];
        // The search starts at index 1, so a colon with nothing before it does not make a range.
        // Text with a colon whose ends are not both references is skipped and adds nothing to the
        // count.
        const int32_t colon = arg.Length() > 1 ? arg.FindFrom(":", 1) : -1;
        if (colon > 0) {
            int32_t r1, c1, r2, c2;
            if (!ReadReference(arg.Data(), colon, &r1, &c1) ||
                !ReadReference(arg.Data() + colon + 1, arg.Length() - colon - 1, &r2, &c2))
                continue;
            // Corners may come in any order: B3:A1 covers the same cells as A1:B3.
            if (r1 > r2) std::swap(r1, r2);
            if (c1 > c2) std::swap(c1, c2);
            if (c.workbook == nullptr || c.sheet < 0 || c.sheet >= c.workbook->sheets.Count()) continue;
            const OfficeSheet& sheet = c.workbook->sheets[c.sheet];
            // Visit only the cells that exist: a range may name millions of positions but a sheet
            // holds its cells in a list. Row by row, as positions are visited.
            const int64_t positions = (int64_t(r2) - r1 + 1) * (int64_t(c2) - c1 + 1);
            // Text cells inside a range are left out altogether, so they do not lower an AVERAGE.
            // A single reference given as its own argument goes through the parser instead and
            // always counts, as 0 if the cell does not exist.
            auto contributes = [](const OfficeCell* cell) {
                return cell != nullptr &&
                       (cell->kind == kOfficeCellNumber || cell->kind == kOfficeCellBoolean ||
                        cell->kind == kOfficeCellFormula);
            };
            // With 100 cells on the sheet, a range of up to 400 positions is looked up one by one;
            // a larger one scans the cell list instead. The count is 64-bit because A1:ZZZ1048576
            // names about 19 billion positions.
            if (positions <= int64_t(sheet.CellCount()) * 4) {
                for (int32_t r = r1; r <= r2; ++r)
                    for (int32_t k = c1; k <= c2; ++k)
                        if (contributes(sheet.Find(r, k)))
                            include(CellValueIn(*c.workbook, *c.guard, c.sheet, r, k));
            } else {
                // Sparse range: gather the positions inside it and take them in row-major order.
                VGrowArray<int64_t> inside;
                for (int32_t i = 0; i < sheet.CellCount(); ++i) {
                    const OfficeCell& cell = sheet.Cell(i);
                    // Row in the high half and column in the low half, so plain integer order is
                    // row-major order: row 2, column 3 sorts before row 3, column 0. If the list
                    // cannot grow, the whole function gives 0, not a partial total.
                    if (cell.row >= r1 && cell.row <= r2 && cell.column >= c1 && cell.column <= c2 &&
                        contributes(&cell) && !inside.Push((int64_t(cell.row) << 32) | uint32_t(cell.column)))
                        return 0.0;
                }
                // The list keeps insertion order; visit the positions row by row.
                int64_t* v = inside.Data();
                const int32_t n = inside.Count();
                std::sort(v, v + n);
                for (int32_t i = 0; i < n; ++i)
                    include(CellValueIn(*c.workbook, *c.guard, c.sheet, int32_t(v[i] >> 32),
                                        int32_t(uint32_t(v[i]))));
            }
        } else if (!arg.IsEmpty()) {
            // Any other argument is a full expression, so SUM(A1*2,MAX(B1,3)) works. Empty
            // arguments never get here: COUNT(1,,2) is 2.
            OfficeFormulaCursor sub = Deeper(c, arg);
            include(ParseSumIn(sub));
        }
    }
    // Totals gathered before the limit was hit are incomplete and must not be returned.
    if (c.guard->overflow) return 0.0;
    if (name == "SUM") return sum;
    // A range without numeric cells leaves count at 0, which would otherwise divide by zero.
    if (name == "AVERAGE" || name == "AVG") return count == 0 ? 0.0 : sum / count;
    if (name == "MIN") return minimum;
    if (name == "MAX") return maximum;
    if (name == "COUNT") return count;
    return 0.0;
}

// Reads one operand and leaves the cursor just after it. Blanks and plus signs are skipped by
// looping, so a long run of them uses no nesting; brackets and minus signs recurse and each take a
// level.
double ParsePrimaryIn(OfficeFormulaCursor& c) {
    for (;;) {
        if (c.guard->overflow || c.position >= c.length) return 0.0;
        const char ch = c.text[c.position];
        if (IsBlank(ch) || ch == '+') {
            ++c.position;
            continue;
        }
        if (ch == '(') {
            Level level(*c.guard);
            if (!level.Ok()) return 0.0;
            ++c.position;
            const double value = ParseSumIn(c);
            OfficeFormula::SkipSpaces(c);
            // A missing ")" is accepted. ConditionIn relies on this when it cuts a bracketed
            // comparison in two.
            if (c.position < c.length && c.text[c.position] == ')') ++c.position;
            return value;
        }
        if (ch == '-') {
            Level level(*c.guard);
            if (!level.Ok()) return 0.0;
            ++c.position;
            // The minus applies to the next primary only, so -2*3 is (-2)*3, and 5--2 is 7.
            return -ParsePrimaryIn(c);
        }
        if (IsDigit(ch) || ch == '.') {
            const int32_t start = c.position;
            while (c.position < c.length && (IsDigit(c.text[c.position]) || c.text[c.position] == '.'))
                ++c.position;
            const VString run = Slice(c.text + start, c.position - start);
            const char* end = run.Data();
            const double value = VParseDouble(run.Data(), &end);
            // A run such as a lone "." yields no number and counts as 0, though its bytes have
            // been consumed.
            return end == run.Data() ? 0.0 : value;
        }
        if (IsLetter(ch) || ch == '$') {
            const int32_t start = c.position;
            // Function names, TRUE, FALSE and references all look alike here; only a "(" after
            // optional blanks tells a call from the rest.
            while (c.position < c.length &&
                   (IsLetter(c.text[c.position]) || IsDigit(c.text[c.position]) || c.text[c.position] == '$'))
                ++c.position;
            const int32_t end = c.position;
            OfficeFormula::SkipSpaces(c);
            if (c.position < c.length && c.text[c.position] == '(') {
                const int32_t open = c.position;
                // Finds the bracket that closes this call. Brackets inside quotation marks do not
                // count, so a text argument holding ")" does not end the list early.
                int32_t nesting = 1, i = open + 1;
                bool quoted = false;
                for (; i < c.length; ++i) {
                    const char b = c.text[i];
                    if (b == '"') quoted = !quoted;
                    if (quoted) continue;
                    if (b == '(') ++nesting;
                    if (b == ')' && --nesting == 0) break;
                }
                VString arguments;
                if (i < c.length) {
                    arguments = Slice(c.text + open + 1, i - open - 1);
                    // Past the closing bracket, so the caller goes on with whatever operator
                    // follows the call.
                    c.position = i + 1;
                } else {
                    // Unclosed: everything after "(" but the text's last byte.
                    const int32_t n = c.length - open - 2;
                    // When "(" is the last byte, n is -1 (length 4 and open 3 for "SUM("), hence
                    // the clamp to 0.
                    arguments = Slice(c.text + open + 1, n > 0 ? n : 0);
                    c.position = c.length;
                }
                const VString name = UpperCopy(c.text + start, end - start);
                return CallFunctionIn(c, name, arguments);
            }
            const VString word = UpperCopy(c.text + start, end - start);
            if (word == "TRUE") return 1.0;
            if (word == "FALSE") return 0.0;
            int32_t row, column;
            if (c.workbook == nullptr || !ReadReference(c.text + start, end - start, &row, &column))
                return 0.0;
            // References carry no sheet name and are read from the sheet the cursor belongs to.
            return CellValueIn(*c.workbook, *c.guard, c.sheet, row, column);
        }
        return 0.0;  // end, quotation mark, comma, ")" or another byte: not consumed
    }
}

// Works from left to right: 8/4*2 is 4. The operator is consumed before each operand is read, so
// the loop advances even when the operand is malformed and consumes nothing.
double ParseProductIn(OfficeFormulaCursor& c) {
    double value = ParsePrimaryIn(c);
    for (;;) {
        OfficeFormula::SkipSpaces(c);
        if (c.guard->overflow || c.position >= c.length) return value;
        const char op = c.text[c.position];
        if (op != '*' && op != '/') return value;
        ++c.position;
        const double right = ParsePrimaryIn(c);
        if (op == '*') value *= right;
        else if (right == 0.0) value = 0.0;
        else value /= right;
    }
}

// Lowest precedence level, also left to right: 10-4-3 is 3. Parsing ends at the first byte that is
// not an operator, without an error; the caller decides whether the rest matters.
double ParseSumIn(OfficeFormulaCursor& c) {
    double value = ParseProductIn(c);
    for (;;) {
        OfficeFormula::SkipSpaces(c);
        if (c.guard->overflow || c.position >= c.length) return value;
        const char op = c.text[c.position];
        if (op != '+' && op != '-') return value;
        ++c.position;
        const double right = ParseProductIn(c);
        value = op == '+' ? value + right : value - right;
    }
}

// The first comparison operator outside quotation marks and parentheses: its position, with its
// width and its index in the operator list of ConditionIn (6 for "="); -1 when there is none. A
// nested condition such as IF(2<=3,5,0) inside a comparison is an operand, not the comparison.
int32_t FirstTopComparison(const VString& text, int32_t* width, int32_t* kind) {
    const char* t = text.Data();
    const int32_t n = text.Length();
    int32_t depth = 0;
    bool quoted = false;
    for (int32_t i = 0; i < n; ++i) {
        const char ch = t[i];
        const char next = i + 1 < n ? t[i + 1] : '\0';
        if (ch == '"') quoted = !quoted;
        if (quoted) continue;
        if (ch == '(') ++depth;
        // A stray ")" does not take the depth below 0, which would hide the level of later
        // brackets.
        if (ch == ')' && depth > 0) --depth;
        if (depth > 0) continue;
        int32_t k = -1;
        // The following byte is checked first, so "<=" and "<>" are taken whole and not as "<"
        // with a broken right side.
        if (ch == '>') k = next == '=' ? 0 : 4;
        else if (ch == '<') k = next == '=' ? 1 : next == '>' ? 2 : 5;
        else if (ch == '!' && next == '=') k = 3;
        else if (ch == '=') k = 6;
        if (k < 0) continue;
        *width = k < 4 ? 2 : 1;
        *kind = k;
        return i;
    }
    return -1;
}

bool ConditionIn(OfficeFormulaCursor& c, const VString& condition) {
    Level level(*c.guard);
    if (!level.Ok()) return false;
    // Two-character operators come first: the search by priority below would otherwise find the
    // ">" of ">=". The indexes must match holds() and FirstTopComparison, and entries 0 to 3 must
    // be the ones two bytes wide.
    static const char* const kOperators[] = {">=", "<=", "<>", "!=", ">", "<", "="};
    auto sides = [&](int32_t at, int32_t width, double* left, double* right) {
        // Both halves are copies that live until their cursors have been parsed.
        const VString l = Slice(condition.Data(), at);
        const VString r = Slice(condition.Data() + at + width, condition.Length() - at - width);
        OfficeFormulaCursor lc = Deeper(c, l);
        *left = ParseSumIn(lc);
        OfficeFormulaCursor rc = Deeper(c, r);
        *right = ParseSumIn(rc);
    };
    auto holds = [](int32_t k, double left, double right) {
        switch (k) {
        case 0: return left >= right;
        case 1: return left <= right;
        case 2:
        // Equality allows for rounding: 0.1+0.2 differs from 0.3 by about 5.6e-17, far below the
        // tolerance, so "=" holds.
        case 3: return std::fabs(left - right) > kEpsilon;
        case 4: return left > right;
        case 5: return left < right;
        default: return std::fabs(left - right) <= kEpsilon;
        }
    };
    // A condition splits at its first comparison on its own level; one whose comparisons all
    // stand inside parentheses, such as "(A1>2)", splits at the first of them by priority.
    int32_t width = 0, kind = 0;
    const int32_t top = FirstTopComparison(condition, &width, &kind);
    if (top >= 0) {
        double left, right;
        sides(top, width, &left, &right);
        return holds(kind, left, right);
    }
    for (int32_t k = 0; k < 7; ++k) {
        // "(A1>2)" is cut into "(A1" and "2)". Both still parse: the left lacks a closing bracket,
        // which is accepted, and the right stops at the one it does not expect. With A1 at 5 this
        // compares 5 > 2.
        const int32_t at = condition.Find(kOperators[k]);
        if (at < 0) continue;
        double left, right;
        sides(at, k < 4 ? 2 : 1, &left, &right);
        return holds(k, left, right);
    }
    OfficeFormulaCursor whole = Deeper(c, condition);
    // Without any comparison the condition is a number, and anything other than 0 is true.
    return std::fabs(ParseSumIn(whole)) > kEpsilon;
}

double CellValueIn(const OfficeWorkbook& workbook, OfficeFormulaGuard& guard, int32_t sheet, int32_t row,
                   int32_t column) {
    // Covers references evaluated with a sheet index the workbook does not have.
    if (sheet < 0 || sheet >= workbook.sheets.Count() || row < 0 || column < 0) return 0.0;
    const OfficeCell* cell = workbook.sheets[sheet].Find(row, column);
    if (cell == nullptr) return 0.0;
    switch (cell->kind) {
    case kOfficeCellNumber:
    case kOfficeCellBoolean: return cell->number;
    case kOfficeCellText: {
        const char* end = cell->text.Data();
        const double value = VParseDouble(cell->text.Data(), &end);
        // Text is worth the number it begins with; what follows the number is not checked. Text
        // without one is 0.
        return end == cell->text.Data() ? 0.0 : value;
    }
    case kOfficeCellFormula: {
        // With A1 as "=B1+1" and B1 as "=A1+1", asking for A1 enters A1, then B1, then meets A1
        // again and takes 0 for it: B1 is 1 and A1 is 2.
        for (int32_t i = 0; i < guard.activeCount; ++i) {
            const OfficeFormulaGuard::Position& p = guard.active[i];
            if (p.sheet == sheet && p.row == row && p.column == column) return 0.0;  // a cycle
        }
        Level level(guard);
        // The second test keeps the write below inside the array.
        if (!level.Ok() || guard.activeCount >= kMaxNesting) return 0.0;
        guard.active[guard.activeCount++] = {sheet, row, column};
        // Depth starts again at 1 for each cell, so chains of cells are bounded by the guard and
        // not by depth. No text is requested: a formula whose result is text counts as 0 here.
        const double value = EvaluateIn(workbook, guard, sheet, cell->formula.Data(), 1, nullptr, nullptr);
        // The cell must leave the list once it is done, or the second A1 in "=A1+A1" would be
        // taken for a cycle.
        --guard.activeCount;
        return value;
    }
    default: return 0.0;
    }
}

double EvaluateIn(const OfficeWorkbook& workbook, OfficeFormulaGuard& guard, int32_t sheet,
                  const char* formula, int32_t depth, VString* textResult, bool* isText) {
    if (formula == nullptr || depth > OfficeFormula::kMaxDepth) return 0.0;
    while (*formula == '=' || *formula == ' ') ++formula;
    const VString text = OfficeFormula::Trim(VString(formula));
    OfficeFormulaCursor c;
    c.workbook = &workbook;
    c.sheet = sheet;
    c.depth = depth;
    c.guard = &guard;
    const VString upper = UpperCopy(text.Data(), text.Length());
    // Text results come from this path alone, as the number parser cannot return them. For
    // IF(A1>5,"high","low") the 4 bytes of "IF(" and ")" are dropped and the rest is split. A
    // chosen branch that is not quoted falls through, and the whole formula is parsed again as a
    // number.
    if (upper.Length() > 4 && memcmp(upper.Data(), "IF(", 3) == 0 && text.Data()[text.Length() - 1] == ')') {
        OfficeStringList args = OfficeFormula::SplitArguments(Slice(text.Data() + 3, text.Length() - 4));
        if (args.Count() >= 2) {
            // The cursor has no text yet; ConditionIn needs only its workbook, sheet, depth and
            // guard.
            const bool holds = ConditionIn(c, args[0]);
            if (guard.overflow) return 0.0;
            const VString branch = holds ? args[1] : args.Count() > 2 ? args[2] : VString();
            // The length test keeps a single quotation mark from serving as both the opening and
            // the closing one.
            if (branch.Length() > 1 && branch.Data()[0] == '"' && branch.Data()[branch.Length() - 1] == '"') {
                if (isText != nullptr) *isText = true;
                if (textResult != nullptr) *textResult = Slice(branch.Data() + 1, branch.Length() - 2);
                return 0.0;
            }
        }
    }
    c.text = text.Data();
    c.length = text.Length();
    const double value = ParseSumIn(c);
    return guard.overflow ? 0.0 : value;
}

// Runs body with the cursor's guard, or with a guard of its own when the cursor has none.
template <typename Body> auto WithGuard(OfficeFormulaCursor& c, Body body) {
    // Calls made from inside an evaluation, such as EvaluateCondition for an IF, arrive here with
    // a guard and must keep using it.
    if (c.guard != nullptr) return body();
    OfficeFormulaGuard guard;
    c.guard = &guard;
    auto result = body();
    // The guard lives in this stack frame, so the cursor must not keep pointing at it after the
    // return.
    c.guard = nullptr;
    return result;
}

}  // namespace

namespace OfficeFormula {

double ParseSum(OfficeFormulaCursor& c) {
    return WithGuard(c, [&] { return ParseSumIn(c); });
}
double ParseProduct(OfficeFormulaCursor& c) {
    return WithGuard(c, [&] { return ParseProductIn(c); });
}
double ParsePrimary(OfficeFormulaCursor& c) {
    return WithGuard(c, [&] { return ParsePrimaryIn(c); });
}

double CallFunction(OfficeFormulaCursor& c, const VString& name, const VString& arguments) {
    return WithGuard(c, [&] { return CallFunctionIn(c, name, arguments); });
}

bool EvaluateCondition(OfficeFormulaCursor& c, const VString& condition) {
    return WithGuard(c, [&] { return ConditionIn(c, condition); });
}

void SkipSpaces(OfficeFormulaCursor& c) {
    while (c.position < c.length && IsBlank(c.text[c.position])) ++c.position;
}

VString Trim(const VString& text) {
    int32_t start = 0, end = text.Length();
    // Carriage returns are trimmed as well, which SkipSpaces does not do.
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
    while (start < end && space(text.Data()[start])) ++start;
    while (end > start && space(text.Data()[end - 1])) --end;
    return start == 0 && end == text.Length() ? text : Slice(text.Data() + start, end - start);
}

// Splits at commas outside quotation marks and brackets: A1,IF(B1,2,3),"x,y" gives three pieces.
// Empty pieces are kept so that positions hold, and empty input gives one empty piece.
OfficeStringList SplitArguments(const VString& text) {
    OfficeStringList pieces;
    int32_t depth = 0, start = 0;
    bool quoted = false;
    const char* p = text.Data();
    // Runs one step past the last byte so that the final piece is closed by the same branch; the
    // length test comes first, so that byte is not read.
    for (int32_t i = 0; i <= text.Length(); ++i) {
        if (i == text.Length() || (p[i] == ',' && !quoted && depth == 0)) {
            // If the list cannot grow, the pieces collected so far are returned.
            if (!pieces.Append(Trim(Slice(p + start, i - start)))) break;
            start = i + 1;
            continue;
        }
        if (p[i] == '"') quoted = !quoted;
        if (quoted) continue;
        if (p[i] == '(') ++depth;
        if (p[i] == ')' && depth > 0) --depth;
    }
    return pieces;
}

}  // namespace OfficeFormula

// Each call starts with an empty guard and computes formula cells anew, so the result follows the
// current cell contents.
double OfficeWorkbook::GetCellValue(int32_t sheet, int32_t row, int32_t column) const {
    OfficeFormulaGuard guard;
    return CellValueIn(*this, guard, sheet, row, column);
}

double OfficeWorkbook::EvaluateFormula(int32_t sheet, const char* formula, int32_t depth, VString* textResult,
                                       bool* isText) const {
    // Cleared first, so the flag is valid after an early return too. textResult is written only
    // when the result is text; callers should check isText before using it. Either pointer may be
    // null.
    if (isText != nullptr) *isText = false;
    OfficeFormulaGuard guard;
    return EvaluateIn(*this, guard, sheet, formula, depth, textResult, isText);
}
