#include "velmor/VelmorUI/UIWeb/VWebView.h"

#include "Base/Thread/VMutex.h"

#include <glib.h>

#include <atomic>
#include <new>

// One piece of work posted to the UI thread.
struct VWebPostedItem {
    VWebPostedFunction function;  // what to run
    void* argument;               // its argument
    VWebPostedItem* next;         // the next item, posted later
};

struct VWebViewRecord {
    std::atomic<int32_t> references{1};  // the handle and every attached idle source
    VMutex lock;                         // guards context, source, the posted list and closed
    void* parentWindow = nullptr;        // the native window given to Create
    GMainContext* context = nullptr;     // the UI thread's main context; null before Create and after Close
    GSource* source = nullptr;           // the idle source that will run the posted list, one reference held
    VWebPostedItem* postedHead = nullptr;  // posted work, oldest first
    VWebPostedItem* postedTail = nullptr;  // the newest posted item
    VWebBackend* backend = nullptr;        // the browser engine, owned
    VWebMessageCallback messageCallback = nullptr;
    void* messageData = nullptr;
    VWebReadyCallback readyCallback = nullptr;
    void* readyData = nullptr;
    VWebNavigationCallback navigationCallback = nullptr;
    void* navigationData = nullptr;
    bool creating = false;                        // Create returned true and the browser is not up yet
    bool browser = false;                         // the browser is up
    bool closed = false;                          // Close ran; late callbacks are ignored
    bool devTools = false;                        // developer tools for the next browser
    bool allowExternalDrop = true;                // the page takes dropped files itself
    VString lastError;                            // text of the last failure
    int32_t x = 0, y = 0, width = 0, height = 0;  // requested bounds
    std::atomic<int32_t> generation{0};           // raised by Create and Close

    VELMOR_HEAP_OPERATORS
};

