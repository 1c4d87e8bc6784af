// Number text: doubles to exact decimal text and back, integer text, and the framework's own
// strtod/strtof/atoi. Nothing here looks at the C library's locale: the decimal point is always '.'.
//
// Doubles are converted by the double-conversion library; fixed and exponential output beyond that
// library's own limits (|x| >= 1e60, more than 100 fraction or 120 exponential digits) comes from an
// exact expansion of the binary value. The last digit is rounded on the exact value with ties away
// from zero, and zero is written without a sign.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

// printf %f with that precision; digits >= 0x7ffffec0 (or no memory) gives the empty string.
VString VFormatDoubleFixed(double x, uint32_t digits);
// printf %e / %E with that precision (exponent sign always, at least two exponent digits);
// digits >= 0x7ffffff0 gives the empty string.
VString VFormatDoubleExp(double x, uint32_t digits);
VString VFormatDoubleExpUpper(double x, uint32_t digits);

// The shortest decimal text that reads back as x: plain notation from 1e-6 up to 1e21, else
// exponential ("1e+21", "1.5e-7"); "Infinity", "-Infinity" and "NaN" for the others.
VString VFormatDoubleShortest(double x);
// The same into out; the length written (no terminator), or -1 when it fails or would not fit in
// capacity bytes (32 are always enough).
int VFormatDoubleShortestInto(double x, char* out, int capacity);

// The same conversions into a caller buffer for the printf layer; finite x only. Return the length
// written (no terminator), or -1 when the text would not fit in capacity bytes.
int VFormatDoubleFixedInto(double x, int digits, char* out, int capacity);
int VFormatDoubleExpInto(double x, int digits, bool upper, char* out, int capacity);

// Decimal, hexadecimal ("0x") integer and hexadecimal float text to a double. Leading and trailing
// white space, white space after the sign, "Inf" and "Nan" in any case are accepted; parsing stops
// at the first character that cannot continue the number. Empty or all-space text gives 0.0, text
// that does not start with a number NaN with nothing consumed. end (may be null) receives text plus
// the characters consumed; null text gives 0 and a null end.
double VParseDouble(const char* text, const char** end);
float VParseFloat(const char* text, const char** end);

// Saturating decimal int32: white space, one optional sign, digits. No digit: 0 and end = text.
int32_t VParseInt(const char* text, const char** end);
// Decimal uint64 with the same prefix rules; all ones on overflow; "-" negates (two's complement).
uint64_t VParseUInt64(const char* text, const char** end);

// The C library's strtod/strtof/atoi contracts (no errno), for callers that want them.
double VStrtod(const char* text, char** end);
float VStrtof(const char* text, char** end);
int VAtoi(const char* text);

// Writes the decimal digits of value so that they end just before end; returns how many.
int VWriteUInt64Digits(uint64_t value, char* end);
