// VPdfFile: one PDF document in memory. It holds the page model (VPdfPageModel.h): the document
// information, the pages, the outline, the font list and the form fields, plus the settings of
// the next save and what the loaded file's bytes and cross-reference said. The methods are thin:
// the work of each job lives in its own file (records in VPdfPageModel, page text in
// VPdfPageText, editing in VPdfEdit, loading in VPdfLoader, the interactive import in
// VPdfInteractive).
//
// Invariants every operation keeps: page i has index i; info.pageCount equals the number of
// pages; annotation ids are never empty.
// Failures: the engine reports failure only through results (false, -1, null, empty) and leaves
// the document unchanged; only loading sets the base's error fields.
// Ownership: the document owns its arrays and through them every record; records handed in are
// copied; pointers handed out stay valid until the next operation that grows, shrinks, clears or
// swaps that array. One thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"
#include "Base/String/VString.h"
#include "Base/Thread/VMutex.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfLoadedState.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"
#include "File/Document/VPdfFile/VPdfPixelCache.h"
#include "File/Document/VPdfFile/VPdfSecurity.h"

#include <cstdint>

using VPdfPageArray = VPdfArray<VPdfPage, VPdfLimits::kPagesInitial, VPdfLimits::kDocumentArrayMax>;
using VPdfOutlineArray =
    VPdfArray<VPdfOutlineEntry, VPdfLimits::kOutlineInitial, VPdfLimits::kDocumentArrayMax>;
using VPdfFontArray = VPdfArray<VPdfFontInfo, VPdfLimits::kFontsInitial, VPdfLimits::kDocumentArrayMax>;
using VPdfFormFieldArray =
    VPdfArray<VPdfFormField, VPdfLimits::kFormFieldsInitial, VPdfLimits::kDocumentArrayMax>;

class VPdfFontCache;
struct VPdfDeferredImport;

class VPdfFile : public VFormatFile {
public:
    VPdfFile() = default;
    // Clears the document (the save passwords are wiped) before the members go.
    ~VPdfFile() override;
    VELMOR_HEAP_OPERATORS

