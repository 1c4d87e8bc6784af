// The bridge methods: every native method the page may call, registered in one table. Light calls
// answer at once on the UI thread; long document operations become worker jobs; native dialogs
// are recorded for the pump. See PDFBridge.h.
#include "Apps/OVPDF/shell/PDFBridge.h"

#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/document/PDFDocumentReply.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/shell/OVCrash.h"
#include "Apps/OVPDF/shell/PDFAppHost.h"
#include "Apps/OVPDF/shell/PDFDictionary.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Base/Thread/VMutex.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "Data/Serialize/VJson.h"
#include "velmor/VelmorUI/UIWeb/VClipboard.h"
#include "velmor/VelmorUI/UIWeb/VI18n.h"
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <cstdint>

#ifndef OVPDF_OFFICIAL_URL_ZH
// Fallback for builds that define no address of their own. It reaches the page through
// AppStateJson.
#define OVPDF_OFFICIAL_URL_ZH "https://orvane-pdf.invalid/zh/"
#endif
#ifndef OVPDF_OFFICIAL_URL_EN
#define OVPDF_OFFICIAL_URL_EN "https://ovpdf.orvane-pdf.invalid/"
#endif
#ifndef OVPDF_PLATFORM_ORIGIN
// Goes with OVPDF_APP_DOMAIN straight into SetUpdateService when the methods are registered, so a
// build that overrides one normally has to override the other to match.
#define OVPDF_PLATFORM_ORIGIN "https://orvane-pdf.invalid"
#endif
#ifndef OVPDF_APP_DOMAIN
#define OVPDF_APP_DOMAIN "orvane-pdf.invalid"
#endif

