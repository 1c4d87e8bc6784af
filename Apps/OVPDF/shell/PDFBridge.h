// PDFBridge: the application shell's side of the page.
//
// - The tool-box dispatcher, which the worker runs as the body of a tool-box job: it reads an
//   operation's argument keys from the request's JSON text once, calls the matching PDFToolbox
//   operation and hands its reply back unchanged.
// - The job queues (PDFBridgeJobs.cpp): long document operations never run on the UI thread. A
//   bridge handler or the pump packs one into a PDFBridgeJob and hands it to EnqueueJob. Opening
//   a document (types 1 and 8) runs on the worker "OVPDF-Opener", every other job on the worker
//   "OVPDF-Worker", so that a long load does not hold up the documents already open; each worker
//   is started on its first job, runs its jobs one at a time in arrival order and moves each
//   finished job to the one done list. When a thread cannot be started its jobs run inline on
//   the caller's thread. Closing a document drops the jobs still queued for it.
// - The pump (PDFBridgePump.cpp), run once per main-loop turn on the UI thread: it answers the
//   page for every finished job, polls the open-request queue, queues the periodic check for
//   documents changed on disk, and runs the one native file dialog a handler has asked for.
//   Handlers never open dialogs themselves; they record a pending dialog and return.
//
// Threads: the UI thread (handlers, pump, shutdown) and the workers meet at the job lock, which
// guards the lists, the running and stop flags, the thread ids and the latches. It is never held
// while a document operation runs on a worker (the inline fallback does hold it). The
// pending dialog and the force-close flag belong to the UI thread.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "Base/Thread/VThread.h"
#include "velmor/VelmorUI/UIWeb/VFontFamilies.h"
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <cstdint>

class VUIWindow;

// The host object through which the web shell and the bridge reach the window and the system:
// the built-in window methods (slots 1 to 6) and five services of its own.
class PDFAppHost : public VWebShellHost {
public:
    // Opens a web address in the user's browser.
    virtual void OpenExternalUrl(const VString& url) = 0;
    // Shows the file in the desktop's file manager.
    virtual void RevealInExplorer(const VString& path) = 0;
    // The owner of native dialogs, or null.
    virtual VUIWindow* GetWindow() = 0;
    // Makes the UI thread's next loop turn come soon; callable from any thread. By default it
    // wakes the process's default GLib main context (the UI thread's).
    virtual void WakeUiThread();
    // Starts the configured inverse-search command; true when the process started.
    virtual bool LaunchInverseSearch(const VString& commandTemplate, const VString& filePath,
                                     int32_t line) = 0;
    // "win.pageShown": the page has its first document page on screen (the host may take away
    // its own first frame). Nothing by default.
    virtual void OnFirstPageShown() {}
};

// One queued worker operation: its type, and the arguments of that type in the member named
// after it (the other members stay empty). Freeing a job wipes the passwords, the search words,
// the save paths and the tool-box texts first. A reply that was never answered then answers
// "EDROPPED".
struct PDFBridgeJob {
    static constexpr uint32_t kOpen = 1;             // OpenDocumentJson
    static constexpr uint32_t kRender = 2;           // RenderPageJson
    static constexpr uint32_t kThumbnails = 3;       // GetThumbnailsJson
    static constexpr uint32_t kSearch = 4;           // SearchInDocumentJson
    static constexpr uint32_t kSaveAs = 5;           // SaveDocumentJson
    static constexpr uint32_t kSaveIncremental = 6;  // SaveIncrementalDocumentJson
    static constexpr uint32_t kToolbox = 7;          // RunToolboxOperation
    static constexpr uint32_t kExternalOpen = 8;     // OpenDocumentJson; result is a page event
    static constexpr uint32_t kAutoReloadCheck = 9;  // AutoReloadChangedDocumentJson; page event
    static constexpr uint32_t kOutline = 10;         // GetOutlineJson, on the opener's lane

    // Types 1 and 8 (an external open has no password and never forces a reload).
    struct OpenArgs {
        VString path;
        VString password;
        bool forceReload = false;
    };
    // Type 2.
    struct RenderArgs {
        VString docId;
        int32_t pageNo = 0;
        int32_t targetWidth = 0;
        int32_t extraRotation = 0;
        int32_t colorMode = 0;
        VString renderMode;
        float deviceScale = 2;
    };
    // Type 3.
    struct ThumbnailArgs {
        VString docId;
        int32_t startPage = 0;
        int32_t count = 0;
        int32_t colorMode = 0;
        float deviceScale = 2;
    };
    // Type 4.
    struct SearchArgs {
        VString docId;
        VString keyword;
        bool matchCase = false;
        bool wholeWord = false;
    };
    // Type 10.
    struct OutlineArgs {
        VString docId;
    };
    // Type 5: the path the user chose and the saved copy's password.
    struct SaveAsArgs {
        VString docId;
        VString path;
        VString password;
    };
    // Type 6: saveAs is empty for a save in place.
    struct SaveIncrementalArgs {
        VString docId;
        VString saveAs;
    };
    // Type 7: the request's argument JSON text and the output file or folder (empty for the
    // operations that write nothing).
    struct ToolboxArgs {
        VString operation;
        VString argumentsJson;
        VString outputPath;
    };

