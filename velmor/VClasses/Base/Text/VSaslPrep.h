// SASLprep (RFC 4013): the stringprep profile (RFC 3454) for user names and passwords, which PDF's
// AES-256 security handler applies to a password before hashing it (ISO 32000-2 §7.6.4.3.3).
// Stringprep is fixed to Unicode 3.2: its tables and the NFKC it calls for use the Unicode 3.2
// character data (VSaslPrepTables.h), with the normalisation algorithm as Corrigendum 5 corrected it.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

// Prepares length bytes of UTF-8 text (a NUL ends it early): non-ASCII spaces (RFC 3454 C.1.2)
// become U+0020, characters commonly mapped to nothing (B.1) are dropped, the rest is normalised
// to NFKC, and the result is checked. True and *out the prepared UTF-8; false, *out empty, when the
// input is not well-formed UTF-8, longer than kVSaslPrepMaxInput bytes, holds a prohibited
// character (RFC 4013 §2.3) or breaks the bidirectional rule (RFC 3454 §6), or memory ran short.
// Unassigned code points are let through, as a query (RFC 3454 §7) does. Working copies are
// zeroed before they are freed: the text is a secret.
[[nodiscard]] bool VSaslPrep(const char* utf8, int64_t length, VString* out);

inline constexpr int64_t kVSaslPrepMaxInput = 4096;
