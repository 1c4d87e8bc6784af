// PDFComicConverter: comic book archives (CBZ, a ZIP file; CBT, a TAR file) to a page-model
// document with one page per picture. Pictures are taken in natural name order, decoded once to
// RGBA and each placed to fill a page of the picture's own size; a JPEG picture also keeps its
// file's bytes so that a save writes the original stream.
//
// Archive entry names are only sorted and filtered, never used as paths. Every size an archive
// declares is checked against the limits below before anything is extracted, and the decoded
// pixels of one comic are bounded by the document's image budget (VPdfLimits::kDecodedImageBudget):
// when the next picture would pass it, the conversion ends with the pages made so far, and the
// document is marked cut (kVPdfCutPictures in info.cutAtLimit, info.declaredPageCount the pictures
// found), as it is when the page cap ends it; such a document is read only. A picture
// whose header already declares more pixels than the budget has left is not decoded (it would
// only end the conversion), and pictures decoded ahead of the walk count their file, pixels and
// decoder scratch against the budget while they decode.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VPdfFile;

// Pictures collected from one archive.
inline constexpr int32_t kComicMaxPictures = 4096;
// One archive entry (declared compressed and uncompressed sizes) and one extracted picture file.
inline constexpr uint64_t kComicMaxEntryBytes = uint64_t(64) << 20;
// Width and height of a decoded picture, pixels.
inline constexpr int32_t kComicMaxPictureSide = 8192;
// Pages of one document.
inline constexpr int32_t kComicMaxPages = 4096;
// Pictures narrower (ZIP: or lower) than this get a page of kComicSmallPageWidth points.
inline constexpr int32_t kComicSmallPicture = 200;
inline constexpr float kComicSmallPageWidth = 600;

// Fills pdf (freshly constructed) from the archive: ZIP when the bytes carry a ZIP signature,
// else TAR, whatever the label says. formatLabel ("CBZ" or "CBT") only names the format in the
// Subject. True when the document has at least one page.
// Pictures are decoded ahead of the page walk by worker threads (one per processor, at most 8);
// the document is the one a single thread makes.
bool ConvertComicArchiveToPdf(const uint8_t* data, int64_t length, const VString& title,
                              const VString& formatLabel, VPdfFile& pdf);
// For tests and benchmarks: workers 1 decodes on the calling thread, 0 picks the default; a budget
// of 0 or more replaces the document's image budget limit (bytes), -1 keeps it. decodedOut (may be
// null) receives the number of pictures decoded.
bool ConvertComicArchiveToPdf(const uint8_t* data, int64_t length, const VString& title,
                              const VString& formatLabel, VPdfFile& pdf, int32_t workers, int64_t budget,
                              int32_t* decodedOut = nullptr);

// Natural order: digit runs compare by value ("p2" before "p10"; "7", "07" and "007" are equal),
// everything else byte by byte with A-Z folded to a-z and '\' read as '/'. Negative, 0 or
// positive.
int NaturalCompare(const VString& a, const VString& b);

// True when the name ends (ASCII case-insensitive) in one of the picture extensions ".png",
// ".jpg", ".jpeg", ".bmp", ".gif", ".webp", ".qoi", ".tga".
bool IsComicImageName(const VString& name);