    // ---- Format-file interface ----
    // Parse is LoadFromBuffer with the empty password. Serialize writes the whole model as a new
    // file (VPdfWriter.h); empty on failure and for an incomplete document (IsIncomplete).
    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;
    // True when length >= 8 and "%PDF-" starts at an offset from 0 to min(length - 5, 1019).
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override {
        return IsPdfData(data, length);
    }
    [[nodiscard]] static bool IsPdfData(const uint8_t* data, int32_t length);
    const char* FormatName() const override { return "PDF"; }
    const char* MimeType() const override { return "application/pdf"; }
    // Keys 1 page count, 2 version, 3 Title, 4 Author, 5 Subject, 6 Keywords, 7 Creator,
    // 8 Producer, 9 encrypted, 10 unlocked, 11 outline entries, 12 fonts; a new map the caller
    // owns (VVariantMap::Release), or null without memory.
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // ---- Loading (VPdfLoader.cpp) ----
    // Empties the document, then reads data as a PDF file (password: NUL-terminated bytes, null
    // for none; when it fails, the empty password is tried). True, with the loaded flag, when the
    // file was read and has at least one page. On failure the document stays empty apart from what
    // was learnt before it failed (file size, loaded bytes, version, linearized, cross-reference
    // facts and, for encrypted files, encrypted, P, the method name and unlocked false). The error
    // record is cleared first and set only when the load stopped at its work budgets (decoding
    // refused for passing the caps, or too much content to interpret; VPdfLimits): code
    // kErrorLimit with kTooComplexMessage.
    [[nodiscard]] bool LoadFromBuffer(const uint8_t* data, int32_t length, const char* password);
    static constexpr const char* kTooComplexMessage = "document too complex";
    // The same load from a buffer the document then shares instead of copying: the loaded bytes
    // are file's block, and images keep their JPEG data as ranges of it (VPdfSharedBytes), so a
    // large scan is held once. The caller may drop its handle at once.
    [[nodiscard]] bool LoadFromBuffer(const VByteBuffer& file, const char* password);
    // The same load for readers of text, information, links and search: placed images are left out
    // of the model without being decoded (info.picturesLeftOut), so that a scan costs no decoding.
    // Such a document is incomplete: the writers refuse it. The bytes are read in place and not
    // kept (loadedBytes stays empty): the caller's bytes need to live through the call only, and
    // may be a mapped file of which the load touches only the objects it reads, since the
    // whole-file scan is left out when the cross-reference table is sound
    // (VPdfParser::TableIsSound); a damaged table is scanned as in every load.
    [[nodiscard]] bool LoadWithoutPictures(const uint8_t* data, int32_t length, const char* password);
    // The same load as LoadFromBuffer(file, password), except that only page pageIndex (clamped
    // to the pages found) gets its content, annotations and text at once: every other page has
    // its size, corner, rotation and media box, and pendingEntry set, until EnsurePage
    // or EnsureAllPages imports it. Encrypted files and files with form fields load whole (their
    // fields and keys are gathered across all pages). Only a reader of pages that calls EnsurePage
    // before it reads a page's items may use it; the rest call EnsureAllPages first.
    [[nodiscard]] bool LoadPageFirst(const VByteBuffer& file, const char* password, int32_t pageIndex);
    // Imports page i's content, annotations and text when they are still pending; true when the
    // page is there with its items (at once when nothing is pending). Safe to call from several
    // threads (the document's own lock), but the page's record must not be read meanwhile.
    // When the loaded bytes are a mapped view whose file was cut short or rewritten since the load
    // (VSysMappedBytesChanged), a pending page is not read: false, info.cutAtLimit gains
    // kVPdfCutFileChanged and the error is kErrorTruncated with kFileChangedMessage.
    bool EnsurePage(int32_t i);
    static constexpr const char* kFileChangedMessage = "file changed on disk since it was opened";
    // Imports every pending page; afterwards the document is what LoadFromBuffer makes, apart
    // from the order of the font list. False when a page passed the load's work budgets (it keeps
    // what it got, and the document is marked cut) or without memory.
    bool EnsureAllPages();
    // Whether some page's content is still pending.
    [[nodiscard]] bool HasPendingPages() const { return deferred != nullptr; }
    // A page-first load leaves the outline for later too: it is empty until EnsureOutline (or the
    // last pending page) imports it. False when it passed the load's work budgets (the document
    // is marked cut) or without memory; locks as EnsurePage.
    bool EnsureOutline();
    // Whether the outline is still to import.
    [[nodiscard]] bool HasPendingOutline() const;

    // True when the model holds less than the file it was loaded from: the load cut it at a limit
    // (info.cutAtLimit) or left its pictures out. Writing it would lose the rest, so Serialize and
    // the incremental writers give nothing for it.
    [[nodiscard]] bool IsIncomplete() const { return info.cutAtLimit != 0 || info.picturesLeftOut; }

    // ---- Rendering and search ----
    // Page pageIndex as SVG text, turned by extraRotation degrees on top of its own rotation, in a
    // VPdfTheme (VPdfSvgRenderer.h); empty when out of range. Keeps images' Base64 forms in their
    // records for later calls, which is why it is not const. screen: for the reader's view, with
    // JPEG 2000 pictures decoded no larger than it shows them on a screen of deviceScale device
    // pixels per CSS pixel (VPdfRenderPageSvg).
    [[nodiscard]] VString RenderPageSvg(int32_t pageIndex, int32_t extraRotation, int32_t theme,
                                        bool screen = false, float deviceScale = 2);
    // Every match of the UTF-8 keyword in the pages' text runs (VPdfSearch.h); the first capacity
    // matches fill hits (may be null). The total number of matches; 0 for a null or empty keyword.
    [[nodiscard]] int32_t Search(const char* keyword, bool matchCase, bool wholeWord, VPdfSearchHit* hits,
                                 int32_t capacity) const;

