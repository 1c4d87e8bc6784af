// PDFDocument: the open documents (the page's tabs) as sessions in one table, and the replies the
// page gets for them: opening, the document description, page renderings, thumbnails, page text,
// search, closing and the list of open tabs. Every reply is a new UTF-8 JSON text.
//
// Locking: one recursive session lock guards the table, every session and its document; each
// operation holds it for its whole run (rendering and searching included). Opening is the
// exception: the file is read and parsed into a document of its own without the lock, which is
// taken to look for the session before and to install the document after. The store lock is
// taken inside the session lock, never before it.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>

class VMutex;

// One open document.
struct DocumentSession {
    VString doc_id;             // "doc_%d"
    VString file_path;          // normalised path
    VString file_name;          // last path component
    VString format;             // "PDF", "EPUB", "FB2", "MOBI", "CBZ", "CBT", "XPS", "MD" or "TXT"
    int64_t file_size = 0;      // bytes when last loaded or saved in place, 0 when unknown
    int64_t mtime = 0;          // modification time (Unix seconds) then, 0 when unknown
    bool is_dirty = false;      // unsaved changes exist
    bool is_encrypted = false;  // the PDF is encrypted
    bool is_unlocked = true;    // loaded and usable; false while a password is awaited
    VString password;           // the password that unlocked the PDF
    VPdfFile pdf;               // the document
    int32_t next_pending = 0;   // where ImportPendingPagesStep looks for a page left for later

    DocumentSession() = default;
    ~DocumentSession();  // wipes the password
    DocumentSession(const DocumentSession&) = delete;
    DocumentSession& operator=(const DocumentSession&) = delete;
    VELMOR_HEAP_OPERATORS
};

class PDFDocument {
public:
    static constexpr int32_t kMaxSessions = 24;
    static constexpr int32_t kFirstCounter = 100;  // the first id handed out is this plus one

    // The session lock (recursive). Callers of FindDocumentSession hold it.
    static VMutex& SessionLock();
    // The shared counter of session and annotation ids, incremented before each use.
    static int32_t NextCounter();

    // Opens the file at path into a session, or answers the session already open for it. The load
    // runs without the session lock (see above).
    static VString OpenDocumentJson(const VString& path, const VString& password, bool forceReload);
    // The session with exactly this id, or null; the caller holds the session lock.
    static DocumentSession* FindDocumentSession(const VString& docId);
    // Frees the first session with this id; true when one was found.
    static bool CloseDocument(const VString& docId);
    static void CloseAllDocuments();
    static bool HasUnsavedDocuments();
    static int32_t SessionCount();
    // [{"doc_id":…,"file_path":…,"file_name":…,"title":…,"format":…,"page_count":…,"is_dirty":…},…]
    static VString GetOpenTabsJson();

    // The whole description of one session; the caller holds the session lock.
    static VString GetDocumentInfoJson(const DocumentSession& session);
    // {"ok":true,"outlines":[…]}: the outline, imported first when a page-first open left it for
    // later (the open reply then says "outline_pending":true and lists none).
    static VString GetOutlineJson(const VString& docId);

    // The device pixels per CSS pixel a caller that does not say is taken to have (a 2x screen).
    static constexpr float kDefaultDeviceScale = 2;
    // Page page_no (1-based) as SVG, or as a Base64 PNG when renderMode is exactly "png", with
    // its links and annotations. An SVG's JPEG 2000 pictures are decoded for the page's widest view
    // on a screen of deviceScale (VPdfSvgPictureScale).
    static VString RenderPageJson(const VString& docId, int32_t pageNo, int32_t targetWidth,
                                  int32_t extraRotation, int32_t colorMode, const VString& renderMode,
                                  float deviceScale = kDefaultDeviceScale);
    // Brings in up to maxPages of the pages that a page-first open left for later, in page order,
    // under the session lock (held for those pages only, so that a reply the reader asked for waits
    // at most that long). True while pages are left; false when none are or there is no session.
    static bool ImportPendingPagesStep(const VString& docId, int32_t maxPages);
    // Up to 36 page SVGs from startPage on, their pictures decoded as RenderPageJson's for the same
    // deviceScale (so that the two share the pictures' cached forms).
    static VString GetThumbnailsJson(const VString& docId, int32_t startPage, int32_t count,
                                     int32_t colorMode, float deviceScale = kDefaultDeviceScale);
    // One page's text, or the whole document's for pageNo 0; a page outside the document is
    // refused.
    static VString GetPageTextJson(const VString& docId, int32_t pageNo);
    // The total number of matches and the first 200 of them.
    static VString SearchInDocumentJson(const VString& docId, const VString& keyword, bool matchCase,
                                        bool wholeWord);

    // ---- Annotation, form and page-edit replies (PDFDocumentEdit.cpp). UI thread; each changes only
    // the session's document and marks the session dirty on success. Page numbers are 1-based. ----
    // A new annotation of VPdfAnnotType type on page pageNo; a width or height of 8 or less becomes
    // 140 or 24, an empty author "Reader".
    static VString AddAnnotationJson(const VString& docId, int32_t pageNo, int32_t type, float x, float y,
                                     float width, float height, const VString& color, const VString& author,
                                     const VString& contents);
    // The colour (when color is not empty) and the contents of the first annotation with this id.
    static VString UpdateAnnotationJson(const VString& docId, int32_t pageNo, const VString& id,
                                        const VString& color, const VString& contents);
    static VString DeleteAnnotationJson(const VString& docId, int32_t pageNo, const VString& id);
    // The annotations of page pageNo, or of every page for pageNo <= 0.
    static VString ListAnnotationsJson(const VString& docId, int32_t pageNo);
    static VString ListFormFieldsJson(const VString& docId);
    static VString SetFormFieldValueJson(const VString& docId, const VString& name, const VString& value);
    // Refused for the last page of a document.
    static VString DeletePageJson(const VString& docId, int32_t pageNo);
    // Page pageNo, or every page with allPages, turned by deltaDegrees (kept within 0 .. 359).
    // A delta that is not a multiple of 90 and a page outside the document are refused.
    static VString RotatePageJson(const VString& docId, int32_t pageNo, int32_t deltaDegrees, bool allPages);
    // "#RRGGBB" (the '#' optional, hex digits of either case, any other character read as 0) as
    // 0xRRGGBBCC; the fallback for an empty text or fewer than six characters after the '#'.
    static uint32_t ParseAnnotationColor(const VString& text, uint32_t fallback);

    // ---- Saving and auto-reload (PDFDocumentSave.cpp). Worker thread, under the session lock. ----
    // The path a save writes for target: normalised, with ".pdf" appended unless it already ends
    // so (ASCII, any case). Pure; any thread.
    static VString PdfSaveTarget(const VString& target);
    // Writes the whole document as a new PDF file at target (".pdf" appended when missing), never
    // over the open file, encrypted with password (else the session's password) when one is given.
    static VString SaveDocumentJson(const VString& docId, const VString& target, const VString& password);
    // Appends one update section to the bytes the document was loaded from and writes the result
    // atomically to target, or to the document's own file when target is empty. Plain PDFs only.
    static VString SaveIncrementalDocumentJson(const VString& docId, const VString& target);
    // Reloads the first clean session whose file another program changed (size or modification
    // time differ). True with the session's GetDocumentInfoJson in out when one was reloaded;
    // false with out empty otherwise, also when the setting auto_reload_changed_files is off.
    static bool AutoReloadChangedDocumentJson(VString& out);
};
