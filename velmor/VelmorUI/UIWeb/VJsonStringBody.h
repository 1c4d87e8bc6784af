// The body of a JSON string literal (also a valid JavaScript string literal body): \" \\ \n \r
// \t, \u00XX for the other bytes below 0x20, every other byte (0x7F and UTF-8 included) as it
// is. The bridge writes the hexadecimal digits in upper case, the UI language in lower case.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

enum class VHexCase { kUpper, kLower };

// Appends the escaped text to out. Room for the result is reserved at once (at least the text's
// length plus 64 bytes); when it cannot be had, or the result would pass the string limit, out
// is left as it was.
void VAppendJsonStringBody(VString& out, const char* text, int32_t length, VHexCase hexCase);
