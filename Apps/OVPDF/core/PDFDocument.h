// PDFDocument: the open documents (the page's tabs) as sessions in one table, and the replies the
// page gets for them: opening, the document description, page renderings, thumbnails, page text,
// search, closing and the list of open tabs. Every reply is a new UTF-8 JSON text.
//
// Locking: one recursive session lock guards the table, every session and its document; each
// operation holds it for its whole run (loading, rendering and searching included). The store
// lock is taken inside it, never before it.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "VClasses/File/Document/VPdfFile/VPdfFile.h"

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

    // Opens the file at path into a session, or answers the session already open for it.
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

    // Page page_no (1-based) as SVG, or as a Base64 PNG when renderMode is exactly "png", with
    // its links and annotations.
    static VString RenderPageJson(const VString& docId, int32_t pageNo, int32_t targetWidth,
                                  int32_t extraRotation, int32_t colorMode, const VString& renderMode);
    // Up to 36 page SVGs from startPage on.
    static VString GetThumbnailsJson(const VString& docId, int32_t startPage, int32_t count,
                                     int32_t colorMode);
    // One page's text, or the whole document's for pageNo <= 0.
    static VString GetPageTextJson(const VString& docId, int32_t pageNo);
    // The total number of matches and the first 200 of them.
    static VString SearchInDocumentJson(const VString& docId, const VString& keyword, bool matchCase,
                                        bool wholeWord);
};
