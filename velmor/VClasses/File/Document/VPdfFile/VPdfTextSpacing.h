// Where one word ends and the next begins, for the page text, the search text and the content
// interpreter's TJ arrays alike.
#pragma once

// The gap between two runs on a line, or a TJ move, that stands for a word space, as a share of
// the font size. TeX's justified lines shrink a word space to about a fifth of an em (0.22 em in
// Computer Modern), while kerns inside words stay under a tenth: the threshold lies between.
inline constexpr float kVPdfWordGap = 0.15f;

// A TJ move back by more than this share of the font size starts a new run where the pen lands:
// the text after it stands elsewhere on the line (TeX sets an equation's number in the same array
// as the text at the far margin and goes back for it), not after the text before it.
inline constexpr float kVPdfRunBreakBack = 1.0f;
