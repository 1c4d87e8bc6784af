// The bridge pump and the pending native dialog; see PDFBridge.h.
#include "Apps/OVPDF/shell/PDFBridge.h"

#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Thread/VMutex.h"
#include "Data/Serialize/VJson.h"
#include "velmor/VelmorUI/UIWeb/VFileDialog.h"
#include "velmor/VelmorUI/UIWeb/VI18n.h"

#include <atomic>

// Defined with the jobs.
PDFBridgeJob* PDFBridgeTakeDoneJobs();
// While this is true, PumpIdleMs returns 0, so finished results do not wait for the next timer.
bool PDFBridgeHasUndeliveredJobs();
// This function and the next are defined further down here, not with the jobs: the state they
// reset lives in this namespace.
void PDFBridgeClearAutoReloadInFlight();
void PDFBridgeClearPendingDialogTexts();

namespace {

// Dialog filters: display name and pattern list, each ended by a zero byte.
constexpr char kDocumentsFilter[] =
    "All Supported Documents "
    "(*.pdf;*.epub;*.fb2;*.fb2z;*.mobi;*.azw;*.prc;*.cbz;*.cbt;*.xps;*.oxps;*.md;*.txt)"
    "\0*.pdf;*.epub;*.fb2;*.fb2z;*.mobi;*.azw;*.prc;*.cbz;*.cbt;*.xps;*.oxps;*.md;*.txt\0"
    "PDF Documents (*.pdf)\0*.pdf\0"
    "eBooks (*.epub;*.fb2;*.mobi)\0*.epub;*.fb2;*.fb2z;*.mobi;*.azw;*.prc\0"
    "Comic Books (*.cbz;*.cbt)\0*.cbz;*.cbt\0"
    "All Files (*.*)\0*.*\0";
constexpr char kPdfFilter[] = "PDF (*.pdf)\0*.pdf\0All Files (*.*)\0*.*\0";
constexpr char kImagesFilter[] = "Images (*.png;*.jpg;*.jpeg)\0*.png;*.jpg;*.jpeg\0All Files (*.*)\0*.*\0";
constexpr char kOfficeFilter[] =
    "Office Documents (*.docx;*.xlsx;*.pptx)\0*.docx;*.xlsx;*.pptx\0All Files (*.*)\0*.*\0";
constexpr char kExportFilter[] = "All Export Formats (*.png;*.svg;*.html;*.md;*.txt;*.pdf)"
                                 "\0*.png;*.svg;*.html;*.md;*.txt;*.pdf\0All Files (*.*)\0*.*\0";

// The array form keeps the length, which a plain pointer would lose at the first inner zero. N
// also counts the terminator the compiler adds, hence N - 1: for "a\0b\0" N is 5 and 4 bytes go
// in, both written zeros included.
template <size_t N> VString Filter(const char (&parts)[N]) { return VString(parts, int32_t(N - 1)); }

// Carries no "ok" field, so the page can tell a cancelled dialog from a failed one.
constexpr const char* kCancelledReply = "{\"cancelled\":true}";
constexpr const char* kUnsafePathReply = "{\"ok\":false,\"error\":\"不支持远程共享路径或系统保留设备名\"}";

// The pending dialog (UI thread).
int32_t g_dialogState = PDFBridge::kDialogNone;
// The meaning depends on the state: the document id for save-as, the operation name for the
// toolbox output dialog.
VString g_dialogOperation;
// The proposed file name for save-as, the arguments JSON for the toolbox output dialog.
VString g_dialogArgument;
VString g_dialogPassword;
VWebReply g_dialogReply;

// Pump timing (UI thread) and the one auto-reload check that may be queued or running.
int64_t g_lastOpenPollMs = 0;
int64_t g_lastReloadCheckMs = 0;
// 0 or 1. Pump moves it from 0 to 1 when it queues a check, and Deliver puts it back to 0 when
// that check comes home.
std::atomic<int32_t> g_autoReloadInFlight{0};
// Only shortens the wait PumpIdleMs reports; Pump polls on its interval whether or not this is
// set.
std::atomic<bool> g_openPollRequested{false};
std::atomic<int64_t (*)()> g_clock{nullptr};

// The pointer is loaded once into a local, so a change by SetClockForTesting between the test and
// the call cannot lead to a call through null.
int64_t NowMs() {
    int64_t (*clock)() = g_clock.load();
    return clock ? clock() : VSysMonotonicMs();
}

VString Translate(const char* text) { return VString(VI18n::Translate(text)); }

// A job with no reply: an external open of path, or the auto-reload check (no path).
void EnqueueEventJob(uint32_t type, const VString& path) {
    auto* job = new PDFBridgeJob();
    if (!job) return;
    job->type = type;
    job->open.path = path;
    PDFBridge::EnqueueJob(job);
}

// The result is pasted into the script unquoted, so it must already be a valid JavaScript value
// such as a JSON object. The window test in the script makes a page without the handler ignore the
// event, and an empty result means there is nothing to tell.
void RunPageEvent(VWebShellWin* shell, bool ready, const char* event, const VString& result) {
    if (!ready || !shell || !shell->IsValid() || result.IsEmpty()) return;
    const VString script = VString::Format("if(window.%s)window.%s(%s);", event, event, result.Data());
    shell->ExecuteScript(script.Data());
}

int64_t g_rendersDelivered = 0;  // UI thread

// Delivers every finished job; true when there was one.
bool Deliver(VWebShellWin* shell, bool ready) {
    PDFBridgeJob* job = PDFBridgeTakeDoneJobs();
    const bool any = job != nullptr;
    while (job) {
        // The link is read before the job is deleted; afterwards it would be freed memory.
        PDFBridgeJob* next = job->next;
        job->next = nullptr;
        if (job->type == PDFBridgeJob::kExternalOpen) {
            RunPageEvent(shell, ready, "onExternalOpenDocument", job->result);
        } else if (job->type == PDFBridgeJob::kAutoReloadCheck) {
            // Cleared before the event and whatever the result, even when the page is not ready.
            // Otherwise one check without news would block all later ones.
            PDFBridgeClearAutoReloadInFlight();
            RunPageEvent(shell, ready, "onDocumentAutoReloaded", job->result);
        } else {
            // Jobs reaching this branch were queued with a reply, which is answered here whether
            // or not the page is ready.
            if (job->type == PDFBridgeJob::kRender) ++g_rendersDelivered;
            job->reply.SendResult(job->result.Data());
        }
        delete job;
        job = next;
    }
    return any;
}

// True when the dialog was cancelled or chose an unsafe path; the reply has then been answered.
bool AnsweredRefusal(const VString& path, VWebReply& reply) {
    if (path.IsEmpty()) {
        reply.SendResult(kCancelledReply);
        return true;
    }
    if (PDFStore::IsUnsafeRemoteOrDevicePath(path)) {
        reply.SendResult(kUnsafePathReply);
        return true;
    }
    return false;
}

void ReplyPickedFile(const VString& path, VWebReply& reply) {
    // Both texts are escaped because a Windows path holds backslashes: C:\a.pdf must go out as
    // C:\\a.pdf to stay valid JSON.
    const VString json =
        VString::Format("{\"ok\":true,\"file_path\":\"%s\",\"file_name\":\"%s\"}",
                        VJsonEscape(path.Data()).Data(), VJsonEscape(VPathFileName(path).Data()).Data());
    reply.SendResult(json.Data());
}

// Accepts null so that callers fill in the job only if they got one and still end with a single
// call: the reply is either answered here or travels with the job until Deliver sends it.
void EnqueueReplyJob(PDFBridgeJob* job, VWebReply& reply) {
    if (!job) {
        reply.SendResult("{\"ok\":false}");
        return;
    }
    job->reply = reply;
    PDFBridge::EnqueueJob(job);
}

// The save dialog's proposal: name inside folder, so that the dialog opens there; the name alone
// (the dialog's own folder) when folder is empty.
VString InFolder(const VString& folder, const VString& name) {
    return folder.IsEmpty() ? name : VPathJoin(folder, name);
}

// The folder of the open document docId, or the empty text.
VString DocumentFolder(const VString& docId) {
    // The lock is held until the folder has been built, since the session and its file_path may be
    // used only under it.
    VLockGuard guard(PDFDocument::SessionLock());
    const DocumentSession* session = PDFDocument::FindDocumentSession(docId);
    return session ? VPathDirName(session->file_path) : VString();
}

// Asks where a toolbox result should go, then queues the operation. Each exit wipes args, the
// caller's local text, so it must not be read after this returns.
void RunToolboxOutputDialog(VUIWindow* owner, const VString& op, VString& args, VWebReply& reply) {
    VString path;
    if (op == "batch") {
        // A batch takes a folder, so outputPath names a directory for this operation and a file
        // for the others.
        path = VFileDialog::PickFolder(owner, Translate("选择批量输出目录"));
    } else {
        const bool office = op == "pdf_to_office", exportOp = op == "export";
        const VString filter = office     ? Filter(kOfficeFilter)
                               : exportOp ? Filter(kExportFilter)
                                          : Filter(kPdfFilter);
        path = VFileDialog::SaveFile(owner, Translate("导出文档"), filter,
                                     InFolder(PDFStore::GetConfig().default_export_dir,
                                              PDFBridge::ToolboxOutputDefaultName(op, args)));
    }
    if (AnsweredRefusal(path, reply)) {
        args.SecureClear();
        return;
    }
    auto* job = new PDFBridgeJob();
    if (job) {
        job->type = PDFBridgeJob::kToolbox;
        job->toolbox.operation = op;
        job->toolbox.argumentsJson = args;
        job->toolbox.outputPath = path;
    }
    // The wipe has to follow the hand-over to the job above; earlier, the job would get no
    // arguments.
    args.SecureClear();
    EnqueueReplyJob(job, reply);
}

// Shows the one dialog for state on the calling thread. The outcome is either answered at once
// (cancelled, refused or a plain file pick) or queued as a job that carries the reply.
void RunDialog(int32_t state, const VString& operation, VString& argument, VString& password,
               VWebReply& reply) {
    PDFAppHost* host = PDFBridge::Host();
    VUIWindow* owner = host ? host->GetWindow() : nullptr;
    switch (state) {
    case PDFBridge::kDialogOpenDocument: {
        const VString path =
            VFileDialog::OpenFile(owner, Translate("选择要打开的文档"), Filter(kDocumentsFilter));
        // The reply has been used at this point, so going on would answer the same request twice.
        if (AnsweredRefusal(path, reply)) break;
        auto* job = new PDFBridgeJob();
        if (job) {
            job->type = PDFBridgeJob::kOpen;
            job->open.path = path;
        }
        EnqueueReplyJob(job, reply);
        break;
    }
    case PDFBridge::kDialogSaveAsPdf: {
        const VString defaultName = argument.IsEmpty() ? VString("Document_Annotated.pdf") : argument;
        const VString path = VFileDialog::SaveFile(owner, Translate("另存为 PDF 文档"), Filter(kPdfFilter),
                                                   InFolder(DocumentFolder(operation), defaultName));
        if (!AnsweredRefusal(path, reply)) {
            // Noted before the job is queued, so the note is in place by the time the job runs.
            PDFBridge::NoteConfirmedSaveTarget(path);
            auto* job = new PDFBridgeJob();
            if (job) {
                job->type = PDFBridgeJob::kSaveAs;
                job->saveAs.docId = operation;
                job->saveAs.path = path;
                job->saveAs.password = password;
            }
            EnqueueReplyJob(job, reply);
        }
        // Placed after the if, so the password is wiped on the cancelled and refused paths too.
        password.SecureClear();
        break;
    }
    case PDFBridge::kDialogToolboxFile:
    case PDFBridge::kDialogToolboxImage: {
        const bool image = state == PDFBridge::kDialogToolboxImage;
        const VString path =
            image ? VFileDialog::OpenFile(owner, Translate("选择图片文件"), Filter(kImagesFilter))
                  : VFileDialog::OpenFile(owner, Translate("选择要打开的文档"), Filter(kDocumentsFilter));
        // No job is needed here: the page only gets the path and name back and decides what to do
        // with them.
        if (!AnsweredRefusal(path, reply)) ReplyPickedFile(path, reply);
        break;
    }
    case PDFBridge::kDialogToolboxFiles: {
        const VString paths =
            VFileDialog::OpenFiles(owner, Translate("选择要合并的文档"), Filter(kDocumentsFilter));
        if (paths.IsEmpty()) {
            reply.SendResult(kCancelledReply);
            break;
        }
        // The chosen paths arrive as one text and leave as one JSON string, not as an array.
        const VString json =
            VString::Format("{\"ok\":true,\"file_paths\":\"%s\"}", VJsonEscape(paths.Data()).Data());
        reply.SendResult(json.Data());
        break;
    }
    case PDFBridge::kDialogToolboxOutput: RunToolboxOutputDialog(owner, operation, argument, reply); break;
    default: break;
    }
}

}  // namespace

