// PDF functions; see VPdfFunction.h.
#include "File/Document/VPdfFile/VPdfFunction.h"

#include "File/Document/VPdfFile/VPdfLexer.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace {

// One step of a PostScript calculator function (ISO 32000-1 §7.10.5): an operator, a number to
// push, or a jump over the steps of an if / ifelse branch.
enum CalcCode : uint8_t {
    kCalcNumber,
    kCalcJumpIfFalse,
    kCalcJump,
    // ParseCalcBlock turns entry k of kCalcNames into kCalcAbs + k, so an operator added here
    // needs its name at the same place in the table. Run needs it too, in its one-operand list or
    // in a branch of its own; otherwise it is handled as a two-operand operator.
    kCalcAbs,
    kCalcAdd,
    kCalcAtan,
    kCalcCeiling,
    kCalcCos,
    kCalcCvi,
    kCalcCvr,
    kCalcDiv,
    kCalcExp,
    kCalcFloor,
    kCalcIdiv,
    kCalcLn,
    kCalcLog,
    kCalcMod,
    kCalcMul,
    kCalcNeg,
    kCalcRound,
    kCalcSin,
    kCalcSqrt,
    kCalcSub,
    kCalcTruncate,
    kCalcAnd,
    kCalcBitshift,
    kCalcEq,
    kCalcFalse,
    kCalcGe,
    kCalcGt,
    kCalcLe,
    kCalcLt,
    kCalcNe,
    kCalcNot,
    kCalcOr,
    kCalcTrue,
    kCalcXor,
    kCalcCopy,
    kCalcDup,
    kCalcExch,
    kCalcIndex,
    kCalcPop,
    kCalcRoll,
};

// ISO 32000-1 Table 42, in the order of CalcCode from kCalcAbs on.
constexpr const char* kCalcNames[] = {
    "abs",      "add", "atan",     "ceiling", "cos",   "cvi", "cvr",   "div",   "exp",  "floor",
    "idiv",     "ln",  "log",      "mod",     "mul",   "neg", "round", "sin",   "sqrt", "sub",
    "truncate", "and", "bitshift", "eq",      "false", "ge",  "gt",    "le",    "lt",   "ne",
    "not",      "or",  "true",     "xor",     "copy",  "dup", "exch",  "index", "pop",  "roll",
};

// Counts the flattened steps, the jumps laid down for if and ifelse included, and is tested after
// the whole program has been parsed.
constexpr int32_t kMaxCalcSteps = 1024;

