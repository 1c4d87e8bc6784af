// Every fixed limit of the e-book converters in one place: sizes and counts that a book could
// otherwise drive without bound. Reaching a budget ends the collection; what was gathered so far
// is laid out, and a book cut so (EPUB, MOBI, FictionBook) is marked cut (kVPdfCutText).
#pragma once

#include <cstdint>

namespace PDFConvertLimits {

// ---- ZIP containers (EPUB, zipped FictionBook) ----------------------------------------------

// One entry: its recorded compressed and uncompressed sizes, and the bytes an extraction gives.
constexpr uint64_t kMaxZipEntryBytes = uint64_t(64) << 20;

// ---- EPUB ------------------------------------------------------------------------------------

// Bytes extracted from one book altogether, the package document included.
constexpr uint64_t kMaxEpubBookBytes = uint64_t(512) << 20;
// Manifest items and spine entries kept, and chapters taken.
constexpr int32_t kMaxEpubManifestItems = 4096;
constexpr int32_t kMaxEpubSpineItems = 4096;
constexpr int32_t kMaxEpubChapters = 2048;
// Text handed to the layout.
constexpr int64_t kMaxEpubTextBytes = int64_t(64) << 20;

// ---- MOBI and PalmDOC ------------------------------------------------------------------------

// Palm database records: the header fields and the size of one text record.
constexpr int64_t kMobiMinFileBytes = 86;
constexpr int64_t kMaxMobiRecordBytes = int64_t(1) << 20;
// Records are read while the text gathered is below this.
constexpr int64_t kMaxMobiTextBytes = int64_t(8) << 20;
// Output of one PalmDOC record; a final space pair may end one byte past it.
constexpr int32_t kMaxPalmDocRecordOutput = 65536;

}  // namespace PDFConvertLimits