void PDFBridgeClearAutoReloadInFlight() { g_autoReloadInFlight.store(0); }

// Wipes the argument and password before emptying them. The state and the reply are left alone;
// Pump resets those itself.
void PDFBridgeClearPendingDialogTexts() {
    g_dialogOperation.Clear();
    g_dialogArgument.SecureClear();
    g_dialogArgument.Clear();
    g_dialogPassword.SecureClear();
    g_dialogPassword.Clear();
}

// One round: deliver finished jobs, then either run the pending dialog or, with none pending, do
// the timed polls. A dialog runs even when the page is not ready. True means there was work, so
// the caller may want another round soon.
bool PDFBridge::Pump(VWebShellWin* shell, bool shellReady) {
    bool worked = Deliver(shell, shellReady);
    const bool ready = shellReady && shell && shell->IsValid();
    if (g_dialogState == kDialogNone) {
        // Leaving before the polls keeps a queued open path in the store until the page can
        // receive its event.
        if (!ready) return worked;
        const int64_t now = NowMs();
        if (now - g_lastOpenPollMs >= kOpenPollIntervalMs) {
            // Set to now rather than moved on by one interval, so a long pause is followed by one
            // poll and not by a burst of missed ones.
            g_lastOpenPollMs = now;
            // Cleared before the queue is read: a request arriving during the read sets the flag
            // again and still shortens the next wait.
            g_openPollRequested.store(false);
            VString path;
            if (PDFStore::PopQueuedOpenPath(path)) {
                EnqueueEventJob(PDFBridgeJob::kExternalOpen, path);
                // At most one path is taken per interval. The reload timer is untouched, so a
                // check that is due simply runs in a later round.
                return true;
            }
        }
        if (now - g_lastReloadCheckMs >= kAutoReloadIntervalMs) {
            g_lastReloadCheckMs = now;
            int32_t expected = 0;
            // Only the change from 0 to 1 queues a check. If one is still in flight the exchange
            // fails, and since the timer has already moved, the next try comes an interval later.
            if (g_autoReloadInFlight.compare_exchange_strong(expected, 1))
                EnqueueEventJob(PDFBridgeJob::kAutoReloadCheck, VString());
        }
        return worked;
    }
    // Taken before the dialog opens, so a request made while it runs is refused, not lost.
    const int32_t state = g_dialogState;
    const VString operation = g_dialogOperation;
    VString argument = g_dialogArgument;
    VString password = g_dialogPassword;
    VWebReply reply = g_dialogReply;
    // State, texts and reply are reset before the dialog runs. A BeginPendingDialog call made
    // meanwhile is accepted and kept for a later round; resetting afterwards would erase it.
    g_dialogState = kDialogNone;
    PDFBridgeClearPendingDialogTexts();
    g_dialogReply.Release();
    RunDialog(state, operation, argument, password, reply);
    // The toolbox output path has wiped the argument already; this covers the other states.
    argument.SecureClear();
    password.SecureClear();
    return true;
}

