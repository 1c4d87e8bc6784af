// Text search over the page model: every occurrence of a UTF-8 keyword in the text of a document's
// pages, with an optional case folding of its own and an optional whole-word test, each hit with a
// rectangle estimated from the text runs (the model keeps no glyph positions) and a snippet.
//
// Search text: built afresh per page from its text runs in array order (not the page text, which
// joins runs differently): a line feed between runs on different lines, one space between runs
// separated by a gap, nothing otherwise. Hit offsets refer to this text.
// Tolerance: pages whose working arrays cannot be allocated are skipped, and the total then counts
// only the pages searched; there are no other failures.
#pragma once

#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

// A code point as the search compares it without match case: capitals of ASCII, Latin-1 (À to Þ
// but ×), Greek (U+0391 to U+03A9), Cyrillic (U+0410 to U+042F) and fullwidth Latin (Ａ to Ｚ) move
// 0x20 up to their small letters; nothing else changes (no ß to ss, no Unicode case tables).
uint32_t VPdfSearchFold(uint32_t codePoint);

// The byte offset of the first match of keyword in text at or after start, -1 when none; its
// byte length in *outLength. -1 for keywordLength <= 0, start < 0 or start >= textLength.
// Candidates step by code point (VPdfUtf8DecodeAt); the Latin ligatures U+FB00 to U+FB06 compare
// as their letters on both sides, and a match that begins or ends inside one covers all of its
// bytes. With wholeWord the characters either side of a match must not be ASCII letters, digits,
// "_" or characters beyond ASCII other than punctuation and signs (quotation marks, dashes, angle
// brackets, arrows ...: letters of every script and CJK ideographs join a word), and a match must
// not begin or end inside a ligature.
int32_t VPdfMatchAt(const char* text, int32_t textLength, const char* keyword, int32_t keywordLength,
                    int32_t start, bool matchCase, bool wholeWord, int32_t* outLength);

// The search text of a page; starts and ends (each page.textRuns.Count() entries) receive every
// run's byte span in it (start = end for a run without text). False without memory.
[[nodiscard]] bool VPdfBuildSearchText(const VPdfPage& page, VString& text, int32_t* starts, int32_t* ends);