namespace {

// AppStateJson puts this name and the version between JSON quotes without escaping them, so
// neither may contain a quote, a backslash or a control character.
constexpr char kAppName[] = "奥凡 PDF";
constexpr char kAppVersion[] = "1.1.0";
// The plain success reply. Several handlers send it whatever the host or the store returned, so to
// the page it means that the request was handled, not that something changed.
constexpr char kOk[] = "{\"ok\":true}";

// ---- argument reading: missing or mistyped keys read as the default ----

const char* Text(const char* arguments) { return arguments ? arguments : ""; }

// Text turns a null argument pointer into "", so the JSON readers get a real string. A missing key
// and an empty value look the same to callers, which test IsEmpty for both.
VString Str(const char* arguments, const char* key) { return VJsonGetString(Text(arguments), key); }

// A finite number truncated towards zero and held to the 32-bit range, else fallback.
int32_t Int(const char* arguments, const char* key, int32_t fallback) {
    // Read as 64 bits and then clamped, so a large number saturates instead of wrapping:
    // 4294967297 becomes 2147483647, where a bare cast would give 1.
    const int64_t value = VJsonGetInt64(Text(arguments), key, fallback);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

// The page's window.devicePixelRatio; a caller that does not send it keeps the 2x screen's pictures.
float DeviceScale(const char* arguments) {
    // Shared by the render and thumbnail handlers, so that a page which sends no scale gets the
    // same default for both.
    return float(VJsonGetDouble(Text(arguments), "device_scale", PDFDocument::kDefaultDeviceScale));
}

// OnPdfSaveConfig passes the current setting as fallback, which is how a flag left out of the
// request keeps its value.
bool Bool(const char* arguments, const char* key, bool fallback) {
    return VJsonGetBool(Text(arguments), key, fallback);
}

// Save targets confirmed in a save dialog and not yet used (NoteConfirmedSaveTarget).
constexpr int32_t kConfirmedSaveTargets = 8;
// Guards g_confirmedTargets and g_confirmedNext together. Paths are normalised before it is taken,
// so it is held just for the slot work.
VMutex g_confirmedLock;
// A ring of normalised paths. An empty slot is free: it was not filled yet, or its confirmation
// has been used up. When all eight are taken, the next confirmation overwrites the oldest
// position.
VString g_confirmedTargets[kConfirmedSaveTargets];
// The slot the next confirmation is written to, 0 to 7. Using up a confirmation does not move it,
// so a freed slot is filled again when the index comes round to it.
int32_t g_confirmedNext = 0;

// Whether target was confirmed; a confirmation is used up by the save it allows.
bool TakeConfirmedSaveTarget(const VString& target) {
    // NoteConfirmedSaveTarget stores paths through the same normalisation. Both sides must keep
    // using it, or two spellings of one file would no longer compare equal.
    const VString normal = VPathNormalize(target);
    VLockGuard guard(g_confirmedLock);
    for (VString& confirmed : g_confirmedTargets) {
        // Free slots are skipped first, so a target that normalises to an empty string cannot
        // match one of them.
        if (!confirmed.IsEmpty() && VString::Equals(confirmed, normal)) {
            // Clears the first match and stops. A path confirmed twice holds two slots and so
            // allows two saves.
            confirmed.Clear();
            return true;
        }
    }
    return false;
}

// The message is escaped here, so callers pass plain text. They call Data() on the returned
// temporary, which lives until the end of the SendResult statement; do not keep that pointer
// beyond it.
VString ErrorJson(const char* message) {
    return VString::Format("{\"ok\":false,\"error\":\"%s\"}", VJsonEscape(message).Data());
}

// A job of the given type answering reply; null when memory ran out (the reply then answers
// "EDROPPED" when the handler lets it go).
PDFBridgeJob* NewJob(uint32_t type, const VWebReply& reply) {
    // The handler owns the job until it calls EnqueueJob, which either runs and deletes it on the
    // spot or queues it for a worker. After that call the handler must not touch the job again.
    PDFBridgeJob* job = new PDFBridgeJob;
    if (!job) return nullptr;
    job->type = type;
    job->reply = reply;
    return job;
}

// The gate in front of ApplyLanguage. The callers treat other values differently: OnAppSetLang
// turns them into "auto", while OnPdfSaveConfig leaves the language as it is.
bool IsLanguageChoice(const VString& lang) { return lang == "zh" || lang == "en" || lang == "auto"; }

// Stores, saves and applies a language choice ("zh", "en" or "auto").
void ApplyLanguage(AppConfig& config, const VString& lang) {
    // Changes the caller's config object and nothing in the store, so the caller still has to pass
    // it to PDFStore::SaveConfig afterwards, as both callers do.
    config.language = lang;
    (void)VI18n::SaveLanguageFile("OVPDF", lang.Data());
    VI18n::SetLanguage(VI18n::ParseLanguage(lang.Data()));
}

// ---- the document edits: the document layer's replies, or a test's stand-ins ----

const PDFBridgeEditCalls kDocumentEdits = {
    PDFDocument::RotatePageJson,     PDFDocument::DeletePageJson,        PDFDocument::ListAnnotationsJson,
    PDFDocument::AddAnnotationJson,  PDFDocument::UpdateAnnotationJson,  PDFDocument::DeleteAnnotationJson,
    PDFDocument::ListFormFieldsJson, PDFDocument::SetFormFieldValueJson,
};

// Not null at any time, because SetEditCalls replaces null with the default table; the edit
// handlers therefore use it unchecked. It is a plain pointer, unlike the atomic g_calls of the job
// queue, so it must not be changed while an edit handler may be running.
const PDFBridgeEditCalls* g_editCalls = &kDocumentEdits;

struct MethodRow {
    const char* name;
    VWebMethodHandler handler;
};

}  // namespace

// Stores the pointer, not a copy of the table, so calls must outlive its use. Null puts the
// document layer's own functions back.
void PDFBridge::SetEditCalls(const PDFBridgeEditCalls* calls) {
    g_editCalls = calls ? calls : &kDocumentEdits;
}

// ---- registration and the app state ----

void PDFBridge::RegisterMethods(VWebShellWin* shell, PDFAppHost* host) {
    // Comes before the shell check, so the host is attached even when there is no shell. Attaching
    // also clears the force-close flag left by an earlier session.
    AttachHost(host);
    if (!shell) return;
    VWebShellWin::SetUpdateService(OVPDF_PLATFORM_ORIGIN, OVPDF_APP_DOMAIN);
    shell->RegisterBuiltinMethods(host, 0);
    // The names are the contract with the page's script: renaming one here breaks its callers
    // there, and a new handler cannot be reached until it has a row.
    static const MethodRow kMethods[] = {
        {"app.i18n", OnAppI18n},
        {"app.setLang", OnAppSetLang},
        {"app.forceClose", OnAppForceClose},
        {"win.pageShown", OnWinPageShown},
        {"pdf.getState", OnPdfGetState},
        {"pdf.openDocument", OnPdfOpenDocument},
        {"pdf.closeDocument", OnPdfCloseDocument},
        {"pdf.pickAndOpenDocument", OnPdfPickAndOpenDocument},
        {"pdf.renderPage", OnPdfRenderPage},
        {"pdf.getThumbnails", OnPdfGetThumbnails},
        {"pdf.printDocument", OnPdfPrintDocument},
        {"pdf.getPageText", OnPdfGetPageText},
        {"pdf.getDocumentInfo", OnPdfGetDocumentInfo},
        {"pdf.getOutline", OnPdfGetOutline},
        {"pdf.searchDocument", OnPdfSearchDocument},
        {"pdf.rotatePage", OnPdfRotatePage},
        {"pdf.deletePage", OnPdfDeletePage},
        {"pdf.listAnnotations", OnPdfListAnnotations},
        {"pdf.addAnnotation", OnPdfAddAnnotation},
        {"pdf.updateAnnotation", OnPdfUpdateAnnotation},
        {"pdf.deleteAnnotation", OnPdfDeleteAnnotation},
        {"pdf.listFormFields", OnPdfListFormFields},
        {"pdf.setFormFieldValue", OnPdfSetFormFieldValue},
        {"pdf.saveDocument", OnPdfSaveDocument},
        {"pdf.saveIncremental", OnPdfSaveIncremental},
        {"pdf.pickAndSaveAsPdf", OnPdfPickAndSaveAsPdf},
        {"pdf.updateViewState", OnPdfUpdateViewState},
        {"pdf.togglePinDoc", OnPdfTogglePinDoc},
        {"pdf.removeDocHistory", OnPdfRemoveDocHistory},
        {"pdf.clearHistory", OnPdfClearHistory},
        {"pdf.addFavorite", OnPdfAddFavorite},
        {"pdf.removeFavorite", OnPdfRemoveFavorite},
        {"pdf.saveConfig", OnPdfSaveConfig},
        {"pdf.addPassword", OnPdfAddPassword},
        {"pdf.deletePassword", OnPdfDeletePassword},
        {"pdf.pickToolboxFile", OnPdfPickToolboxFile},
        {"pdf.pickToolboxFiles", OnPdfPickToolboxFiles},
        {"pdf.pickToolboxImage", OnPdfPickToolboxImage},
        {"pdf.toolboxRunPro", OnPdfToolboxRunPro},
        {"pdf.toolboxMerge", OnPdfToolboxMerge},
        {"pdf.toolboxSplit", OnPdfToolboxSplit},
        {"pdf.toolboxWatermark", OnPdfToolboxWatermark},
        {"pdf.toolboxEncrypt", OnPdfToolboxEncrypt},
        {"pdf.toolboxExport", OnPdfToolboxExport},
        {"pdf.toolboxRepair", OnPdfToolboxRepair},
        {"pdf.toolboxCreateFromMarkdown", OnPdfToolboxCreateFromMarkdown},
        {"crash.status", OnPdfGetCrashStatus},
        {"crash.clear", OnPdfClearCrashStatus},
        {"pdf.copyText", OnPdfCopyText},
        {"pdf.revealPath", OnPdfRevealPath},
        {"pdf.openExternalUrl", OnPdfOpenExternalUrl},
        {"pdf.runInverseSearch", OnPdfRunInverseSearch},
        {"pdf.getCrashStatus", OnPdfGetCrashStatus},
        {"pdf.clearCrashStatus", OnPdfClearCrashStatus},
    };
    // The user pointer is null for all rows, which is why the handlers leave their last parameter
    // unnamed and find the host through Host().
    for (const MethodRow& row : kMethods) shell->RegisterMethod(row.name, row.handler, nullptr);
}

// Builds the state the page starts from; OnPdfCloseDocument sends it again after closing a tab.
// The store and tab parts go in unescaped because they are JSON already, so each must be a
// complete JSON value. The arguments have to stay in the order of the placeholders: name, version,
// two addresses, config, file states, favourites, passwords, open tabs.
VString PDFBridge::AppStateJson() {
    // The addresses are build settings; they are escaped so that any setting stays valid JSON.
    return VString::Format("{\"ok\":true,\"app_id\":\"ovpdf\",\"app_name\":\"%s\",\"app_version\":\"%s\","
                           "\"official_url_zh\":\"%s\","
                           "\"official_url_en\":\"%s\",\"default_sample_pdf\":\"\",\"config\":%s,\"file_"
                           "states\":%s,\"favorites\":%s,"
                           "\"passwords\":%s,\"samples\":[],\"open_tabs\":%s}",
                           kAppName, kAppVersion, VJsonEscape(OVPDF_OFFICIAL_URL_ZH).Data(),
                           VJsonEscape(OVPDF_OFFICIAL_URL_EN).Data(), PDFStore::GetConfigJson().Data(),
                           PDFStore::GetFileStatesJson().Data(), PDFStore::GetFavoritesJson(VString()).Data(),
                           PDFStore::GetPasswordsJson().Data(), PDFDocument::GetOpenTabsJson().Data());
}

void PDFBridge::InitLanguage() { PDFInitLanguage(PDFStore::GetConfig().language.Data()); }

// ---- application, settings and crash methods ----

void PDFBridge::OnAppI18n(const char*, VWebReply reply, void*) {
    reply.SendResult(VI18n::StateJson().Data());
}

void PDFBridge::OnAppSetLang(const char* arguments, VWebReply reply, void*) {
    VString lang = Str(arguments, "lang");
    // A missing or unknown choice becomes "auto" instead of an error, so this method has no
    // failure reply.
    if (!IsLanguageChoice(lang)) lang = "auto";
    // Starts from the whole stored config, because SaveConfig is given a complete one: building a
    // fresh object here would reset the other settings.
    AppConfig config = PDFStore::GetConfig();
    ApplyLanguage(config, lang);
    (void)PDFStore::SaveConfig(config);
    reply.SendResult(kOk);
}

void PDFBridge::OnAppForceClose(const char*, VWebReply reply, void*) {
    // Must come before RequestClose. ConfirmClose reads this flag, and without it would ask the
    // page about unsaved documents again and refuse the close.
    SetForceClose();
    reply.SendResult(kOk);
    // The answer is sent and the handle let go before the close is requested, so that no reply to
    // the page is still pending here when the window starts to go away.
    reply.Release();
    if (PDFAppHost* host = Host()) (void)host->RequestClose();
}

void PDFBridge::OnWinPageShown(const char*, VWebReply reply, void*) {
    // Without an attached host there is nobody to tell, and the page still gets its ok.
    if (PDFAppHost* host = Host()) host->OnFirstPageShown();
    reply.SendResult(kOk);
}

void PDFBridge::OnPdfGetState(const char*, VWebReply reply, void*) {
    reply.SendResult(AppStateJson().Data());
}

// Lays the request over the stored config. Most keys that are missing or hold an unusable value
// leave their setting alone; inverse_search_cmdline follows a rule of its own below.
void PDFBridge::OnPdfSaveConfig(const char* arguments, VWebReply reply, void*) {
    AppConfig config = PDFStore::GetConfig();
    // Ties a JSON key to a config member through a pointer to member, so a new text setting needs
    // one more row and no further code.
    struct TextKey {
        const char* key;
        VString AppConfig::*field;
    };
    static const TextKey kTexts[] = {
        {"default_display_mode", &AppConfig::default_display_mode},
        {"default_zoom", &AppConfig::default_zoom},
        {"default_theme", &AppConfig::default_theme},
        {"sidebar_default_tab", &AppConfig::sidebar_default_tab},
        {"default_export_dir", &AppConfig::default_export_dir},
    };
    for (const TextKey& t : kTexts) {
        const VString value = Str(arguments, t.key);
        // An empty text means "not sent", so these settings can be changed here but not emptied.
        if (!value.IsEmpty()) config.*t.field = value;
    }
    // Taken even when empty, unlike the texts above, so that the command can be removed;
    // OnPdfRunInverseSearch then reports "unconfigured". A request without the key empties it too,
    // so the page has to send the current command with its other settings.
    config.inverse_search_cmdline = Str(arguments, "inverse_search_cmdline");
    const VString lang = Str(arguments, "language");
    // Besides filling in the config, this switches the running program's language, before the
    // config itself is saved below.
    if (IsLanguageChoice(lang)) ApplyLanguage(config, lang);
    struct FlagKey {
        const char* key;
        bool AppConfig::*field;
    };
    static const FlagKey kFlags[] = {
        {"remember_opened_files", &AppConfig::remember_opened_files},
        {"remember_state_per_document", &AppConfig::remember_state_per_document},
        {"show_sidebar_by_default", &AppConfig::show_sidebar_by_default},
        {"auto_reload_changed_files", &AppConfig::auto_reload_changed_files},
        {"manga_right_to_left", &AppConfig::manga_right_to_left},
    };
    for (const FlagKey& f : kFlags) config.*f.field = Bool(arguments, f.key, config.*f.field);
    // A value outside the limits is ignored rather than moved to the nearest limit. The limits
    // themselves are accepted, and a missing key yields the present value.
    const int32_t maxMb = Int(arguments, "max_file_size_mb", config.max_file_size_mb);
    if (maxMb >= PDFStore::kMinFileSizeMb && maxMb <= PDFStore::kMaxFileSizeMb)
        config.max_file_size_mb = maxMb;
    (void)PDFStore::SaveConfig(config);
    // The config is read back from the store instead of being taken from the local copy, so the
    // page sees what the store now holds.
    reply.SendResult(VString::Format("{\"ok\":true,\"config\":%s}", PDFStore::GetConfigJson().Data()).Data());
}

void PDFBridge::OnPdfOpenExternalUrl(const char* arguments, VWebReply reply, void*) {
    const VString url = Str(arguments, "url");
    PDFAppHost* host = Host();
    const auto startsWith = [&url](const char* prefix) { return url.Find(prefix) == 0; };
    // Just web and mail addresses are passed on to the host. Anything else, such as a file:
    // address, is dropped without an error, and the page is answered ok either way.
    if (host && (startsWith("https://") || startsWith("http://") || startsWith("mailto:")))
        host->OpenExternalUrl(url);
    reply.SendResult(kOk);
}

void PDFBridge::OnPdfRevealPath(const char* arguments, VWebReply reply, void*) {
    const VString path = Str(arguments, "path");
    PDFAppHost* host = Host();
    // The order matters: the network and device test runs before VPathExists, because merely
    // asking whether a network path exists can already contact the other machine.
    if (host && !path.IsEmpty() && !PDFStore::IsUnsafeRemoteOrDevicePath(path) && VPathExists(path.Data()))
        host->RevealInExplorer(path);
    reply.SendResult(kOk);
}

void PDFBridge::OnPdfRunInverseSearch(const char* arguments, VWebReply reply, void*) {
    VString commandTemplate = PDFStore::GetConfig().inverse_search_cmdline;
    // Trimmed so that a command of nothing but blanks counts as not set.
    commandTemplate.Trim();
    if (commandTemplate.IsEmpty()) {
        // The separate flag lets the page tell "no command has been set" from a launch that
        // failed, which is answered with a bare ok:false.
        reply.SendResult("{\"ok\":false,\"unconfigured\":true}");
        return;
    }
    const VString path = Str(arguments, "file_path");
    // The path is tested for a network or device form before the disk is asked about it, as in
    // OnPdfRevealPath.
    if (path.IsEmpty() || PDFStore::IsUnsafeRemoteOrDevicePath(path) || !VPathExists(path.Data())) {
        reply.SendResult("{\"ok\":false,\"error\":\"invalid_path\"}");
        return;
    }
    PDFAppHost* host = Host();
    // The request supplies just the file and the page, with page 1 when none is given; the command
    // template comes from the stored config. With no host nothing is launched and the reply is
    // ok:false.
    const bool started =
        host && host->LaunchInverseSearch(commandTemplate, path, Int(arguments, "page_no", 1));
    reply.SendResult(started ? kOk : "{\"ok\":false}");
}

void PDFBridge::OnPdfCopyText(const char* arguments, VWebReply reply, void*) {
    const VString text = Str(arguments, "text");
    // Empty text leaves the clipboard as it is instead of wiping what the user copied before.
    if (!text.IsEmpty()) (void)VClipboard::SetText(text);
    reply.SendResult(kOk);
}

void PDFBridge::OnPdfGetCrashStatus(const char*, VWebReply reply, void*) {
    reply.SendResult(OVCrash::StatusJson().Data());
}

void PDFBridge::OnPdfClearCrashStatus(const char*, VWebReply reply, void*) {
    OVCrash::ClearLatest();
    reply.SendResult(kOk);
}

// ---- document methods ----

void PDFBridge::OnPdfOpenDocument(const char* arguments, VWebReply reply, void*) {
    const VString path = Str(arguments, "file_path");
    VString password = Str(arguments, "password");
    // Refused here, before a job exists, so the worker does not see such a path. The password is
    // wiped on this way out as well as on the normal one.
    if (path.IsEmpty() || PDFStore::IsUnsafeRemoteOrDevicePath(path)) {
        password.SecureClear();
        // Both arms point into a temporary string that lives until the end of this statement, long
        // enough for the SendResult call but not for a pointer kept after it.
        reply.SendResult(path.IsEmpty()
                             ? ErrorJson("文件路径不能为空").Data()
                             : ErrorJson("拒绝访问网络 UNC 或设备路径，请通过本地文件对话框打开").Data());
        return;
    }
    PDFBridgeJob* job = NewJob(PDFBridgeJob::kOpen, reply);
    // Without a job the code still runs on to the wipe below, and EnqueueJob ignores null. Do not
    // return early here, or the password would stay in memory.
    if (job) {
        job->open.path = path;
        job->open.password = password;
        job->open.forceReload = Bool(arguments, "force_reload", false);
    }
    // Clears the handler's own string. The one in the job is needed until the worker has opened
    // the file; RunJob clears it then, and the job's destructor does so for a job that was
    // dropped.
    password.SecureClear();
    // An open goes to the opener lane, so jobs of documents already open carry on beside it. The
    // reply travels with the job and is normally answered once the job is done.
    EnqueueJob(job);
}

// Queued jobs are dropped before the document is closed, so that none of them starts on a document
// that is gone. A job a worker has already taken is no longer in the queue and is not affected.
void PDFBridge::OnPdfCloseDocument(const char* arguments, VWebReply reply, void*) {
    const VString docId = Str(arguments, "doc_id");
    OVCrash::AddBreadcrumb("pdf", "closeDocument", docId.Data());
    // Renders, thumbnails and searches still queued for the tab would only hold up the others.
    PDFBridge::DropDocumentJobs(docId);
    (void)PDFDocument::CloseDocument(docId);
    // Sends the whole state, built after the close, so the page gets the remaining open tabs
    // without a second call.
    reply.SendResult(AppStateJson().Data());
}

// Queues the drawing on the main lane, where it waits its turn behind earlier jobs. A successful
// render does more than answer the page: it also puts the document on the list whose other pages
// the opener lane brings in while idle.
void PDFBridge::OnPdfRenderPage(const char* arguments, VWebReply reply, void*) {
    PDFBridgeJob* job = NewJob(PDFBridgeJob::kRender, reply);
    if (!job) return;
    PDFBridgeJob::RenderArgs& render = job->render;
    render.docId = Str(arguments, "doc_id");
    render.pageNo = Int(arguments, "page_no", 1);
    render.targetWidth = Int(arguments, "target_width", 800);
    render.extraRotation = Int(arguments, "extra_rotation", 0);
    render.colorMode = Int(arguments, "color_mode", 0);
    render.renderMode = Str(arguments, "render_mode");
    // An empty mode is replaced here, so the document layer is not handed one.
    if (render.renderMode.IsEmpty()) render.renderMode = "svg";
    render.deviceScale = DeviceScale(arguments);
    EnqueueJob(job);
}

// With neither start_page nor count in the request, it asks for 20 thumbnails from page 1. The job
// runs on the main lane, in line with renders and searches.
void PDFBridge::OnPdfGetThumbnails(const char* arguments, VWebReply reply, void*) {
    PDFBridgeJob* job = NewJob(PDFBridgeJob::kThumbnails, reply);
    if (!job) return;
    job->thumbnails.docId = Str(arguments, "doc_id");
    job->thumbnails.startPage = Int(arguments, "start_page", 1);
    job->thumbnails.count = Int(arguments, "count", 20);
    job->thumbnails.colorMode = Int(arguments, "color_mode", 0);
    job->thumbnails.deviceScale = DeviceScale(arguments);
    EnqueueJob(job);
}

void PDFBridge::OnPdfGetPageText(const char* arguments, VWebReply reply, void*) {
    // Answered directly instead of through a job. A missing page number is passed on as 0 here,
    // not as the 1 that OnPdfRenderPage uses.
    reply.SendResult(
        PDFDocument::GetPageTextJson(Str(arguments, "doc_id"), Int(arguments, "page_no", 0)).Data());
}

void PDFBridge::OnPdfGetDocumentInfo(const char* arguments, VWebReply reply, void*) {
    VString out;
    {
        // The session pointer is valid just while this lock is held, since the workers use the
        // sessions too. Finding the session and reading it must stay inside the one block; the
        // text is built there and sent after the lock is released.
        VLockGuard guard(PDFDocument::SessionLock());
        const DocumentSession* session = PDFDocument::FindDocumentSession(Str(arguments, "doc_id"));
        // An unknown or already closed doc_id gives the standard "no session" reply instead of a
        // null dereference.
        out = session ? PDFDocument::GetDocumentInfoJson(*session) : pdfreply::NoSession();
    }
    reply.SendResult(out.Data());
}

// Reading an outline left for later inflates the object streams that hold its items again (tens
// of milliseconds for a large manual): a worker does it, and the reply comes when it is read.
void PDFBridge::OnPdfGetOutline(const char* arguments, VWebReply reply, void*) {
    // LaneOf sends this type to the opener lane, so page renders on the main lane do not queue
    // behind it.
    PDFBridgeJob* job = NewJob(PDFBridgeJob::kOutline, reply);
    if (!job) return;
    job->outline.docId = Str(arguments, "doc_id");
    EnqueueJob(job);
}

// Runs on the main lane, so a long search delays the renders queued after it. The keyword is not
// checked here, and the job's destructor wipes it.
void PDFBridge::OnPdfSearchDocument(const char* arguments, VWebReply reply, void*) {
    PDFBridgeJob* job = NewJob(PDFBridgeJob::kSearch, reply);
    if (!job) return;
    job->search.docId = Str(arguments, "doc_id");
    job->search.keyword = Str(arguments, "keyword");
    job->search.matchCase = Bool(arguments, "match_case", false);
    job->search.wholeWord = Bool(arguments, "whole_word", false);
    EnqueueJob(job);
}

void PDFBridge::OnPdfRotatePage(const char* arguments, VWebReply reply, void*) {
    // Like the other edits, this runs at once instead of joining the queue, so it can take effect
    // before a render that was requested earlier but is still waiting. Without further keys it
    // turns page 1 by 90 degrees.
    reply.SendResult(g_editCalls
                         ->rotatePage(Str(arguments, "doc_id"), Int(arguments, "page_no", 1),
                                      Int(arguments, "delta_degrees", 90),
                                      Bool(arguments, "all_pages", false))
                         .Data());
}

void PDFBridge::OnPdfDeletePage(const char* arguments, VWebReply reply, void*) {
    reply.SendResult(g_editCalls->deletePage(Str(arguments, "doc_id"), Int(arguments, "page_no", 1)).Data());
}

void PDFBridge::OnPdfListAnnotations(const char* arguments, VWebReply reply, void*) {
    reply.SendResult(
        g_editCalls->listAnnotations(Str(arguments, "doc_id"), Int(arguments, "page_no", 0)).Data());
}

// Keys left out give a box 180 wide and 28 high at 64, 120 on page 1. Since Int also clamps, very
// large coordinates are held to the 32-bit range before they become floats.
void PDFBridge::OnPdfAddAnnotation(const char* arguments, VWebReply reply, void*) {
    // Read as integers first, so fractions are dropped (x 10.7 is 10).
    reply.SendResult(g_editCalls
                         ->addAnnotation(Str(arguments, "doc_id"), Int(arguments, "page_no", 1),
                                         Int(arguments, "type", 0), float(Int(arguments, "x", 64)),
                                         float(Int(arguments, "y", 120)), float(Int(arguments, "width", 180)),
                                         float(Int(arguments, "height", 28)), Str(arguments, "color"),
                                         Str(arguments, "author"), Str(arguments, "contents"))
                         .Data());
}

// A colour or text left out arrives as an empty string, exactly like one sent empty, so the
// document layer cannot tell the two apart.
void PDFBridge::OnPdfUpdateAnnotation(const char* arguments, VWebReply reply, void*) {
    reply.SendResult(g_editCalls
                         ->updateAnnotation(Str(arguments, "doc_id"), Int(arguments, "page_no", 1),
                                            Str(arguments, "id"), Str(arguments, "color"),
                                            Str(arguments, "contents"))
                         .Data());
}

void PDFBridge::OnPdfDeleteAnnotation(const char* arguments, VWebReply reply, void*) {
    reply.SendResult(
        g_editCalls
            ->deleteAnnotation(Str(arguments, "doc_id"), Int(arguments, "page_no", 1), Str(arguments, "id"))
            .Data());
}

void PDFBridge::OnPdfListFormFields(const char* arguments, VWebReply reply, void*) {
    reply.SendResult(g_editCalls->listFormFields(Str(arguments, "doc_id")).Data());
}

// A missing value reads as empty text, so a request without one looks the same as a request for an
// empty field.
void PDFBridge::OnPdfSetFormFieldValue(const char* arguments, VWebReply reply, void*) {
    reply.SendResult(g_editCalls
                         ->setFormFieldValue(Str(arguments, "doc_id"), Str(arguments, "field_name"),
                                             Str(arguments, "value"))
                         .Data());
}

void PDFBridge::OnPdfSaveIncremental(const char* arguments, VWebReply reply, void*) {
    const VString saveAs = Str(arguments, "save_as");
    // An empty save_as names no other target; it skips all the path checks and goes to the job as
    // it is. The path as given is tested first, before its form is looked at more closely.
    if (!saveAs.IsEmpty() && PDFStore::IsUnsafeRemoteOrDevicePath(saveAs)) {
        reply.SendResult(ErrorJson("拒绝写入网络 UNC 或设备路径").Data());
        return;
    }
    // A relative name would land in whatever folder the program runs in ("~" is no home folder
    // here), and the target must be one a save may replace: checked as the save will write it,
    // with ".pdf" appended when missing.
    if (!saveAs.IsEmpty()) {
        // Reading the first character is sound because the path is known not to be empty here.
        if (saveAs.Data()[0] != '/') {
            reply.SendResult(ErrorJson("另存路径必须是绝对路径").Data());
            return;
        }
        // The checks below need the final name. For "/tmp/report" the file written is
        // "/tmp/report.pdf"; testing the shorter name would find nothing there and let an existing
        // PDF be replaced unasked.
        const VString target = PDFDocument::PdfSaveTarget(saveAs);
        if (!PDFStore::IsSafeSaveTarget(target)) {
            reply.SendResult(ErrorJson("拒绝写入网络 UNC 或设备路径").Data());
            return;
        }
        // The page may name any file: one already there is replaced only when the user chose it
        // in a save dialog and confirmed replacing it.
        if (VPathExists(target.Data()) && !TakeConfirmedSaveTarget(target)) {
            // Also reached on a second save over the same file, because the first one used up the
            // confirmation. The user then has to choose the file in the dialog again.
            reply.SendResult(ErrorJson("目标文件已存在，请在另存为对话框中确认替换").Data());
            return;
        }
    }
    // By now a confirmation that was needed has been spent, before the save has run. If the save
    // fails, replacing that file takes a new confirmation.
    PDFBridgeJob* job = NewJob(PDFBridgeJob::kSaveIncremental, reply);
    if (!job) return;
    job->saveIncremental.docId = Str(arguments, "doc_id");
    // The path goes on as the page gave it, not as the checked target, so the save must add ".pdf"
    // by the same rule as PdfSaveTarget or the checks above would cover a different file.
    job->saveIncremental.saveAs = saveAs;
    EnqueueJob(job);
}

// ---- dialog methods: the pump opens the dialog on its next turn ----

void PDFBridge::NoteConfirmedSaveTarget(const VString& path) {
    // An empty entry would mean a free slot, so there is nothing to record.
    if (path.IsEmpty()) return;
    // Goes through the same two steps, in the same order, as the check in OnPdfSaveIncremental. A
    // choice of "/tmp/a" is kept as "/tmp/a.pdf" and so matches a save to either name.
    const VString normal = VPathNormalize(PDFDocument::PdfSaveTarget(path));
    VLockGuard guard(g_confirmedLock);
    g_confirmedTargets[g_confirmedNext] = normal;
    // Wraps from 7 to 0, so the ninth confirmation lands on the slot of the first.
    g_confirmedNext = (g_confirmedNext + 1) % kConfirmedSaveTargets;
}

// Sends no result itself: the reply is handed over with the dialog request and is answered from
// there. The other dialog methods work the same way.
void PDFBridge::OnPdfPickAndOpenDocument(const char*, VWebReply reply, void*) {
    (void)BeginPendingDialog(kDialogOpenDocument, VString(), VString(), VString(), reply);
}

void PDFBridge::OnPdfPickAndSaveAsPdf(const char* arguments, VWebReply reply, void*) {
    (void)BeginPendingDialog(kDialogSaveAsPdf, Str(arguments, "doc_id"), Str(arguments, "default_name"),
                             VString(), reply);
}

// Opens the save dialog even when the page names a path. Just the file name of save_as_path is
// kept, as the suggested name, so the folder is chosen by the user and not by the page.
void PDFBridge::OnPdfSaveDocument(const char* arguments, VWebReply reply, void*) {
    const VString saveAsPath = Str(arguments, "save_as_path");
    VString password = Str(arguments, "password");
    (void)BeginPendingDialog(kDialogSaveAsPdf, Str(arguments, "doc_id"),
                             saveAsPath.IsEmpty() ? VString() : VPathFileName(saveAsPath), password, reply);
    // Wipes the handler's string once the request has been handed over. Keep it after
    // BeginPendingDialog, which still needs the password.
    password.SecureClear();
}

void PDFBridge::OnPdfPickToolboxFile(const char*, VWebReply reply, void*) {
    (void)BeginPendingDialog(kDialogToolboxFile, VString(), VString(), VString(), reply);
}

void PDFBridge::OnPdfPickToolboxFiles(const char*, VWebReply reply, void*) {
    (void)BeginPendingDialog(kDialogToolboxFiles, VString(), VString(), VString(), reply);
}

void PDFBridge::OnPdfPickToolboxImage(const char*, VWebReply reply, void*) {
    (void)BeginPendingDialog(kDialogToolboxImage, VString(), VString(), VString(), reply);
}

// ---- store methods ----

void PDFBridge::OnPdfUpdateViewState(const char* arguments, VWebReply reply, void*) {
    (void)PDFStore::UpdateViewState(Str(arguments, "file_path"), Int(arguments, "last_page", 1),
                                    Str(arguments, "display_mode"), Str(arguments, "zoom"),
                                    Int(arguments, "rotation", 0), Int(arguments, "color_mode", 0),
                                    float(Int(arguments, "scroll_y", 0)));
    // Sent whatever the store returned. The scroll position above is read as an integer, so 350.9
    // is kept as 350.
    reply.SendResult(kOk);
}

namespace {

// Sends the complete list as it stands after the change, so the page can replace its own list
// instead of working out what changed. Callers must therefore alter the store first.
void SendFileStates(VWebReply& reply) {
    reply.SendResult(
        VString::Format("{\"ok\":true,\"file_states\":%s}", PDFStore::GetFileStatesJson().Data()).Data());
}

// The counterpart for favourites; it too has to be called after the store was changed.
void SendFavorites(VWebReply& reply) {
    reply.SendResult(
        VString::Format("{\"ok\":true,\"favorites\":%s}", PDFStore::GetFavoritesJson(VString()).Data())
            .Data());
}

}  // namespace

void PDFBridge::OnPdfTogglePinDoc(const char* arguments, VWebReply reply, void*) {
    (void)PDFStore::TogglePin(Str(arguments, "file_path"));
    SendFileStates(reply);
}

void PDFBridge::OnPdfRemoveDocHistory(const char* arguments, VWebReply reply, void*) {
    (void)PDFStore::RemoveFileState(Str(arguments, "file_path"));
    SendFileStates(reply);
}

// Pinned entries are kept unless the request says otherwise, so a call without arguments does not
// remove them.
void PDFBridge::OnPdfClearHistory(const char* arguments, VWebReply reply, void*) {
    (void)PDFStore::ClearHistory(Bool(arguments, "keep_pinned", true));
    SendFileStates(reply);
}

void PDFBridge::OnPdfAddFavorite(const char* arguments, VWebReply reply, void*) {
    const int32_t pageNo = Int(arguments, "page_no", 1);
    // Page numbers start at 1 and the upper limit is itself allowed. Int saturates, so an
    // oversized number is judged as a huge page and does not wrap round to a small valid one.
    if (pageNo < 1 || pageNo > VPdfLimits::kMaxPageNumber) {
        reply.SendResult(ErrorJson("页码超出范围").Data());
        return;
    }
    VString id;
    // Success needs an id as well as a true result, since the page uses that id to remove the
    // favourite later.
    if (!PDFStore::AddFavorite(Str(arguments, "file_path"), pageNo, Str(arguments, "display_name"), &id) ||
        id.IsEmpty()) {
        reply.SendResult(ErrorJson("无法添加收藏").Data());
        return;
    }
    reply.SendResult(VString::Format("{\"ok\":true,\"id\":\"%s\",\"favorites\":%s}",
                                     VJsonEscape(id.Data()).Data(),
                                     PDFStore::GetFavoritesJson(VString()).Data())
                         .Data());
}

void PDFBridge::OnPdfRemoveFavorite(const char* arguments, VWebReply reply, void*) {
    const VString id = Str(arguments, "id");
    const VString path = Str(arguments, "file_path");
    const int32_t pageNo = Int(arguments, "page_no", 0);
    // An id takes precedence, and path and page are looked at just when there is none. The page
    // number defaults to 0, which the test below rejects, so a path alone removes nothing; the
    // reply is then simply the current list.
    if (!id.IsEmpty()) (void)PDFStore::RemoveFavorite(id);
    else if (!path.IsEmpty() && pageNo > 0) (void)PDFStore::RemoveFavoriteByPage(path, pageNo);
    SendFavorites(reply);
}

void PDFBridge::OnPdfAddPassword(const char* arguments, VWebReply reply, void*) {
    VString secret = Str(arguments, "secret");
    VString id, error;
    // The secret is wiped right after the store has had it, before the reply is put together.
    const bool ok = PDFStore::AddPassword(Str(arguments, "label"), secret, &id, &error);
    secret.SecureClear();
    // Starts with its own comma because it is appended after the last member. On success it is
    // empty and the object simply closes; on failure the reply ends in ,"error":"..."}.
    const VString why =
        ok ? VString() : VString::Format(",\"error\":\"%s\"", VJsonEscape(error.Data()).Data());
    // The password list is included on failure too, so the page can refresh its view from either
    // reply.
    reply.SendResult(VString::Format("{\"ok\":%s,\"id\":\"%s\",\"passwords\":%s%s}", ok ? "true" : "false",
                                     VJsonEscape(id.Data()).Data(), PDFStore::GetPasswordsJson().Data(),
                                     why.Data())
                         .Data());
}

void PDFBridge::OnPdfDeletePassword(const char* arguments, VWebReply reply, void*) {
    (void)PDFStore::DeletePassword(Str(arguments, "id"));
    reply.SendResult(
        VString::Format("{\"ok\":true,\"passwords\":%s}", PDFStore::GetPasswordsJson().Data()).Data());
}

// ---- tool-box methods ----

void PDFBridge::OnPdfToolboxRunPro(const char* arguments, VWebReply reply, void*) {
    const VString op = Str(arguments, "op");
    if (op.IsEmpty()) {
        reply.SendResult(ErrorJson("缺少工具操作类型").Data());
        return;
    }
    // The job keeps an empty output path for these two. Any other operation name, known or not,
    // falls through to the output dialog.
    if (op == "diff" || op == "verify_sig") {
        // These write no file: no dialog, the job runs at once.
        PDFBridgeJob* job = NewJob(PDFBridgeJob::kToolbox, reply);
        if (!job) return;
        job->toolbox.operation = op;
        // The whole argument text is passed on, so the operation reads its own keys from it. It
        // may hold private values; RunJob clears it after the run, and the job's destructor clears
        // it for a job that did not run.
        job->toolbox.argumentsJson = Text(arguments);
        EnqueueJob(job);
        return;
    }
    BeginToolboxOutputDialog(op, arguments, reply);
}

// This and the methods below fix the operation name and take the same way through the output
// dialog as OnPdfToolboxRunPro; the arguments are not checked here.
void PDFBridge::OnPdfToolboxMerge(const char* arguments, VWebReply reply, void*) {
    BeginToolboxOutputDialog("merge", arguments, reply);
}

void PDFBridge::OnPdfToolboxSplit(const char* arguments, VWebReply reply, void*) {
    BeginToolboxOutputDialog("split", arguments, reply);
}

void PDFBridge::OnPdfToolboxWatermark(const char* arguments, VWebReply reply, void*) {
    BeginToolboxOutputDialog("watermark", arguments, reply);
}

void PDFBridge::OnPdfToolboxEncrypt(const char* arguments, VWebReply reply, void*) {
    BeginToolboxOutputDialog("encrypt", arguments, reply);
}

void PDFBridge::OnPdfToolboxExport(const char* arguments, VWebReply reply, void*) {
    BeginToolboxOutputDialog("export", arguments, reply);
}

void PDFBridge::OnPdfToolboxRepair(const char* arguments, VWebReply reply, void*) {
    BeginToolboxOutputDialog("repair", arguments, reply);
}

void PDFBridge::OnPdfToolboxCreateFromMarkdown(const char* arguments, VWebReply reply, void*) {
    // The operation name differs from the method's name. It is the string handed on to the
    // tool-box code, so it has to match what is expected there.
    BeginToolboxOutputDialog("md2pdf", arguments, reply);
}