bool PDFBridge::BeginPendingDialog(int32_t state, const VString& operation, const VString& argument,
                                   const VString& password, const VWebReply& reply) {
    // Only one request can wait. A second is answered with EBUSY and leaves the first untouched;
    // the copy is there because reply is const.
    if (g_dialogState != kDialogNone) {
        VWebReply refused = reply;
        refused.SendError("EBUSY", VI18n::Translate("操作失败"));
        return false;
    }
    // Relies on the order of the dialog constants: a new one must lie between these two and get
    // its own case in RunDialog.
    if (state < kDialogOpenDocument || state > kDialogToolboxOutput) return false;
    g_dialogState = state;
    g_dialogOperation = operation;
    g_dialogArgument = argument;
    // The old password is wiped before the assignment, which by itself need not overwrite the old
    // characters.
    g_dialogPassword.SecureClear();
    g_dialogPassword = password;
    g_dialogReply = reply;
    return true;
}

void PDFBridge::BeginToolboxOutputDialog(const VString& op, const char* argumentsJson,
                                         const VWebReply& reply) {
    // Input that is bound to be refused is answered before the user is asked for a target. With a
    // dialog already pending the test is skipped, and BeginPendingDialog gives the busy answer.
    if (g_dialogState == kDialogNone) {
        VString refusal = ToolboxInputRefusal(op, VString(argumentsJson ? argumentsJson : ""));
        if (!refusal.IsEmpty()) {
            VWebReply refused = reply;
            refused.SendResult(refusal.Data());
            return;
        }
    }
    (void)BeginPendingDialog(kDialogToolboxOutput, op, VString(argumentsJson ? argumentsJson : ""), VString(),
                             reply);
}