    uint32_t type = 0;
    OpenArgs open;
    RenderArgs render;
    ThumbnailArgs thumbnails;
    SearchArgs search;
    SaveAsArgs saveAs;
    SaveIncrementalArgs saveIncremental;
    ToolboxArgs toolbox;
    OutlineArgs outline;
    VWebReply reply;               // empty for types 8 and 9
    VString result;                // the JSON text the operation produced
    PDFBridgeJob* next = nullptr;  // link in the pending or the done list

    PDFBridgeJob() = default;
    ~PDFBridgeJob();
    PDFBridgeJob(const PDFBridgeJob&) = delete;
    PDFBridgeJob& operator=(const PDFBridgeJob&) = delete;

    VELMOR_HEAP_OPERATORS
};

// The document operations the jobs run. The bridge calls the document layer through this
// table so that a test can put stand-ins in its place.
struct PDFBridgeDocumentCalls {
    VString (*openDocument)(const VString& path, const VString& password, bool forceReload);
    VString (*renderPage)(const VString& docId, int32_t pageNo, int32_t targetWidth, int32_t extraRotation,
                          int32_t colorMode, const VString& renderMode, float deviceScale);
    VString (*getThumbnails)(const VString& docId, int32_t startPage, int32_t count, int32_t colorMode,
                             float deviceScale);
    VString (*searchDocument)(const VString& docId, const VString& keyword, bool matchCase, bool wholeWord);
    VString (*saveDocument)(const VString& docId, const VString& path, const VString& password);
    VString (*saveIncremental)(const VString& docId, const VString& saveAs);
    // True with the reloaded document's description when one document was reloaded.
    bool (*autoReloadChanged)(VString& out);
    VString (*runToolbox)(const VString& op, const VString& argumentsJson, const VString& outputPath);
    bool (*hasUnsavedDocuments)();
    void (*closeAllDocuments)();
    // Brings in a few pages a page-first open left for later; true while pages are left. Null:
    // nothing is brought in ahead.
    bool (*importPendingPagesStep)(const VString& docId, int32_t maxPages);
    // The outline a page-first open left for later (read then, and kept).
    VString (*getOutline)(const VString& docId);
};

class VByteBuffer;

// The document layer's edit replies the bridge methods call (rotate, delete page, annotations,
// form fields), in one table so that they can be linked in or stood in for.
struct PDFBridgeEditCalls {
    VString (*rotatePage)(const VString& docId, int32_t pageNo, int32_t deltaDegrees, bool allPages);
    VString (*deletePage)(const VString& docId, int32_t pageNo);
    VString (*listAnnotations)(const VString& docId, int32_t pageNo);
    VString (*addAnnotation)(const VString& docId, int32_t pageNo, int32_t type, float x, float y,
                             float width, float height, const VString& color, const VString& author,
                             const VString& contents);
    VString (*updateAnnotation)(const VString& docId, int32_t pageNo, const VString& id, const VString& color,
                                const VString& contents);
    VString (*deleteAnnotation)(const VString& docId, int32_t pageNo, const VString& id);
    VString (*listFormFields)(const VString& docId);
    VString (*setFormFieldValue)(const VString& docId, const VString& name, const VString& value);
};

class PDFBridge {
public:
    // Pending dialog states.
    static constexpr int32_t kDialogNone = 0;
    static constexpr int32_t kDialogOpenDocument = 1;   // "pdf.pickAndOpenDocument"
    static constexpr int32_t kDialogSaveAsPdf = 2;      // "pdf.pickAndSaveAsPdf", "pdf.saveDocument"
    static constexpr int32_t kDialogToolboxFile = 3;    // "pdf.pickToolboxFile"
    static constexpr int32_t kDialogToolboxFiles = 4;   // "pdf.pickToolboxFiles"
    static constexpr int32_t kDialogToolboxImage = 5;   // "pdf.pickToolboxImage"
    static constexpr int32_t kDialogToolboxOutput = 6;  // BeginToolboxOutputDialog

    static constexpr int32_t kWorkerWaitMs = 5000;       // the worker's wait slice
    static constexpr int64_t kOpenPollIntervalMs = 150;  // open-request queue poll
    static constexpr int64_t kAutoReloadIntervalMs = 1200;