float Clamp(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Clamps the inputs to the domain, computes by function type, then clamps the outputs to the range
// if there is one. The inputs are copied to x first and in is not read again, so in and out may be
// the same array. After false, out may hold partial results.
bool VPdfFunction::Evaluate(const float* in, float* out) const {
    float x[4];
    for (int32_t i = 0; i < inputs && i < 4; ++i) x[i] = Clamp(in[i], domain[2 * i], domain[2 * i + 1]);
    switch (type) {
    case 2:
        for (int32_t k = 0; k < outputs; ++k) {
            // t is the weight between the end colours: with C0 0.2, C1 1 and exponent 2, an input
            // of 0.5 gives t = 0.25 and an output of 0.2 + 0.25 * 0.8 = 0.4.
            const float t = exponent == 1 ? x[0] : std::pow(x[0], exponent);
            out[k] = c0[k] + t * (c1[k] - c0[k]);
        }
        break;
    case 0: {
        // Multilinear between the 2^m samples around the point (ISO 32000-1 §7.10.2, order 1).
        int64_t stride[4];
        int32_t lo[4];
        float frac[4];
        int64_t step = 1;
        // Finds the grid cell that holds the point. With domain 0 to 1, five samples and encode 0
        // to 4, an input of 0.3 lands at e = 1.2, so lo = 1 and frac = 0.2. The first input varies
        // fastest in the table: sizes 4 and 3 give strides 1 and 4.
        for (int32_t i = 0; i < inputs; ++i) {
            const float d = domain[2 * i + 1] - domain[2 * i];
            float e = encode[2 * i] +
                      (d == 0 ? 0 : (x[i] - domain[2 * i]) / d) * (encode[2 * i + 1] - encode[2 * i]);
            e = Clamp(e, 0, float(size[i] - 1));
            lo[i] = int32_t(e);
            // On the last sample there is no upper neighbour; a fraction of 0 gives the corners
            // beyond the table weight 0, and the loop below skips them before it reads a sample.
            frac[i] = lo[i] + 1 < size[i] ? e - float(lo[i]) : 0;
            stride[i] = step;
            step *= size[i];
        }
        float sum[8] = {};
        // Bit i of corner chooses the lower or upper neighbour along input i. A corner's weight is
        // the product of its fractions, so the weights add up to 1; with two inputs, corner 2
        // takes the lower sample of the first and the upper of the second.
        for (int32_t corner = 0; corner < (1 << inputs); ++corner) {
            float weight = 1;
            int64_t at = 0;
            for (int32_t i = 0; i < inputs; ++i) {
                const int32_t up = (corner >> i) & 1;
                weight *= up != 0 ? frac[i] : 1 - frac[i];
                at += (lo[i] + up) * stride[i];
            }
            if (weight == 0) continue;
            if ((at + 1) * outputs > samples.Count()) return false;
            for (int32_t k = 0; k < outputs; ++k) sum[k] += weight * samples[int32_t(at * outputs + k)];
        }
        // Samples are stored scaled to 0 to 1, so decode's pair gives the outputs for the lowest
        // and highest sample value.
        for (int32_t k = 0; k < outputs; ++k)
            out[k] = decode[2 * k] + sum[k] * (decode[2 * k + 1] - decode[2 * k]);
        break;
    }
    case 4:
        if (!Run(x, out)) return false;
        break;
    case 3: {
        // An input equal to a bound belongs to the part after it: with bounds [0.5], 0.5 selects
        // part 1, whose interval runs from 0.5 to the end of the domain.
        int32_t part = 0;
        while (part < bounds.Count() && x[0] >= bounds[part]) ++part;
        const float lo = part == 0 ? domain[0] : bounds[part - 1];
        const float hi = part == bounds.Count() ? domain[1] : bounds[part];
        const float e0 = partEncode[2 * part], e1 = partEncode[2 * part + 1];
        // Maps the part's interval onto its encode pair, which may run backwards: for the interval
        // 0.5 to 1 with encode 1 0, an input of 0.75 gives 0.5. An interval of no width takes the
        // pair's first value instead of dividing by zero.
        const float t = hi == lo ? e0 : e0 + (x[0] - lo) / (hi - lo) * (e1 - e0);
        if (!parts[part]->Evaluate(&t, out)) return false;
        break;
    }
    default: return false;
    }
    // A part of a stitching function has already applied its own range by now; this one is applied
    // on top.
    if (hasRange)
        for (int32_t k = 0; k < outputs; ++k) out[k] = Clamp(out[k], range[2 * k], range[2 * k + 1]);
    return true;
}

// Up to n numbers of an array into out; how many were read.
int32_t VPdfReadNumbers(VPdfParser& parser, const VPdfObject* array, float* out, int32_t n) {
    // Reading stops at the first entry that is not a usable number, and the rest of out keeps what
    // it held. Callers rely on this by writing defaults first. Finiteness is tested after
    // narrowing, so a number too large for a float also ends the reading.
    array = parser.Resolve(array);
    if (array == nullptr || !array->IsArray()) return 0;
    int32_t k = 0;
    for (; k < n && k < array->itemCount; ++k) {
        const VPdfObject* v = parser.Resolve(array->Item(k));
        if (v == nullptr || !v->IsNumber() || !std::isfinite(float(v->number))) return k;
        out[k] = float(v->number);
    }
    return k;
}

// Runs the calculator program over the inputs; the outputs are the stack's entries from the
// bottom. False on a stack fault or an operand of the wrong kind.
bool VPdfFunction::Run(const float* in, float* out) const {
    constexpr int32_t kDepth = 100;  // ISO 32000-1 §7.10.5.1: the stack holds at least 100 entries
    double stack[kDepth];
    int32_t top = 0;
    // The last input ends up on top of the stack, where the program's first operator finds it.
    for (int32_t i = 0; i < inputs; ++i) stack[top++] = in[i];
    auto need = [&](int32_t n) { return top >= n; };
    for (int32_t pc = 0; pc < program.Count(); ++pc) {
        const VPdfCalcStep& step = program[pc];
        const CalcCode c = CalcCode(step.code);
        if (c == kCalcNumber || c == kCalcTrue || c == kCalcFalse) {
            if (top == kDepth) return false;
            // Truth values are plain 1 and 0, as the comparisons below also leave them, so a
            // conditional jump needs only a test against 0.
            stack[top++] = c == kCalcNumber ? step.value : c == kCalcTrue ? 1 : 0;
            continue;
        }
        if (c == kCalcJump) {
            // The value counts the steps to skip; the loop's own ++pc then moves to the step after
            // them.
            pc += int32_t(step.value);
            continue;
        }
        if (c == kCalcJumpIfFalse) {
            if (!need(1)) return false;
            if (stack[--top] == 0) pc += int32_t(step.value);
            continue;
        }
        // One operand.
        if (c == kCalcAbs || c == kCalcCeiling || c == kCalcCos || c == kCalcCvi || c == kCalcCvr ||
            c == kCalcFloor || c == kCalcLn || c == kCalcLog || c == kCalcNeg || c == kCalcRound ||
            c == kCalcSin || c == kCalcSqrt || c == kCalcTruncate || c == kCalcNot || c == kCalcDup ||
            c == kCalcPop) {
            if (!need(1)) return false;
            // The operand is changed in place, so these operators leave the stack's height alone,
            // apart from dup and pop.
            double& a = stack[top - 1];
            constexpr double kDegree = 3.14159265358979323846 / 180;
            switch (c) {
            case kCalcAbs: a = std::fabs(a); break;
            case kCalcCeiling: a = std::ceil(a); break;
            case kCalcCos: a = std::cos(a * kDegree); break;
            case kCalcCvi:
            case kCalcTruncate: a = std::trunc(a); break;
            case kCalcCvr: break;
            case kCalcFloor: a = std::floor(a); break;
            // Logarithms of zero or less, and square roots of negative numbers, give 0 rather than
            // failing the whole function or putting an infinity or NaN on the stack.
            case kCalcLn: a = a > 0 ? std::log(a) : 0; break;
            case kCalcLog: a = a > 0 ? std::log10(a) : 0; break;
            case kCalcNeg: a = -a; break;
            // Halves round upwards: 2.5 gives 3 and -2.5 gives -2, where std::round would give -3.
            case kCalcRound: a = std::floor(a + 0.5); break;
            case kCalcSin: a = std::sin(a * kDegree); break;
            case kCalcSqrt: a = a >= 0 ? std::sqrt(a) : 0; break;
            // The stack does not tell booleans from integers, so 0 and 1 are negated as truth
            // values and any other number bit by bit: 52 becomes -53.
            case kCalcNot: a = a == 0 || a == 1 ? 1 - a : double(~int64_t(a)); break;
            case kCalcDup:
                if (top == kDepth) return false;
                stack[top] = a;
                ++top;
                break;
            default: --top; break;  // pop
            }
            continue;
        }
        if (c == kCalcCopy || c == kCalcIndex) {
            if (!need(1)) return false;
            // The count is popped first, so the checks below measure it against the operands that
            // remain.
            const int64_t n = int64_t(stack[--top]);
            if (c == kCalcCopy) {
                if (n < 0 || n > top || top + n > kDepth) return false;
                for (int64_t i = 0; i < n; ++i) stack[top + i] = stack[top - n + i];
                top += int32_t(n);
            } else {
                if (n < 0 || n >= top) return false;
                // Index 0 is the top entry. The slot just freed by the count takes the copy, so no
                // depth check is needed.
                stack[top] = stack[top - 1 - n];
                ++top;
            }
            continue;
        }
        if (c == kCalcRoll) {
            if (!need(2)) return false;
            const int64_t j = int64_t(stack[top - 1]), n = int64_t(stack[top - 2]);
            top -= 2;
            if (n < 0 || n > top) return false;
            if (n > 0) {
                double moved[kDepth];
                // Brings j into 0 .. n - 1, since % keeps the sign of a negative j. For a b c, "3
                // 1 roll" shifts by 1 and gives c a b; "3 -1 roll" shifts by 2 and gives b c a.
                const int64_t shift = ((j % n) + n) % n;
                for (int64_t i = 0; i < n; ++i) moved[(i + shift) % n] = stack[top - n + i];
                for (int64_t i = 0; i < n; ++i) stack[top - n + i] = moved[i];
            }
            continue;
        }
        // Two operands.
        if (!need(2)) return false;
        // b is the upper operand and a the lower, whose slot takes the result: "5 3 sub" is 5 - 3.
        const double b = stack[--top];
        double& a = stack[top - 1];
        switch (c) {
        case kCalcAdd: a += b; break;
        case kCalcSub: a -= b; break;
        case kCalcMul: a *= b; break;
        case kCalcDiv: a = b != 0 ? a / b : 0; break;
        // The divisor is tested after truncation, because 0.5 becomes an integer 0. Quotients
        // truncate towards zero and remainders take the dividend's sign: -7 and 2 give -3 and -1.
        case kCalcIdiv: a = int64_t(b) != 0 ? double(int64_t(a) / int64_t(b)) : 0; break;
        case kCalcMod: a = int64_t(b) != 0 ? double(int64_t(a) % int64_t(b)) : 0; break;
        case kCalcAtan: {
            // std::atan2 answers -180 to 180 degrees, and negative angles are moved up a turn: -1
            // over 0 gives -90, hence 270.
            double d = std::atan2(a, b) * 180 / 3.14159265358979323846;
            if (d < 0) d += 360;
            a = d;
            break;
        }
        case kCalcExp: a = std::pow(a, b); break;
        case kCalcAnd: a = double(int64_t(a) & int64_t(b)); break;
        case kCalcOr: a = double(int64_t(a) | int64_t(b)); break;
        case kCalcXor: a = double(int64_t(a) ^ int64_t(b)); break;
        case kCalcBitshift: {
            const int64_t v = int64_t(a), n = int64_t(b);
            // A positive count shifts left and a negative one right: 7 by 3 gives 56, 142 by -3
            // gives 17. Counts of 63 or more either way give 0, as shifting an int64_t by its full
            // width is undefined.
            a = n >= 0 ? double(n < 63 ? v << n : 0) : double(-n < 63 ? v >> -n : 0);
            break;
        }
        case kCalcEq: a = a == b; break;
        case kCalcNe: a = a != b; break;
        case kCalcGt: a = a > b; break;
        case kCalcGe: a = a >= b; break;
        case kCalcLt: a = a < b; break;
        case kCalcLe: a = a <= b; break;
        case kCalcExch: {
            const double t = a;
            a = b;
            // Popping b lowered the top by one; this push restores it, with the old lower operand
            // now uppermost.
            stack[top++] = t;
            break;
        }
        default: return false;
        }
    }
    if (top < outputs) return false;
    for (int32_t k = 0; k < outputs; ++k) out[k] = float(stack[k]);
    return true;
}

namespace {

// Reads the steps of one { ... } block of a calculator program from text at *at (just past its
// "{") up to its "}"; the blocks of if and ifelse are laid out inline behind jumps.
bool ParseCalcBlock(const uint8_t* text, int64_t length, int64_t* at, VGrowArray<VPdfCalcStep>& out,
                    int32_t depth) {
    // Each nested block is a recursive call, so this bounds the stack that nested braces in a file
    // can use.
    if (depth > 32) return false;
    VGrowArray<VPdfCalcStep> pending[2];  // the last two blocks read, for if and ifelse
    int32_t blocks = 0;
    while (*at < length) {
        const uint8_t c = text[*at];
        if (VPdfIsWhitespace(c)) {
            ++*at;
            continue;
        }
        // A block still waiting here had no if or ifelse to use it, which makes the program
        // malformed.
        if (c == '}') {
            ++*at;
            return blocks == 0;
        }
        if (c == '{') {
            ++*at;
            if (blocks == 2) return false;
            if (!ParseCalcBlock(text, length, at, pending[blocks], depth + 1)) return false;
            ++blocks;
            continue;
        }
        // The current byte is neither whitespace nor a brace, so the word has at least one
        // character and the loop moves forward. Braces end a word, so "add}" reads as add and a
        // closing brace.
        int64_t end = *at;
        while (end < length && !VPdfIsWhitespace(text[end]) && text[end] != '{' && text[end] != '}') ++end;
        const VString word(reinterpret_cast<const char*>(text + *at), int32_t(end - *at));
        *at = end;
        if (word == "if" || word == "ifelse") {
            const bool both = word == "ifelse";
            if (blocks != (both ? 2 : 1)) return false;
            VGrowArray<VPdfCalcStep>& first = pending[0];
            // The skip includes the jump that ends the first branch. With branches of 2 and 3
            // steps, ifelse becomes: jump if false by 3, two steps, jump by 3, three steps. Jumps
            // are relative, so a block that already holds some can be copied into its parent
            // unchanged.
            const int32_t skipFirst = first.Count() + (both ? 1 : 0);
            if (!out.Push({kCalcJumpIfFalse, float(skipFirst)}) || !out.Append(first.Data(), first.Count()))
                return false;
            if (both && (!out.Push({kCalcJump, float(pending[1].Count())}) ||
                         !out.Append(pending[1].Data(), pending[1].Count())))
                return false;
            pending[0].Clear();
            pending[1].Clear();
            blocks = 0;
            continue;
        }
        // Only if, ifelse or another block may follow a block.
        if (blocks != 0) return false;
        bool named = false;
        for (int32_t k = 0; k < int32_t(sizeof kCalcNames / sizeof kCalcNames[0]); ++k) {
            if (word == kCalcNames[k]) {
                if (!out.Push({CalcCode(kCalcAbs + k), 0})) return false;
                named = true;
                break;
            }
        }
        if (named) continue;
        double v = 0;
        if (!VPdfParseNumberToken(word, v) || !std::isfinite(v)) return false;
        if (!out.Push({kCalcNumber, float(v)})) return false;
    }
    // The text ended before the block's closing brace.
    return false;
}

}  // namespace

// Fills f from a function dictionary or stream; after false, f may be partly filled and must not
// be evaluated. Pass a fresh f, since program steps and parts are appended to it. The depth limit
// also ends the recursion when a stitching function names itself among its parts.
bool VPdfReadFunction(VPdfParser& parser, const VPdfObject* object, VPdfFunction& f, int32_t depth) {
    object = parser.Resolve(object);
    if (object == nullptr || !object->IsDictionary() || depth > 4) return false;
    const VPdfObject* type = parser.Resolve(object->DictFind("FunctionType"));
    if (type == nullptr || !type->IsNumber()) return false;
    // Domain holds a pair for each input, so halving the count gives the inputs: [0 1 0 1] makes
    // 2.
    const int32_t inputs = VPdfReadNumbers(parser, object->DictFind("Domain"), f.domain, 8) / 2;
    if (inputs < 1 || inputs > 4) return false;
    f.inputs = inputs;
    const int32_t ranged = VPdfReadNumbers(parser, object->DictFind("Range"), f.range, 16) / 2;
    f.hasRange = ranged > 0;
    if (type->number == 2) {
        f.outputs = VPdfReadNumbers(parser, object->DictFind("C0"), f.c0, 8);
        if (f.outputs == 0) f.outputs = 1, f.c0[0] = 0;
        if (VPdfReadNumbers(parser, object->DictFind("C1"), f.c1, 8) == 0) {
            for (int32_t k = 0; k < 8; ++k) f.c1[k] = 0;
            f.c1[0] = 1;
        }
        const VPdfObject* n = parser.Resolve(object->DictFind("N"));
        f.exponent = n != nullptr && n->IsNumber() ? float(n->number) : 1;
        f.type = 2;
        // Evaluate reads only x[0] for this type.
        return inputs == 1;
    }
    // Sampled and calculator functions take their number of outputs from Range, so they are
    // refused without one.
    if (type->number == 0 && object->IsStream() && ranged > 0 && ranged <= 8) {
        f.outputs = ranged;
        float sizes[4];
        if (VPdfReadNumbers(parser, object->DictFind("Size"), sizes, 4) < inputs) return false;
        int64_t count = 1;
        for (int32_t i = 0; i < inputs; ++i) {
            if (!(sizes[i] >= 1 && sizes[i] <= 65536)) return false;
            f.size[i] = int32_t(sizes[i]);
            count *= f.size[i];
            // The default encode spans the whole grid; the entries read from Encode below replace
            // it. Decode likewise starts out as the range.
            f.encode[2 * i] = 0;
            f.encode[2 * i + 1] = float(f.size[i] - 1);
        }
        count *= f.outputs;
        if (count > (1 << 20)) return false;
        VPdfReadNumbers(parser, object->DictFind("Encode"), f.encode, 2 * inputs);
        for (int32_t k = 0; k < 2 * f.outputs; ++k) f.decode[k] = f.range[k];
        VPdfReadNumbers(parser, object->DictFind("Decode"), f.decode, 2 * f.outputs);
        const VPdfObject* bps = parser.Resolve(object->DictFind("BitsPerSample"));
        const int32_t bits = bps != nullptr && bps->IsNumber() ? int32_t(bps->number) : 8;
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 12 && bits != 16 && bits != 24 &&
            bits != 32)
            return false;
        const VByteBuffer data = parser.LoadStreamData(*object);
        // Samples are packed without padding between them, so the stream must hold count * bits
        // bits before the loop below may read it.
        if (int64_t(data.Size()) * 8 < count * bits || !f.samples.Resize(int32_t(count))) return false;
        const double top = double((uint64_t(1) << bits) - 1);
        for (int64_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            for (int32_t b = 0; b < bits; ++b) {
                const int64_t at = i * bits + b;
                // Bits run from the highest of each byte down. With 12 bits a sample, sample 1
                // starts at bit 12, the lower half of byte 1.
                v = v << 1 | ((data.Data()[at >> 3] >> (7 - (at & 7))) & 1u);
            }
            f.samples[int32_t(i)] = float(double(v) / top);
        }
        f.type = 0;
        return true;
    }
    if (type->number == 4 && object->IsStream() && ranged > 0 && ranged <= 8) {
        f.outputs = ranged;
        const VByteBuffer text = parser.LoadStreamData(*object);
        int64_t at = 0;
        while (at < int64_t(text.Size()) && text.Data()[at] != '{') ++at;
        // Steps past the opening brace. Without one, at becomes the size plus 1, which the next
        // test refuses.
        ++at;
        if (at > int64_t(text.Size()) || !ParseCalcBlock(text.Data(), text.Size(), &at, f.program, 0))
            return false;
        // Longer programs are no tint transform anyone writes, and each runs once a pixel.
        if (f.program.Count() > kMaxCalcSteps) return false;
        f.type = 4;
        return true;
    }
    if (type->number == 3 && inputs == 1) {
        const VPdfObject* list = parser.Resolve(object->DictFind("Functions"));
        if (list == nullptr || !list->IsArray() || list->itemCount < 1 || list->itemCount > 64) return false;
        const int32_t k = list->itemCount;
        // k parts are separated by k - 1 bounds, and each has its own encode pair.
        if (!f.bounds.Resize(k - 1) || !f.partEncode.Resize(2 * k)) return false;
        if (VPdfReadNumbers(parser, object->DictFind("Bounds"), f.bounds.Data(), k - 1) != k - 1)
            return false;
        if (VPdfReadNumbers(parser, object->DictFind("Encode"), f.partEncode.Data(), 2 * k) != 2 * k)
            return false;
        for (int32_t i = 0; i < k; ++i) {
            VPdfFunction* part = new (std::nothrow) VPdfFunction;
            if (part == nullptr) return false;
            // Once pushed, the part belongs to f.parts, so the failures below return without
            // deleting it; only a failed push frees it here.
            if (!f.parts.Push(part)) {
                delete part;
                return false;
            }
            if (!VPdfReadFunction(parser, list->Item(i), *part, depth + 1) || part->inputs != 1) return false;
            // Evaluate lets whichever part is chosen write straight to the caller's out, so the
            // parts must agree on the number of outputs.
            if (i > 0 && part->outputs != f.parts[0]->outputs) return false;
        }
        f.outputs = f.parts[0]->outputs;
        f.type = 3;
        return true;
    }
    return false;
}
