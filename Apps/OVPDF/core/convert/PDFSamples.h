// PDFSamples: the built-in sample library the self-test opens: a three-page PDF user guide with an
// outline and a highlight, an EPUB book, a FictionBook book and a two-page comic archive, written
// into the store's sample library folder, plus their seeded reading history. The documents are
// generated, not stored: the guide and the comic pages are drawn through the page model, the two
// e-books are built from text carried here.
#pragma once

#include "Base/String/VString.h"

// File names inside PDFStore::GetSampleLibraryDir().
inline constexpr const char* kSampleGuideFile = "Orvane_PDF_User_Guide.pdf";
inline constexpr const char* kSampleEpubFile = "Art_of_Minimalist_Software.epub";
inline constexpr const char* kSampleFb2File = "Velmor_Core_Architecture.fb2";
inline constexpr const char* kSampleComicFile = "Space_Odyssey_Comic.cbz";
inline constexpr const char* kSampleMarkerFile = ".samples_seeded";

// Writes every sample file that is missing (atomically, each only when it does not exist yet).
// The first time (no marker file yet) it writes the marker and, unless the guide already has a
// file state, records the four documents in the history (comic, FictionBook, EPUB, guide, so the
// guide ends first) and pins the guide. guidePath (may be null) receives the guide's full path.
// Reports nothing: a sample that cannot be made is simply absent.
void EnsureBuiltInSamples(VString* guidePath = nullptr);

// The three-page A4 guide, written to path when it can be built.
void WriteSampleUserGuidePdf(const VString& path);

// The two-page comic (two 480 x 640 PNG pages rendered from the page model, stored in a ZIP),
// written to path only when both pages could be rendered.
void WriteSampleComicCbz(const char* path);