    // Runs tool-box operation op with the request's arguments (a JSON object's text) and the output
    // path the user chose (empty for operations that write nothing). A non-empty output path that
    // is a share, a URL or a device name is refused before anything runs; an op outside the table
    // is answered "未知工具箱操作". Password arguments are wiped once the operation has returned.
    static VString RunToolboxOperation(const VString& op, const VString& argumentsJson,
                                       const VString& outputPath);

    // "--selftest": 21 fixed checks of the store, the document sessions, rendering, search,
    // annotation, saving and five tool-box operations on the built-in samples, run on this thread
    // inside a new private temporary data folder that is removed afterwards. One "[PASS] " or
    // "[FAIL] " line per check and a "SUMMARY: passed=%d failed=%d" line make the report, written
    // to reportPath (UTF-8; null or empty writes no file) and logged. Returns the number of failed
    // checks; 1 when the temporary folder cannot be made (nothing runs, nothing is written).
    static int32_t RunSelfTest(const char* reportPath);

    // --- Jobs and worker ---

    // Takes ownership of job (null is ignored). Starts the job's worker when it does not run;
    // when it cannot be started, runs the job at once on this thread and answers it (types 8 and
    // 9: the result is dropped). While Shutdown runs, a job for a worker that is not running
    // waits in its queue and is dropped with it.
    static void EnqueueJob(PDFBridgeJob* job);
    // Removes the queued jobs of types 2 to 6 for this doc_id (a closed tab) and frees them: their
    // replies answer "EDROPPED". A job already running finishes.
    static void DropDocumentJobs(const VString& docId);
    // A worker thread's procedure; argument is its queue (null: the main worker's).
    static int64_t WorkerMain(void* argument);
    // Runs one job of any type but 2 and stores its result in the job.
    static void RunJob(PDFBridgeJob* job);
    // Stops the workers after they have run every queued job, frees the jobs left unanswered (their
    // replies answer "EDROPPED"), clears the auto-reload flag and the pending dialog's texts,
    // closes every document and shuts the store down. UI thread, once at exit.
    static void Shutdown();
    // True when the window may close now. With unsaved documents, no forced close and a ready
    // shell, asks the page (window.requestAppClose) and answers false.
    static bool ConfirmClose(VWebShellWin* shell, bool shellReady);
    // The next close requests are allowed without asking the page.
    static void SetForceClose();
    static bool IsForceClose();
    // Hands a dropped file to the open-request queue and wakes the UI thread; empty and unsafe
    // paths are ignored.
    static void QueueExternalOpen(const VString& path);
    // Stores the host the bridge reaches the window through (null: none) and clears the
    // force-close flag; the first step of registering the bridge methods.
    static void AttachHost(PDFAppHost* host);
    static PDFAppHost* Host();

    // --- Pump and pending dialog ---

    // One pump turn on the UI thread; true when it delivered a finished job, queued an external
    // open or ran a dialog.
    static bool Pump(VWebShellWin* shell, bool shellReady);
    // Records pending dialog state (1 to 6) with its texts and a copy of reply. When a dialog is
    // pending already, answers reply "EBUSY" with the translated "操作失败", records nothing and
    // returns false. operation: the doc_id (2) or the tool-box operation (6); argument: the
    // default file name (2) or the argument JSON text (6); password: the saved copy's (2). A
    // state outside 1 to 6 records nothing and returns false.
    static bool BeginPendingDialog(int32_t state, const VString& operation, const VString& argument,
                                   const VString& password, const VWebReply& reply);
    // State 6 for a tool-box operation; argumentsJson may be null.
    static void BeginToolboxOutputDialog(const VString& op, const char* argumentsJson,
                                         const VWebReply& reply);
    static int32_t PendingDialogState();
    // Page renders handed to the page so far (UI thread): a screenshot waits for the first.
    static int64_t DeliveredRenderCount();
    // Milliseconds until the pump next needs a turn: 0 while a job is queued, running or waiting
    // to be delivered or a dialog is pending; otherwise the time left before the next auto-reload
    // check, or before the next open-request poll when one was asked for. The main loop sleeps
    // that long when nothing else wakes it, so an idle program does not turn every few
    // milliseconds.
    static int64_t PumpIdleMs();
    // Asks for an open-request poll as soon as the poll interval allows: a later start or a drop
    // has just queued a path and woken the UI thread.
    static void PollOpenRequestsSoon();
    // The file name the tool-box output dialog proposes for op with these arguments.
    static VString ToolboxOutputDefaultName(const VString& op, const VString& argumentsJson);
    // The reply to a tool-box operation whose input it cannot read (none given, a remote or
    // device path, no such file), else the empty text. Checked before the output dialog, so that
    // a mistyped input costs no dialog; an operation this dispatcher does not know is left to it.
    static VString ToolboxInputRefusal(const VString& op, const VString& argumentsJson);

