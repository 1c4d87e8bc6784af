// Every fixed limit of the PDF engine in one place: depths, counts and sizes that outside input
// could otherwise drive without bound. Checked before allocating.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VPdfLimits {

// ---- Values, lexer, cross-reference and object access ----------------------------------------



// ---- Stream filters and decoded data ------------------------------------------------------



// ---- Page model --------------------------------------------------------------------------
// Item arrays start at their initial capacity and double; an append that would take an array past
// its maximum is refused. The document arrays (pages, outline, fonts, form fields) have no maximum
// of their own: their growth stops only where the allocation size would overflow.

inline constexpr int32_t kTextRunsInitial = 16;           // text runs per page
inline constexpr int32_t kTextRunsMax = 65536;
inline constexpr int32_t kPathsInitial = 16;              // paths per page
inline constexpr int32_t kPathsMax = 65536;
inline constexpr int32_t kImagesInitial = 4;              // placed images per page
inline constexpr int32_t kImagesMax = 4096;
inline constexpr int32_t kLinksInitial = 8;               // link areas per page
inline constexpr int32_t kLinksMax = 8192;
inline constexpr int32_t kAnnotationsInitial = 8;         // markup annotations per page
inline constexpr int32_t kAnnotationsMax = 8192;
inline constexpr int32_t kSegmentsInitial = 8;            // segments per path
inline constexpr int32_t kSegmentsMax = 65536;
inline constexpr int32_t kPagesInitial = 8;               // pages per document
inline constexpr int32_t kOutlineInitial = 16;            // outline entries per document
inline constexpr int32_t kFontsInitial = 8;               // font records per document
inline constexpr int32_t kFormFieldsInitial = 16;         // form fields per document
inline constexpr int32_t kDocumentArrayMax = 0x40000000;  // growth past 2^30 records would overflow


// ---- Document loading and interactive features ---------------------------------------------



// ---- Rendering and text --------------------------------------------------------------------



}  // namespace VPdfLimits
