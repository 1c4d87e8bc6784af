// Every fixed limit of the PDF engine in one place: depths, counts and sizes that outside input
// could otherwise drive without bound. Checked before allocating.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VPdfLimits {

// ---- Values, lexer, cross-reference and object access ----------------------------------------



// ---- Stream filters and decoded data ------------------------------------------------------



// ---- Page model --------------------------------------------------------------------------



// ---- Document loading and interactive features ---------------------------------------------



// ---- Rendering and text --------------------------------------------------------------------



}  // namespace VPdfLimits