    // Writes every page of the open document docId as the print dialog would send it to a
    // printer, into the PDF file pdfPath at dpi (each sheet the size of its page), without a
    // dialog: a VPrintPages result (kPrinted or kFailed). UI thread.
    static int32_t ExportDocumentForPrint(const VString& docId, int32_t extraRotation, const VString& pdfPath,
                                          int32_t dpi);

    // A path a save dialog the host showed gave back after the user confirmed it. Only such a
    // path lets "pdf.saveIncremental" replace a file that is already there, and only once.
    static void NoteConfirmedSaveTarget(const VString& path);

    // --- Test hooks ---

    // Null restores the document layer.
    static void SetDocumentCallsForTesting(const PDFBridgeDocumentCalls* calls);
    // Replaces the thread start (null restores VThread::Start).
    static void SetThreadStartForTesting(bool (*start)(VThreadProc procedure, void* argument, uint32_t* id));
    // Replaces the pump's millisecond clock (null restores the monotonic clock).
    static void SetClockForTesting(int64_t (*now)());
    // Forgets the pump's poll and check times and the auto-reload flag.
    static void ResetPumpForTesting();
    static bool IsAutoReloadInFlight();
    // The main worker ("OVPDF-Worker").
    static bool IsWorkerRunning();
    static uint32_t WorkerThreadId();
    // The opening worker's thread id, 0 when it does not run.
    static uint32_t OpenerThreadId();

    // --- Bridge methods (PDFBridgeMethods.cpp) ---

    // Stores the host, clears the force-close flag and, when shell is not null, fills its method
    // table: the built-in window methods, then every method of the page in a fixed order.
    static void RegisterMethods(VWebShellWin* shell, PDFAppHost* host);
    // The reply of "pdf.getState" and "pdf.closeDocument": app identity and addresses, settings,
    // file states, favourites, the password-book list and the open tabs.
    static VString AppStateJson();
    // Installs the dictionary and the language the settings (else "lang.txt") ask for.
    static void InitLanguage();
    // The edit replies the methods call; null restores the document layer's own.
    static void SetEditCalls(const PDFBridgeEditCalls* calls);

    // Handlers: (argument JSON text or null, reply, user data).
    static void OnAppI18n(const char* arguments, VWebReply reply, void* userData);
    static void OnAppSetLang(const char* arguments, VWebReply reply, void* userData);
    static void OnAppForceClose(const char* arguments, VWebReply reply, void* userData);
    static void OnWinPageShown(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfGetState(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfOpenDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfCloseDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickAndOpenDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRenderPage(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfGetThumbnails(const char* arguments, VWebReply reply, void* userData);
    // The desktop print dialog over a document (PDFBridgePrint.cpp); "ENOPRINT" without a window.
    static void OnPdfPrintDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfGetPageText(const char* arguments, VWebReply reply, void* userData);
    // The open document's description as it stands now (PDFDocument::GetDocumentInfoJson): the
    // pages a page-first open has brought in since add their fonts.
    static void OnPdfGetDocumentInfo(const char* arguments, VWebReply reply, void* userData);
    // The outline (PDFDocument::GetOutlineJson), which a page-first open sends later.
    static void OnPdfGetOutline(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSearchDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRotatePage(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfDeletePage(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfListAnnotations(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfAddAnnotation(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfUpdateAnnotation(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfDeleteAnnotation(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfListFormFields(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSetFormFieldValue(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSaveDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSaveIncremental(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickAndSaveAsPdf(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfUpdateViewState(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfTogglePinDoc(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRemoveDocHistory(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfClearHistory(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfAddFavorite(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRemoveFavorite(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSaveConfig(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfAddPassword(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfDeletePassword(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickToolboxFile(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickToolboxFiles(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickToolboxImage(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxRunPro(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxMerge(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxSplit(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxWatermark(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxEncrypt(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxExport(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxRepair(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxCreateFromMarkdown(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfGetCrashStatus(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfClearCrashStatus(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfCopyText(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRevealPath(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfOpenExternalUrl(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRunInverseSearch(const char* arguments, VWebReply reply, void* userData);

    // --- Page assembly (PDFPageAssembly.cpp) ---

    // A page render's reply (JSON) with the font-family list of every drawn text run cut by
    // VFontFamilyListKeepPresent: the drawing names the families of several systems, and the web
    // view spends milliseconds on each missing one for every text size of the page before it
    // can draw it. A list holding a JSON escape is left as it is.
    static VString KeepPresentFontFamilies(const VString& reply, VFontFamilyPresent present, void* userData);

    // The carried page with the shared script inlined (every "</script", in any letter case,
    // written "<\/script") and the logo references turned into data URIs.
    static VString AssemblePageHtml();
    // The same steps for given parts.
    static VString AssemblePage(const VString& html, const VString& script, const VByteBuffer& logo);
};