int32_t PDFBridge::PendingDialogState() { return g_dialogState; }

int64_t PDFBridge::DeliveredRenderCount() { return g_rendersDelivered; }

// How long the caller may sleep before Pump has something to do. With 400 ms left to the reload
// check and 150 ms to the open poll, the result is 150 if a poll was requested and 400 if not.
int64_t PDFBridge::PumpIdleMs() {
    if (g_dialogState != kDialogNone || PDFBridgeHasUndeliveredJobs()) return 0;
    const int64_t now = NowMs();
    int64_t left = g_lastReloadCheckMs + kAutoReloadIntervalMs - now;
    if (g_openPollRequested.load()) {
        const int64_t poll = g_lastOpenPollMs + kOpenPollIntervalMs - now;
        if (poll < left) left = poll;
    }
    // An overdue timer gives a negative rest, which is reported as 0.
    return left > 0 ? left : 0;
}

void PDFBridge::PollOpenRequestsSoon() { g_openPollRequested.store(true); }

// Fixed names serve most operations; export and pdf_to_office build theirs from the input file.
// Exporting page 3 of Plan.pdf as PNG proposes Plan_p3.png.
VString PDFBridge::ToolboxOutputDefaultName(const VString& op, const VString& argumentsJson) {
    struct Fixed {
        const char* op;
        const char* name;
    };
    static const Fixed kFixed[] = {
        {"merge", "Merged_Output.pdf"},          {"split", "Extracted_Pages.pdf"},
        {"watermark", "Watermarked_Output.pdf"}, {"encrypt", "Protected_Output.pdf"},
        {"repair", "Repaired_Output.pdf"},       {"md2pdf", "Created_From_Markdown.pdf"},
        {"compress", "Compressed_Output.pdf"},   {"esign", "Signed_Output.pdf"},
        {"redact", "Redacted_Safe.pdf"},         {"invoice_nup", "Invoices_A4_NUp.pdf"},
        {"organize", "Organized_Output.pdf"},    {"ocr", "Searchable_OCR.pdf"},
        {"edit_content", "Edited_Output.pdf"},
    };
    for (const Fixed& entry : kFixed)
        if (op == entry.op) return VString(entry.name);
    const bool office = op == "pdf_to_office";
    // Past this line op is one of exactly two values, which is why the single office flag decides
    // everything below.
    if (!office && !(op == "export")) return VString("Output.pdf");

    const char* json = argumentsJson.Data();
    VString stem = VPathStem(VJsonGetString(json, "input_path"));
    if (stem.IsEmpty()) stem = office ? "Converted" : "Exported";
    VString format = VJsonGetString(json, office ? "target_format" : "export_format");
    format.MakeLower();
    if (office) {
        // An empty or unknown target becomes docx, so the extension is one of three. An export
        // format is only lowercased and otherwise used as given.
        if (!(format == "xlsx") && !(format == "pptx")) format = "docx";
        return VString::Format("%s.%s", stem.Data(), format.Data());
    }
    if (format.IsEmpty()) format = "png";
    // A missing page_no counts as 1 and gets the suffix _p1; zero or a negative number drops it,
    // as in Plan.svg.
    const int64_t page = VJsonGetInt64(json, "page_no", 1);
    if ((format == "png" || format == "svg") && page > 0)
        return VString::Format("%s_p%lld.%s", stem.Data(), (long long)page, format.Data());
    return VString::Format("%s.%s", stem.Data(), format.Data());
}

// Null brings back the system's monotonic clock.
void PDFBridge::SetClockForTesting(int64_t (*now)()) { g_clock.store(now); }

// Resets the timers and flags only; a test clock, a pending dialog and the render count stay. With
// both times at 0, each poll is due once the clock reads at least its interval.
void PDFBridge::ResetPumpForTesting() {
    g_lastOpenPollMs = 0;
    g_lastReloadCheckMs = 0;
    g_autoReloadInFlight.store(0);
    g_openPollRequested.store(false);
}

bool PDFBridge::IsAutoReloadInFlight() { return g_autoReloadInFlight.load() != 0; }