namespace {

void RetainRecord(VWebViewRecord* record) { record->references.fetch_add(1, std::memory_order_relaxed); }

void ReleaseRecord(void* pointer) {
    auto* record = static_cast<VWebViewRecord*>(pointer);
    if (record->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    delete record->backend;
    delete record;
}

void RunPostedList(VWebPostedItem* item) {
    while (item) {
        VWebPostedItem* next = item->next;
        if (item->function) item->function(item->argument);
        VFree(item);
        item = next;
    }
}

// The idle source's callback, on the UI thread: takes the whole list and runs it outside the
// lock, so work posted meanwhile gets a new source.
gboolean RunPostedWork(gpointer pointer) {
    auto* record = static_cast<VWebViewRecord*>(pointer);
    record->lock.Lock();
    VWebPostedItem* list = record->postedHead;
    record->postedHead = record->postedTail = nullptr;
    GSource* mine = record->source;
    record->source = nullptr;
    record->lock.Unlock();
    if (mine) g_source_unref(mine);
    RunPostedList(list);
    return G_SOURCE_REMOVE;
}

// Takes the context, the pending source and the posted list out of the record, then destroys the
// source and runs the list: work posted before this point runs exactly once.
void DrainUiThread(VWebViewRecord* record, bool markClosed) {
    record->lock.Lock();
    if (markClosed) {
        record->closed = true;
        record->generation.fetch_add(1, std::memory_order_relaxed);
    }
    GMainContext* context = record->context;
    record->context = nullptr;
    GSource* source = record->source;
    record->source = nullptr;
    VWebPostedItem* list = record->postedHead;
    record->postedHead = record->postedTail = nullptr;
    record->lock.Unlock();
    if (source) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    RunPostedList(list);
    if (context) g_main_context_unref(context);
}

struct ReadyPost {
    VWebView* view;      // the view whose browser came up
    int32_t generation;  // the Create it answers
};

void PostedReady(void* argument) {
    auto* post = static_cast<ReadyPost*>(argument);
    post->view->DispatchReady(true, post->generation);
    VFree(post);
}

}  // namespace

VWebView::VWebView() : record_(new VWebViewRecord) {}

VWebView::~VWebView() {
    if (!record_) return;
    Close();
    ReleaseRecord(record_);
    record_ = nullptr;
}

void VWebView::SetBackend(VWebBackend* backend) {
    if (!record_ || record_->creating || record_->browser) {
        delete backend;
        return;
    }
    if (record_->backend != backend) delete record_->backend;
    record_->backend = backend;
}

VWebBackend* VWebView::Backend() const { return record_ ? record_->backend : nullptr; }

bool VWebView::Create(void* parentWindow, const char* userDataFolder, const char* startupScript) {
    if (!record_) return false;
    VWebViewRecord* r = record_;
    if (!parentWindow) {
        r->lastError = "null parent hwnd";
        return false;
    }
    if (r->creating || r->browser) return false;
    if (!r->backend) {
        r->backend = new VWebHeadlessBackend;
        if (!r->backend) {
            r->lastError = "out of memory";
            return false;
        }
    }
    r->generation.fetch_add(1, std::memory_order_relaxed);
    r->parentWindow = parentWindow;
    r->creating = true;
    r->lock.Lock();
    r->closed = false;
    if (!r->context) r->context = g_main_context_ref_thread_default();
    r->lock.Unlock();
    VString error;
    if (!r->backend->Start(this, parentWindow, userDataFolder, startupScript, &error)) {
        r->creating = false;
        DrainUiThread(r, false);
        r->lastError = error.IsEmpty() ? VString("web backend failed to start") : error;
        return false;
    }
    if (!r->allowExternalDrop) r->backend->SetAllowExternalDrop(false);
    return true;
}

void VWebView::Close() {
    if (!record_) return;
    DrainUiThread(record_, true);
    // A browser still coming up is closed too: an engine may already have made its view.
    const bool started = record_->browser || record_->creating;
    record_->creating = false;
    if (started && record_->backend) record_->backend->Close();
    record_->browser = false;
}

void VWebView::Navigate(const char* url) {
    if (record_ && record_->browser && url) record_->backend->Navigate(url);
}

void VWebView::NavigateToString(const char* html) {
    if (record_ && record_->browser && html) record_->backend->NavigateToString(html);
}

void VWebView::ExecuteScript(const char* script) {
    if (record_ && record_->browser && script) record_->backend->ExecuteScript(script);
}

void VWebView::SetBounds(int32_t x, int32_t y, int32_t width, int32_t height) {
    if (!record_) return;
    record_->x = x;
    record_->y = y;
    record_->width = width;
    record_->height = height;
    if (record_->browser) record_->backend->SetBounds(x, y, width, height);
}

bool VWebView::SetAllowExternalDrop(bool allow) {
    if (!record_) return false;
    record_->allowExternalDrop = allow;
    if (!record_->browser) return true;
    return record_->backend->SetAllowExternalDrop(allow);
}

void VWebView::SetDevToolsEnabled(bool enabled) {
    if (record_) record_->devTools = enabled;
}

bool VWebView::DevToolsEnabled() const { return record_ && record_->devTools; }

void VWebView::SetMessageHandler(VWebMessageCallback callback, void* userData) {
    if (!record_) return;
    record_->messageCallback = callback;
    record_->messageData = userData;
}

void VWebView::SetNavigationHandler(VWebNavigationCallback callback, void* userData) {
    if (!record_) return;
    record_->navigationCallback = callback;
    record_->navigationData = userData;
}

void VWebView::SetReadyHandler(VWebReadyCallback callback, void* userData) {
    if (!record_) return;
    record_->readyCallback = callback;
    record_->readyData = userData;
}

bool VWebView::PostToUiThread(VWebPostedFunction function, void* argument) {
    if (!record_) return false;
    VWebViewRecord* r = record_;
    VLockGuard guard(r->lock);
    if (r->closed || !r->context) return false;
    auto* item = static_cast<VWebPostedItem*>(VMalloc(sizeof(VWebPostedItem)));
    if (!item) return false;
    item->function = function;
    item->argument = argument;
    item->next = nullptr;
    if (!r->source) {
        GSource* source = g_idle_source_new();
        if (!source) {
            VFree(item);
            return false;
        }
        RetainRecord(r);
        g_source_set_callback(source, RunPostedWork, r, ReleaseRecord);
        g_source_attach(source, r->context);
        r->source = source;
    }
    if (r->postedTail) r->postedTail->next = item;
    else r->postedHead = item;
    r->postedTail = item;
    return true;
}

bool VWebView::CapturePreviewToFile(const char* path, VWebCaptureCallback done, void* userData) {
    if (!record_ || !record_->browser || !path || !*path) return false;
    return record_->backend->CapturePreview(path, done, userData);
}

VString VWebView::GetLastError() const { return record_ ? record_->lastError : VString(); }

bool VWebView::HasBrowser() const { return record_ && record_->browser; }

bool VWebView::IsClosed() const {
    if (!record_) return true;
    VLockGuard guard(record_->lock);
    return record_->closed;
}

int32_t VWebView::Generation() const {
    return record_ ? record_->generation.load(std::memory_order_relaxed) : 0;
}

// The headless engine is part of the program, so there is always a browser to start.
bool VWebView::IsRuntimeInstalled() { return true; }

void VWebView::DispatchWebMessage(const char* text) {
    if (!record_ || record_->closed || !record_->messageCallback) return;
    record_->messageCallback(text ? text : "", record_->messageData);
}

bool VWebView::DispatchNavigationStarting(const char* url) {
    if (!record_ || record_->closed || !record_->navigationCallback) return false;
    return record_->navigationCallback(url ? url : "", record_->navigationData);
}

void VWebView::DispatchReady(bool ok, int32_t generation) {
    if (!record_ || record_->closed || generation != Generation()) return;
    record_->creating = false;
    record_->browser = ok;
    if (!ok) record_->lastError = "web backend failed to start";
    if (record_->readyCallback) record_->readyCallback(ok, record_->readyData);
}

// ---- headless backend ----

VWebHeadlessBackend::~VWebHeadlessBackend() { ClearRecords(); }

bool VWebHeadlessBackend::Push(VString*& items, int32_t& count, int32_t& capacity, const char* text,
                               const char* prefix) {
    if (count == capacity) {
        const int32_t grown = capacity < 16 ? 16 : capacity * 2;
        auto* fresh = static_cast<VString*>(VMalloc(sizeof(VString) * uint64_t(grown)));
        if (!fresh) return false;
        for (int32_t i = 0; i < count; ++i) {
            ::new (&fresh[i]) VString(static_cast<VString&&>(items[i]));
            items[i].~VString();
        }
        VFree(items);
        items = fresh;
        capacity = grown;
    }
    ::new (&items[count]) VString(prefix ? prefix : "");
    items[count] += text;
    ++count;
    return true;
}

void VWebHeadlessBackend::FreeItems(VString*& items, int32_t& count, int32_t& capacity) {
    for (int32_t i = 0; i < count; ++i) items[i].~VString();
    VFree(items);
    items = nullptr;
    count = capacity = 0;
}

bool VWebHeadlessBackend::Start(VWebView* view, void*, const char*, const char* startupScript,
                                VString* error) {
    auto* post = static_cast<ReadyPost*>(VMalloc(sizeof(ReadyPost)));
    if (!post) {
        if (error) *error = "out of memory";
        return false;
    }
    post->view = view;
    post->generation = view->Generation();
    view_ = view;
    startupScript_ = startupScript;
    running_ = true;
    // A real browser comes up asynchronously; so does this one, at the next turn of the UI loop.
    if (!view->PostToUiThread(PostedReady, post)) {
        VFree(post);
        running_ = false;
        if (error) *error = "out of memory";
        return false;
    }
    return true;
}

void VWebHeadlessBackend::Navigate(const char* url) {
    if (!running_) return;
    if (view_->DispatchNavigationStarting(url)) return;
    (void)Push(navigations_, navigationCount_, navigationCapacity_, url, nullptr);
}

// A page loaded from a string has the application's own origin.
void VWebHeadlessBackend::NavigateToString(const char* html) {
    if (!running_) return;
    if (view_->DispatchNavigationStarting("velmor://app/")) return;
    (void)Push(navigations_, navigationCount_, navigationCapacity_, html, "html:");
}

void VWebHeadlessBackend::ExecuteScript(const char* script) {
    if (!running_) return;
    if (recordScripts_) (void)Push(scripts_, scriptCount_, scriptCapacity_, script, nullptr);
    if (observer_) observer_(script, observerData_);
}

void VWebHeadlessBackend::SetBounds(int32_t, int32_t, int32_t, int32_t) {}

bool VWebHeadlessBackend::SetAllowExternalDrop(bool) { return true; }

bool VWebHeadlessBackend::CapturePreview(const char*, VWebCaptureCallback, void*) { return false; }

void VWebHeadlessBackend::Close() { running_ = false; }

void VWebHeadlessBackend::SetScriptObserver(ScriptObserver observer, void* userData) {
    observer_ = observer;
    observerData_ = userData;
}

const VString& VWebHeadlessBackend::ScriptAt(int32_t index) const {
    static const VString empty;
    return index >= 0 && index < scriptCount_ ? scripts_[index] : empty;
}

const VString& VWebHeadlessBackend::NavigationAt(int32_t index) const {
    static const VString empty;
    return index >= 0 && index < navigationCount_ ? navigations_[index] : empty;
}

void VWebHeadlessBackend::ClearRecords() {
    FreeItems(scripts_, scriptCount_, scriptCapacity_);
    FreeItems(navigations_, navigationCount_, navigationCapacity_);
}