    // ---- Incremental update (VPdfIncremental.cpp) ----
    // The bytes the document was loaded from (or, without usable loaded bytes, the full writer's
    // output) followed by one update section that redefines the catalog, the page tree, the
    // information dictionary, every page and every widget (ISO 32000-1 §7.5.6). Pages not changed
    // since loading keep their loaded /Contents and /Resources. Empty when refused (no pages, loaded
    // from an encrypted file, a save password set, an incomplete document) or on failure. The
    // document is not changed.
    [[nodiscard]] VByteBuffer SaveIncremental();
    // The same into out (emptied first); true when out ends up longer than the base.
    [[nodiscard]] bool WriteIncrementalUpdate(VByteBuffer& out);
    // The update section alone (what WriteIncrementalUpdate puts after the loaded bytes, with the
    // same offsets), for a writer that reads "loaded bytes + section" without joining them in
    // memory. False when the document has no usable loaded bytes or the update is refused.
    [[nodiscard]] bool WriteUpdateSection(VByteBuffer& out);

    // ---- Whole save that carries the loaded file (VPdfSaveCarried.cpp) ----
    // Writes the document to path (atomically) as a new file made of the loaded file's objects
    // with this document's edits in place of the objects they changed (those WriteUpdateSection
    // gives): pages, fonts, pictures, forms, outline, structure and the catalog's other entries
    // are carried as stored, not rebuilt from the model, and the file is read in place (a mapped
    // file is not copied into memory). Encrypted when the document's save settings are active.
    // kCarryWritten (bytes written in *size, may be null); kCarryNotPossible when the document
    // cannot be written so (no loaded PDF bytes, loaded from an encrypted file, incomplete, an
    // update refused, or the carrying writer refused the file: the caller then writes the model
    // with Serialize; nothing is left at path); kCarryWriteFailed when the file could not be
    // written.
    static constexpr int32_t kCarryWritten = 1;
    static constexpr int32_t kCarryNotPossible = 0;
    static constexpr int32_t kCarryWriteFailed = -1;
    // A document loaded from an encrypted file is read back with password (the one that unlocked
    // it; null or empty tries the empty one); its update section is written in the file's own
    // encryption whatever the save's settings are, which then apply to the copy.
    [[nodiscard]] int32_t WriteCarriedCopy(const char* path, int64_t* size, const char* password = nullptr);

    // ---- Repair (VPdfRepair.cpp) ----
    // A well-formed file made from the bytes of a damaged one. A file the loader reads (with the
    // empty password) and that has a page is written anew in full (one it cut at a limit gives
    // false: it is not written short, nor salvaged as text); otherwise a text-only document
    // is rebuilt from the literal strings found in the bytes, one line per string of two or more
    // UTF-8 bytes, 41 lines per 595 x 842 page. True when out received a non-empty file; pageCount
    // (may be null) is then its page count, else 0. Fewer than 16 bytes: false, out untouched.
    // Stateless; any thread.
    [[nodiscard]] static bool RepairBytes(const uint8_t* data, int32_t length, VByteBuffer& out,
                                          int32_t* pageCount);

    // ---- Growth of the document arrays ----
    // Room for one more record (true at once when count < capacity); the caller then appends
    // with the array's AppendDefault and fills the record.
    [[nodiscard]] bool GrowPages() { return pages.Grow(); }
    [[nodiscard]] bool GrowOutline() { return outline.Grow(); }
    [[nodiscard]] bool GrowFonts() { return fonts.Grow(); }
    [[nodiscard]] bool GrowFormFields() { return formFields.Grow(); }

    // ---- Whole document ----
    // Destroys every page, the outline, the fonts and the form fields; resets the info and the save
    // settings to their defaults (both save passwords wiped), empties the loaded bytes and resets
    // the cross-reference facts and object numbers (1, 2, 3). The loaded flag and error stay.
    void Clear();
    // Exchanges everything but the base's error code and message (the loaded flag included).
    void Swap(VPdfFile& other);
    // Sets or clears the base's loaded flag.
    void MarkLoaded(bool loaded) { SetLoaded(loaded); }

    int32_t PageCount() const { return pages.Count(); }

    // ---- Raster rendering (VPdfRasterRenderer.cpp) ----
    // Draws page pageIndex into width x height RGBA pixels (the size of the final image, after the
    // page's rotation plus extraRotation degrees, clockwise) in a colour theme (a VPdfTheme; other
    // values draw as normal). False, outPixels untouched, for a page out of range, a width or
    // height outside 1 .. 8192 or when the canvas cannot be allocated; otherwise true when
    // outPixels holds the image.
    [[nodiscard]] bool RenderPageRgba(int32_t pageIndex, int32_t width, int32_t height, int32_t extraRotation,
                                      int32_t theme, VByteBuffer& outPixels) const;
    // The same image as a PNG file (8-bit RGBA); false when rendering or encoding fails.
    [[nodiscard]] bool RenderPagePng(int32_t pageIndex, int32_t width, int32_t height, int32_t extraRotation,
                                     int32_t theme, VByteBuffer& outPng) const;

