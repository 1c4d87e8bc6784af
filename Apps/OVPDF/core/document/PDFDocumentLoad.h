// PDFDocumentLoad: turns any document file the reader supports into a page-model PDF document.
// The format is picked from the path's ending, else sniffed from the bytes; PDF files are loaded
// (encrypted ones may be unlocked from the password book, damaged ones repaired), e-books, comic
// archives and XPS go through their converters, and text and Markdown are laid out as pages.
//
// Failures come back as false with a Chinese message for the user (which the callers place in
// their replies as given); nothing is written anywhere. Only regular files are read: a FIFO, a
// device or a folder at the path reads as missing.
//
// Locking: takes only the store lock (settings and password book); runs on a caller's own
// VPdfFile without any document lock.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VPdfFile;

// "PDF", "EPUB", "FB2", "MOBI", "CBZ", "CBT", "XPS", "MD" or "TXT": by the path's ending (ASCII
// case-insensitive), else by content (a Palm database name at offset 60 or a ZIP signature, unless
// a PDF header comes first), else "PDF".
VString DetectDocumentFormat(const VString& path, const uint8_t* bytes, int64_t length);

// Size in bytes of the regular file at path; 0 for an empty path, a file that cannot be opened,
// or a size of 0 or less.
int64_t GetFileSize(const VString& path);

// Reads the file at path into pdf (which is emptied first). password opens an encrypted PDF; an
// empty one lets the password book be tried. formatOut receives the detected format,
// errorOut the message of a failure, usedPasswordOut (wiped and emptied first) the password that
// unlocked the file; each may be null. The caller wipes usedPasswordOut after use.
[[nodiscard]] bool LoadDocumentAsPdf(const VString& path, const VString& password, VPdfFile& pdf,
                                     VString* formatOut, VString* errorOut, VString* usedPasswordOut);

// What the load of a PDF left out at one of the engine's limits (VPdfDocumentInfo::cutAtLimit), in
// words for the user; empty for a whole document.
VString DescribeCutDocument(const VPdfFile& pdf);
// Why a page of a page-first open cannot be shown: the file was cut short or rewritten since.
constexpr const char* kFileChangedText = "文件在打开后已被其他程序截短或改写，其余页面无法读取，请重新打开";
// The message that refuses to save or rewrite such a document: writing the model would lose what
// it left out. Empty for a whole document.
VString CutDocumentRefusal(const VPdfFile& pdf);

// What the open path learns of the file it reads: whether it could be opened, its size (0 when it
// could not be opened or is empty) and modification time (Unix seconds; 0 when unknown).
struct DocumentFileFacts {
    bool opened = false;
    int64_t size = 0;
    int64_t mtime = 0;
};

// LoadDocumentAsPdf for a path the caller has just found to be an openable regular file
// (PDFStore::IsOpenableRegularFile): the file is opened once, and facts receives what that
// descriptor says of it, also when the load fails. With firstPage at 0 or more, a PDF is opened
// page first (VPdfFile::LoadPageFirst): that page comes in at once, the others when a reader asks
// for them (EnsurePage, EnsureAllPages); a password-book unlock and a repair load whole.
[[nodiscard]] bool LoadCheckedDocumentAsPdf(const VString& path, const VString& password, VPdfFile& pdf,
                                            VString* formatOut, VString* errorOut, VString* usedPasswordOut,
                                            DocumentFileFacts& facts, int32_t firstPage = -1);
