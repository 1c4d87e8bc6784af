// PDF functions (ISO 32000-1 §7.10): sampled (type 0, multilinear between samples, up to four
// inputs), exponential (2), stitching (3) and PostScript calculator (4), read from their objects and
// evaluated. Tint transforms of pictures and the colours of shadings use them.
//
// Bounds: at most 4 inputs and 8 outputs; sampled tables of at most 2^20 values; stitching of at
// most 64 parts, 4 levels deep; calculator programs of at most 1,024 steps on a stack of 100.
#pragma once

#include "Base/Container/VGrowArray.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <cstdint>

// One step of a PostScript calculator function: an operator, a number to push, or a jump over the
// steps of an if / ifelse branch (codes private to VPdfFunction.cpp).
struct VPdfCalcStep {
    uint8_t code;
    float value;  // the number pushed, or how many steps a jump passes over
};

// A PDF function of type 0 (sampled), 2 (exponential), 3 (stitching) or 4 (PostScript
// calculator), ISO 32000-1 §7.10.2 to §7.10.5, as tint transforms use them.
struct VPdfFunction {
    int32_t type = -1;  // -1: none
    int32_t inputs = 1;
    int32_t outputs = 0;
    float domain[2 * 4] = {0, 1, 0, 1, 0, 1, 0, 1};
    float range[2 * 8] = {};
    bool hasRange = false;
    // Type 2.
    float c0[8] = {};
    float c1[8] = {};
    float exponent = 1;
    // Type 0: samples normalised to 0 .. 1, sizes per input, encode and decode ranges.
    VGrowArray<float> samples;
    int32_t size[4] = {1, 1, 1, 1};
    float encode[2 * 4] = {};
    float decode[2 * 8] = {};
    // Type 3.
    VGrowArray<VPdfFunction*> parts;
    VGrowArray<float> bounds;
    VGrowArray<float> partEncode;
    // Type 4.
    VGrowArray<VPdfCalcStep> program;

    VPdfFunction() = default;
    VPdfFunction(const VPdfFunction&) = delete;
    VPdfFunction& operator=(const VPdfFunction&) = delete;
    VPdfFunction(VPdfFunction&& other) noexcept { *this = std::move(other); }
    // The parts are owned: moving takes them, the destructor deletes them.
    VPdfFunction& operator=(VPdfFunction&& other) noexcept {
        if (this == &other) return *this;
        DeleteParts();
        type = other.type;
        inputs = other.inputs;
        outputs = other.outputs;
        memcpy(domain, other.domain, sizeof domain);
        memcpy(range, other.range, sizeof range);
        hasRange = other.hasRange;
        memcpy(c0, other.c0, sizeof c0);
        memcpy(c1, other.c1, sizeof c1);
        exponent = other.exponent;
        samples = std::move(other.samples);
        memcpy(size, other.size, sizeof size);
        memcpy(encode, other.encode, sizeof encode);
        memcpy(decode, other.decode, sizeof decode);
        parts = std::move(other.parts);
        bounds = std::move(other.bounds);
        partEncode = std::move(other.partEncode);
        program = std::move(other.program);
        return *this;
    }
    ~VPdfFunction() { DeleteParts(); }
    void DeleteParts() {
        for (int32_t i = 0; i < parts.Count(); ++i) delete parts[i];
        parts.Clear();
    }

    // The outputs for inputs (clamped into the domain; outputs into the range when one is given).
    // False when the function is none or its evaluation faults.
    [[nodiscard]] bool Evaluate(const float* in, float* out) const;
    // The calculator program over the inputs.
    [[nodiscard]] bool Run(const float* in, float* out) const;
};

// Reads the function object (resolved through the parser) into f, stitched parts depth levels below
// the first; false when it is not a function these readers take.
[[nodiscard]] bool VPdfReadFunction(VPdfParser& parser, const VPdfObject* object, VPdfFunction& f,
                                    int32_t depth = 0);
// Up to n numbers of an array (resolved) into out; how many were read before the first item that is
// not a number finite as a float.
int32_t VPdfReadNumbers(VPdfParser& parser, const VPdfObject* array, float* out, int32_t n);