    // ---- Editing (VPdfEdit.cpp). None of these marks a session unsaved; failures leave the
    // document as it was unless said otherwise. ----
    // Clears the document, then version "1.7", the given Title and Author (null: empty), the
    // engine's Creator and Producer; loaded. No pages. False (nothing changed) without memory.
    bool CreateNew(const char* title, const char* author);
    // Replaces the info record, every field (page count and flags included).
    void SetDocumentInfo(const VPdfDocumentInfo& newInfo) { info = newInfo; }
    // Page i, or null when out of range.
    VPdfPage* GetPage(int32_t i) { return pages.At(i); }
    const VPdfPage* GetPage(int32_t i) const { return pages.At(i); }
    // A copy of page i's text; empty when out of range.
    VString GetPageText(int32_t i) const;
    // Every page's text in order, "\n\n" before each later page whenever something was gathered
    // before. Empty without memory.
    VString GetAllText() const;
    // A new page (a width or height of 36 or less becomes 595 or 842) with content box
    // (36, 36, width, height); its index, or -1. Sets the loaded flag.
    [[nodiscard]] int32_t AddBlankPage(float width, float height);
    // A copy of a page of this or any document, written out in full when saved (source object
    // number 0, changed, loaded strings empty), its text and content box rebuilt; its index, or
    // -1 (nothing changed). Sets the loaded flag.
    [[nodiscard]] int32_t AppendPageCopy(const VPdfPage& source);
    // Removes page i unless it is the last page; outline targets after i move down by one and
    // targets past the new end go to the last page.
    bool DeletePage(int32_t i);
    // Adds degrees to the rotation, normalised to 0 .. 359.
    bool RotatePage(int32_t i, int32_t degrees);
    // The same for every page; false only for a document without pages.
    bool RotateAllPages(int32_t degrees);
    // Rebuilds target (which may be this document) as an unencrypted, loaded document with this
    // document's information and a copy of every listed page in list order; indices out of range
    // are skipped, repeats repeat. False, target untouched, for null indices or count < 1 or
    // without memory; false, target cleared with its information set, when no index exists.
    bool ExtractPagesTo(const int32_t* indices, int32_t count, VPdfFile& target) const;
    // Appends copies of every page of other (which may be this document), then its outline with
    // page targets shifted by this document's former page count (entries that cannot be stored
    // are dropped). False when other has no pages; false, keeping the pages already appended,
    // when a page cannot be stored.
    bool AppendDocument(const VPdfFile& other);
    // One centred run of text in "Helvetica-Bold" on every page (a size below 10 becomes 28),
    // each page's text and box rebuilt. False for null or empty text, no pages, a page that
    // cannot take another run or without memory; then no page changes.
    bool StampTextOnAllPages(const char* text, float fontSize, uint32_t color);

    // A normalised copy on page pageIndex; an empty id becomes "annot_<page + 1>_<count + 1>".
    [[nodiscard]] bool AddAnnotation(int32_t pageIndex, const VPdfAnnotation& annotation);
    bool DeleteAnnotation(int32_t pageIndex, const char* id);
    // Annotations on all pages.
    int64_t CountAnnotations() const;

    // Replaces the field of exactly the same name (keeping its widget object number when the new
    // record has none) or appends a copy; an empty type becomes "Tx". False for an empty name.
    [[nodiscard]] bool UpsertFormField(const VPdfFormField& field);
    bool GetFormField(int32_t i, VPdfFormField& out) const;
    // Empties out, then copies the value of the first field named exactly name.
    bool GetFieldValue(const char* name, VString& out) const;
    // Sets the value (null: empty) of the first field named exactly name unless it is read-only.
    bool SetFieldValue(const char* name, const char* value);

    // The next full save is encrypted with these passwords (null: empty; an empty owner password
    // takes the user password), permission flags P, key bits (40, 128 or 256; any other value is
    // 128) and, for 256 bits, the revision (5, else 6). Both passwords empty: not encrypted.
    // Returns the revision stored.
    int32_t SetEncryption(const char* userPassword, const char* ownerPassword, int32_t permissions,
                          int32_t keyBits, int32_t revision) {
        return encryption.Set(userPassword, ownerPassword, permissions, keyBits, revision);
    }
    // The next full save is not encrypted; both passwords are wiped.
    void ClearEncryption() { encryption.Clear(); }

    [[nodiscard]] bool AddOutlineEntry(const VPdfOutlineEntry& entry) { return outline.Append(entry); }
    VPdfOutlineEntry* GetOutlineEntry(int32_t i) { return outline.At(i); }
    const VPdfOutlineEntry* GetOutlineEntry(int32_t i) const { return outline.At(i); }
    VPdfFontInfo* GetFont(int32_t i) { return fonts.At(i); }
    const VPdfFontInfo* GetFont(int32_t i) const { return fonts.At(i); }

    // ---- The model (the loader, the import, the writers and the tool box work on it) ----
    VPdfDocumentInfo info;     // document information
    VPdfPageArray pages;       // page i has index i
    VPdfOutlineArray outline;  // depth-first document order
    VPdfFontArray fonts;       // one per distinct font name
    // The decoded font dictionaries of the load by object number (owned; null when none), which
    // the renderers draw the runs' recorded glyphs with (VPdfGlyphRun.h).
    VPdfFontCache* fontData = nullptr;
    // Takes the fonts of cache this document does not hold yet into fontData (made when needed).
    void KeepFonts(VPdfFontCache& cache);
    VPdfFormFieldArray formFields;  // AcroForm fields
    // Settings of the next full save. Both passwords empty: the save is not encrypted. A password
    // is wiped (overwritten, then emptied) whenever it is replaced or cleared.
    VPdfEncryptionSettings encryption;
    VByteBuffer loadedBytes;  // the bytes the document was parsed from (images may share them); empty when
                              // built in memory
    int32_t loadedXrefOffset = 0;      // offset of the loaded file's last cross-reference section, 0 if none
    int32_t highestObjectNumber = 0;   // largest object number of the loaded cross-reference
    int32_t catalogObjectNumber = 1;   // the loaded /Root object, 0 when the file had none
    int32_t pageTreeObjectNumber = 2;  // the loaded /Pages object, 0 when none
    int32_t infoObjectNumber = 3;      // the loaded /Info object, 0 when none
    VPdfImageBudget imageBudget;       // decoded image pixels kept, against their limit
    // Pages a converter built: the full writer shows every character of their text, Latin
    // included, in embedded subsets of the installed faces (VPdfEmbeddedFontSet::ShowAllText), so
    // the file reads and draws the same without the reader's own fonts; the standard fonts keep
    // only what no installed face has. Clear resets it.
    bool embedAllText = false;
    // Threads the page import of the next loads may use (a setting: Clear keeps it). 0 lets each
    // load choose from the processors it may run on and its page count; 1 imports on the calling
    // thread; more asks for that many whatever the page count. Any choice gives the same model.
    int32_t importThreads = 0;
    // Threads the last load's page import ran on: 1 also when it went back to one thread because
    // several could have made another model (a work budget or a cache running full, pictures past
    // the image budget, widgets); 0 before any page import.
    int32_t importThreadsUsed = 0;
    // Object streams the last load took decoded ahead of it by other threads (0 when none were).
    int32_t objectStreamsTakenAhead = 0;
    // Pixels of pictures kept as JPEG bytes, decoded when drawn and remembered within what the budget
    // leaves. A cache only: drawing (const) fills it, and Clear and Swap empty it.
    mutable VPdfPixelCache pixelCache;
    // The model as loaded, for the incremental writer to see what was edited since (not captured
    // for a document built in memory).
    VPdfLoadedState loadedState;
    // What the pending pages are imported with (LoadPageFirst; owned, null when nothing is
    // pending), and the lock EnsurePage takes.
    VPdfDeferredImport* deferred = nullptr;
    VMutex pageImportLock;
};
