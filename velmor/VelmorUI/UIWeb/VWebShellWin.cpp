#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include "velmor/VelmorUI/UIWeb/VJsonStringBody.h"

#include "Base/Log/VBreadcrumb.h"
#include "Base/Log/VLog.h"
#include "Base/Platform/VSysThread.h"
#include "Base/Text/VUtf.h"
#include "Base/Thread/VMutex.h"
#include "Data/Serialize/VJson.h"

#include <atomic>
#include <cstring>
#include <thread>

// ---- records ----

struct VWebMethodSlot {
    VString name;                         // method name, compared by length and bytes
    VWebMethodHandler handler = nullptr;  // the native method
    void* userData = nullptr;             // handed to the handler
};

struct VWebScriptNode {
    VString script;                  // script to run in the page
    VWebScriptNode* next = nullptr;  // the next script, queued later

    VELMOR_HEAP_OPERATORS
};

// Shared by the shell and every posted flush; the shell address is cleared when the shell closes,
// so a flush that arrives late does nothing.
struct VWebPostRecord {
    std::atomic<int32_t> references{1};  // the shell's plus one per posted flush
    VMutex mutex;                        // held while a posted flush runs and while shell is cleared
    VWebShellWin* shell = nullptr;       // the shell to flush, null once closed

    VELMOR_HEAP_OPERATORS
};

struct VWebShellRecord {
    VWebView view;                                      // the browser host
    VWebMethodSlot methods[VWebShellWin::kMaxMethods];  // registered methods in registration order
    int32_t methodCount = 0;                            // slots in use
    VWebShellReadyCallback readyCallback = nullptr;     // told when the browser is up or failed
    void* readyData = nullptr;
    VWebShellNavigationFilter navigationFilter = nullptr;  // true cancels a navigation
    void* navigationData = nullptr;
    VString lastError;                      // text of the last failure
    std::atomic<uint32_t> uiThread{0};      // the creating, then the attaching thread
    std::atomic<bool> bridgeEnabled{true};  // requests are served only while true
    VMutex queueLock;                       // guards the four queue fields
    VWebScriptNode* queueHead = nullptr;    // oldest queued script
    VWebScriptNode* queueTail = nullptr;    // newest queued script
    int32_t queuedCount = 0;                // 0 to kMaxQueuedScripts
    bool flushPending = false;              // a posted flush has not run yet
    VWebPostRecord* post = nullptr;         // null when its allocation failed

    VELMOR_HEAP_OPERATORS
};

struct VWebReplyToken {
    VWebShellWin* owner;         // the shell that delivers the answer; null once detached
    int32_t deliveriesInFlight;  // answers being delivered right now
    uint32_t deliveringThread;   // thread of the delivery in flight, 0 when none
    bool detached;               // the owner shell is going away
    VWebReplyToken* previous;    // token list links
    VWebReplyToken* next;
    std::atomic<int32_t> references;  // handles that share the token
    int64_t requestId;                // "id" of the request
    std::atomic<int32_t> replied;     // 0 until the first answer
};

namespace {

// ---- the process-wide token list and its spin lock ----
// The lock guards the list and every token's owner, in-flight count, delivering thread and
// detached flag. It is never held while script runs or memory is allocated.

std::atomic<int32_t> g_tokenLock{0};
VWebReplyToken* g_tokenHead = nullptr;
std::atomic<int64_t> g_detachWaits{0};
void (*g_deliveryHook)(void*) = nullptr;
void* g_deliveryHookData = nullptr;

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void TokenLock() {
    while (g_tokenLock.exchange(1, std::memory_order_acquire) == 1) CpuPause();
}

void TokenUnlock() { g_tokenLock.exchange(0, std::memory_order_release); }

void ReleasePostRecord(VWebPostRecord* post) {
    if (post && post->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete post;
}

// ---- messages ----

VString BuildResultMessage(int64_t id, const char* json) {
    const int32_t length = json ? int32_t(VCStrLen(json)) : 0;
    VString message = VString::Format("{\"t\":\"res\",\"id\":%lld,\"r\":", static_cast<long long>(id));
    message.Reserve(message.Length() + (length > 0 ? length : 4) + 1);
    if (length > 0) message.AppendBytes(json, length);
    else message.AppendBytes("null", 4);
    message.AppendChar('}');
    return message;
}

VString BuildErrorMessage(int64_t id, const char* code, const char* text) {
    VString message = VString::Format("{\"t\":\"err\",\"id\":%lld,\"c\":\"", static_cast<long long>(id));
    VWebShellWin::AppendJsonEscaped(message, code ? code : "EFAIL");
    message.AppendBytes("\",\"e\":\"", 7);
    VWebShellWin::AppendJsonEscaped(message, text ? text : "");
    message.AppendBytes("\"}", 2);
    return message;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string whose opening quote is at text[i]: the index after its closing quote, or the
// end of the text (*closed false then).
int32_t SkipString(const char* text, int32_t i, bool* closed = nullptr) {
    ++i;
    while (text[i]) {
        if (text[i] == '\\') {
            if (text[i + 1] == '\0') break;
            i += 2;
            continue;
        }
        if (text[i] == '"') {
            if (closed) *closed = true;
            return i + 1;
        }
        ++i;
    }
    if (closed) *closed = false;
    while (text[i]) ++i;
    return i;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != *prefix) return false;
    }
    return true;
}

void AppendSurrogateForm(VString& out, uint32_t unit) {
    // A lone surrogate keeps its three-byte form (as CESU-8 would write it), so the text is not
    // silently shortened; well-formed UTF-8 has no such sequence.
    const char bytes[3] = {char(0xE0 | (unit >> 12)), char(0x80 | ((unit >> 6) & 0x3F)),
                           char(0x80 | (unit & 0x3F))};
    out.AppendBytes(bytes, 3);
}

// The "--shot" request in flight: one per process.
VString g_shotPath;
volatile bool* g_shotDone = nullptr;

}  // namespace

// ---- VWebReply ----

VWebReply::VWebReply(const VWebReply& other) : token_(other.token_) {
    if (token_) token_->references.fetch_add(1, std::memory_order_relaxed);
}

VWebReply::~VWebReply() { Release(); }

void VWebReply::Assign(const VWebReply& other) {
    if (other.token_ == token_) return;
    if (other.token_) other.token_->references.fetch_add(1, std::memory_order_relaxed);
    VWebReplyToken* old = token_;
    token_ = other.token_;
    VWebReply dropped;
    dropped.token_ = old;
}

void VWebReply::Release() {
    VWebReplyToken* token = token_;
    token_ = nullptr;
    if (!token || token->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (ClaimAnswer(token))
        Deliver(token, BuildErrorMessage(token->requestId, "EDROPPED", "handler dropped the reply"));
    TokenLock();
    if (token->previous) token->previous->next = token->next;
    else g_tokenHead = token->next;
    if (token->next) token->next->previous = token->previous;
    TokenUnlock();
    token->~VWebReplyToken();
    VFree(token);
}

bool VWebReply::ClaimAnswer(VWebReplyToken* token) {
    int32_t expected = 0;
    return token->replied.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void VWebReply::SendResult(const char* json) {
    if (token_ && ClaimAnswer(token_)) Deliver(token_, BuildResultMessage(token_->requestId, json));
}

void VWebReply::SendError(const char* code, const char* message) {
    if (token_ && ClaimAnswer(token_)) Deliver(token_, BuildErrorMessage(token_->requestId, code, message));
}

int64_t VWebReply::RequestId() const { return token_ ? token_->requestId : 0; }

bool VWebReply::IsReplied() const { return token_ && token_->replied.load(std::memory_order_acquire) != 0; }

void VWebReply::Deliver(VWebReplyToken* token, const VString& message) {
    TokenLock();
    if (token->detached) {
        TokenUnlock();
        return;
    }
    VWebShellWin* owner = token->owner;
    if (owner) {
        ++token->deliveriesInFlight;
        token->deliveringThread = VSysThreadCurrentId();
    }
    TokenUnlock();
    if (!owner) return;
    if (g_deliveryHook) g_deliveryHook(g_deliveryHookData);
    owner->ExecuteScript(VWebShellWin::BuildDeliveryScript(message).Data());
    TokenLock();
    if (--token->deliveriesInFlight == 0) {
        token->deliveringThread = 0;
        if (token->detached) token->owner = nullptr;
    }
    TokenUnlock();
}

// ---- VWebShellWin: life ----

VWebShellWin::VWebShellWin() : record_(new VWebShellRecord) {
    if (!record_) return;
    record_->uiThread.store(VSysThreadCurrentId(), std::memory_order_relaxed);
    record_->post = new VWebPostRecord;
    if (record_->post) record_->post->shell = this;
    record_->view.SetMessageHandler(OnWebMessage, this);
    record_->view.SetReadyHandler(OnBackendReady, this);
    record_->view.SetNavigationHandler(OnNavigationStarting, this);
}

VWebShellWin::~VWebShellWin() {
    if (!record_) return;
    DetachReplies();
    ClearPostRecordShell();
    ClearScriptQueue();
    record_->view.Close();
    ClearScriptQueue();
    ClearPostRecordShell();
    ReleasePostRecord(record_->post);
    record_->post = nullptr;
    delete record_;
    record_ = nullptr;
}

void VWebShellWin::ClearPostRecordShell() {
    VWebPostRecord* post = record_->post;
    if (!post) return;
    VLockGuard guard(post->mutex);
    post->shell = nullptr;
}

void VWebShellWin::Close() {
    if (!record_) return;
    DetachReplies();
    ClearPostRecordShell();
    ClearScriptQueue();
    record_->view.Close();
}

bool VWebShellWin::IsUiThread() const {
    return record_->uiThread.load(std::memory_order_relaxed) == VSysThreadCurrentId();
}

// ---- methods ----

void VWebShellWin::RegisterMethod(const char* name, VWebMethodHandler handler, void* userData) {
    if (!record_ || !name || !handler) return;
    const int32_t length = int32_t(VCStrLen(name));
    for (int32_t i = 0; i < record_->methodCount; ++i) {
        VWebMethodSlot& slot = record_->methods[i];
        if (slot.name.Length() == length && std::memcmp(slot.name.Data(), name, size_t(length)) == 0) {
            slot.handler = handler;
            slot.userData = userData;
            return;
        }
    }
    if (record_->methodCount >= kMaxMethods) return;
    VWebMethodSlot& slot = record_->methods[record_->methodCount];
    slot.name = VString(name, length);
    if (slot.name.Length() != length) return;
    slot.handler = handler;
    slot.userData = userData;
    ++record_->methodCount;
}

int32_t VWebShellWin::MethodCount() const { return record_ ? record_->methodCount : 0; }

// ---- browser ----

bool VWebShellWin::AttachToWindow(void* hostWindow) {
    if (!record_) return false;
    record_->uiThread.store(VSysThreadCurrentId(), std::memory_order_relaxed);
    if (record_->post) {
        VLockGuard guard(record_->post->mutex);
        record_->post->shell = this;
    }
    if (!hostWindow) {
        record_->lastError = "null host window";
        return false;
    }
    if (!record_->view.Create(hostWindow, nullptr, BootstrapScript())) {
        record_->lastError = record_->view.GetLastError();
        return false;
    }
    return true;
}

void VWebShellWin::NavigateToString(const char* html) {
    if (!record_) return;
    record_->bridgeEnabled.store(true, std::memory_order_relaxed);
    record_->view.NavigateToString(html);
}

void VWebShellWin::Navigate(const char* url) {
    if (!record_) return;
    record_->bridgeEnabled.store(IsTrustedUrl(url), std::memory_order_relaxed);
    record_->view.Navigate(url);
}

void VWebShellWin::SetBounds(int32_t x, int32_t y, int32_t width, int32_t height) {
    if (!record_) return;
    if (IsUiThread()) FlushScriptQueue();
    record_->view.SetBounds(x, y, width, height);
}

bool VWebShellWin::SetAllowExternalDrop(bool allow) {
    return record_ && record_->view.SetAllowExternalDrop(allow);
}

void VWebShellWin::SetDevToolsEnabled(bool enabled) {
    if (record_) record_->view.SetDevToolsEnabled(enabled);
}

void VWebShellWin::SetReadyCallback(VWebShellReadyCallback callback, void* userData) {
    if (!record_) return;
    record_->readyCallback = callback;
    record_->readyData = userData;
}

void VWebShellWin::SetNavigationFilter(VWebShellNavigationFilter filter, void* userData) {
    if (!record_) return;
    record_->navigationFilter = filter;
    record_->navigationData = userData;
}

VString VWebShellWin::GetLastError() const { return record_ ? record_->lastError : VString(); }

bool VWebShellWin::IsRuntimeAvailable() { return VWebView::IsRuntimeInstalled(); }

VWebView* VWebShellWin::WebView() const { return record_ ? &record_->view : nullptr; }

bool VWebShellWin::IsBridgeEnabled() const {
    return record_ && record_->bridgeEnabled.load(std::memory_order_relaxed);
}

void VWebShellWin::OnWebMessage(const char* text, void* userData) {
    if (userData) static_cast<VWebShellWin*>(userData)->HandleWebMessage(text);
}

void VWebShellWin::OnBackendReady(bool ok, void* userData) {
    auto* shell = static_cast<VWebShellWin*>(userData);
    if (!shell || !shell->record_) return;
    if (!ok) shell->record_->lastError = "web backend failed to start";
    if (shell->record_->readyCallback) shell->record_->readyCallback(ok, shell->record_->readyData);
}

bool VWebShellWin::OnNavigationStarting(const char* url, void* userData) {
    auto* shell = static_cast<VWebShellWin*>(userData);
    if (!shell || !shell->record_) return false;
    VWebShellRecord* r = shell->record_;
    if (r->navigationFilter && r->navigationFilter(url, r->navigationData)) return true;
    r->bridgeEnabled.store(IsTrustedUrl(url), std::memory_order_relaxed);
    return false;
}

// ---- script queue ----

void VWebShellWin::ExecuteScript(const char* script) {
    if (!record_ || !script || !*script) return;
    VWebShellRecord* r = record_;
    if (IsUiThread()) {
        FlushScriptQueue();
        r->view.ExecuteScript(script);
        return;
    }
    auto* node = new VWebScriptNode;
    if (!node) return;
    node->script = script;
    if (node->script.IsEmpty()) {
        delete node;
        return;
    }
    r->queueLock.Lock();
    if (r->queuedCount >= kMaxQueuedScripts) {
        r->queueLock.Unlock();
        delete node;
        return;
    }
    if (r->queueTail) r->queueTail->next = node;
    else r->queueHead = node;
    r->queueTail = node;
    ++r->queuedCount;
    if (r->flushPending || !r->post) {
        r->queueLock.Unlock();
        return;
    }
    r->flushPending = true;
    VWebPostRecord* post = r->post;
    post->references.fetch_add(1, std::memory_order_relaxed);
    r->queueLock.Unlock();
    if (!r->view.PostToUiThread(OnFlushPosted, post)) {
        // The script stays queued for the next flush on the UI thread.
        r->queueLock.Lock();
        r->flushPending = false;
        r->queueLock.Unlock();
        ReleasePostRecord(post);
    }
}

void VWebShellWin::OnFlushPosted(void* argument) {
    auto* post = static_cast<VWebPostRecord*>(argument);
    if (!post) return;
    post->mutex.Lock();
    if (post->shell) post->shell->FlushScriptQueue();
    post->mutex.Unlock();
    ReleasePostRecord(post);
}

namespace {

// Takes the whole queue under its lock and resets it (the pending mark included).
VWebScriptNode* TakeScriptQueue(VWebShellRecord* r) {
    VLockGuard guard(r->queueLock);
    VWebScriptNode* list = r->queueHead;
    r->queueHead = r->queueTail = nullptr;
    r->queuedCount = 0;
    r->flushPending = false;
    return list;
}

}  // namespace

void VWebShellWin::FlushScriptQueue() {
    if (!record_) return;
    // Scripts queued while these run are picked up by the next round.
    while (VWebScriptNode* list = TakeScriptQueue(record_)) {
        while (list) {
            VWebScriptNode* next = list->next;
            record_->view.ExecuteScript(list->script.Data());
            delete list;
            list = next;
        }
    }
}

void VWebShellWin::ClearScriptQueue() {
    if (!record_) return;
    VWebScriptNode* list = TakeScriptQueue(record_);
    while (list) {
        VWebScriptNode* next = list->next;
        delete list;
        list = next;
    }
}

int32_t VWebShellWin::QueuedScriptCount() const {
    if (!record_) return 0;
    VLockGuard guard(record_->queueLock);
    return record_->queuedCount;
}

void VWebShellWin::EmitEvent(const char* name, const char* data) {
    if (!record_) return;
    VString message("{\"t\":\"evt\",\"n\":\"");
    AppendJsonEscaped(message, name ? name : "");
    message.AppendBytes("\",\"d\":", 6);
    if (data && *data) message.AppendCStr(data);
    else message.AppendBytes("null", 4);
    message.AppendChar('}');
    ExecuteScript(BuildDeliveryScript(message).Data());
}

// ---- replies ----

void VWebShellWin::DetachReplies() {
    if (!record_) return;
    const uint32_t self = VSysThreadCurrentId();
    for (int64_t spins = 0;; ++spins) {
        bool waitForOther = false;
        TokenLock();
        for (VWebReplyToken* t = g_tokenHead; t; t = t->next) {
            if (t->owner != this) continue;
            t->detached = true;
            if (t->deliveriesInFlight == 0) t->owner = nullptr;
            else if (t->deliveringThread != self) waitForOther = true;
        }
        if (!waitForOther) {
            // A delivery in flight on this very thread keeps running with the owner it read;
            // every token is cut loose now.
            for (VWebReplyToken* t = g_tokenHead; t; t = t->next)
                if (t->owner == this) t->owner = nullptr;
            TokenUnlock();
            return;
        }
        TokenUnlock();
        g_detachWaits.fetch_add(1, std::memory_order_relaxed);
        CpuPause();
        if ((spins & 63) == 63) std::this_thread::yield();
    }
}

int64_t VWebShellWin::DetachWaitCountForTesting() { return g_detachWaits.load(std::memory_order_relaxed); }

void VWebShellWin::SetDeliveryHookForTesting(void (*hook)(void*), void* userData) {
    g_deliveryHook = hook;
    g_deliveryHookData = userData;
}

// ---- dispatch ----

void VWebShellWin::HandleWebMessage(const char* text) {
    if (!record_ || !text || !record_->bridgeEnabled.load(std::memory_order_relaxed)) return;
    if (AnswerBadRequest(text)) return;
    if (GetTopLevelString(text, "t") != "req") return;
    int64_t id = 0;
    if (!ReadRequestId(text, &id)) return;
    const VString method = GetTopLevelString(text, "m");
    VString arguments = CutArguments(text);

    VWebReply reply;
    auto* token = static_cast<VWebReplyToken*>(VMalloc(sizeof(VWebReplyToken)));
    if (token) {
        ::new (token) VWebReplyToken{this, 0, 0, false, nullptr, nullptr, {1}, id, {0}};
        TokenLock();
        token->next = g_tokenHead;
        if (g_tokenHead) g_tokenHead->previous = token;
        g_tokenHead = token;
        TokenUnlock();
        reply.token_ = token;
    }

    VWebMethodHandler handler = nullptr;
    void* userData = nullptr;
    for (int32_t i = 0; i < record_->methodCount; ++i) {
        const VWebMethodSlot& slot = record_->methods[i];
        if (slot.name.Length() == method.Length() &&
            std::memcmp(slot.name.Data(), method.Data(), size_t(method.Length())) == 0) {
            handler = slot.handler;
            userData = slot.userData;
            break;
        }
    }
    if (handler) {
        VRecordBreadcrumb("bridge", method.Data(), nullptr);
        handler(arguments.Data(), reply, userData);
        arguments.SecureClear();  // arguments can carry passwords
    } else {
        arguments.SecureClear();
        if (token && VWebReply::ClaimAnswer(token))
            VWebReply::Deliver(token, BuildErrorMessage(id, "ENOMETHOD", "no such method"));
    }
    // reply's destructor releases the dispatcher's reference: "EDROPPED" when nobody answered.
}

bool VWebShellWin::AnswerBadRequest(const char* text) {
    bool stringId = false;
    {
        VJsonDocument document;
        const int error = document.Parse(text);
        const VJsonValue* id = VJsonValue::Find(document.Root(), "id");
        const VJsonValue* type = VJsonValue::Find(document.Root(), "t");
        stringId = error == 0 && VJsonValue::Type(id) == VJsonValue::kString &&
                   VJsonValue::Type(type) == VJsonValue::kString &&
                   std::strcmp(VJsonValue::String(type), "req") == 0;
        // The tree holds the arguments' strings, passwords among them.
        VJsonValue::WipeStrings(document.MutableRoot());
        // Without memory to check it the request is served as it reads.
        if (!stringId && (error == 0 || error == VJsonValue::kErrorOutOfMemory)) return false;
    }
    VString message("{\"t\":\"err\",\"id\":");
    int64_t number = 0;
    if (stringId) {
        message.AppendChar('"');
        const VString id = GetTopLevelString(text, "id");
        AppendJsonEscaped(message, id.Data(), id.Length());
        message.AppendChar('"');
    } else if (ReadRequestId(text, &number)) {
        message.Append(VString::Format("%lld", static_cast<long long>(number)));
    } else {
        return true;  // no id to answer: nothing can wait for it
    }
    message.AppendCStr(",\"c\":\"EBADREQ\",\"e\":\"bad request\"}");
    ExecuteScript(BuildDeliveryScript(message).Data());
    return true;
}

bool VWebShellWin::FindTopLevelKey(const char* text, const char* key, int32_t* offset) {
    if (!text || !key) return false;
    const int32_t keyLength = int32_t(VCStrLen(key));
    int32_t depth = 0;
    bool expectKey = false;
    int32_t i = 0;
    while (text[i]) {
        const char c = text[i];
        if (c == '"') {
            const int32_t start = i + 1;
            bool closed = false;
            const int32_t after = SkipString(text, i, &closed);
            // The raw bytes between the quotes; an unterminated string never matches.
            if (depth == 1 && expectKey && closed && after - 1 - start == keyLength &&
                std::memcmp(text + start, key, size_t(keyLength)) == 0) {
                int32_t j = after;
                while (IsBlank(text[j])) ++j;
                if (text[j] == ':') {
                    if (offset) *offset = j + 1;
                    return true;
                }
            }
            i = after;
            continue;
        }
        if (c == '{' || c == '[') {
            if (depth == 0 && c == '{') expectKey = true;
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 1) expectKey = false;
            --depth;
        } else if (depth == 1 && c == ':') {
            expectKey = false;
        } else if (depth == 1 && c == ',') {
            expectKey = true;
        }
        ++i;
    }
    return false;
}

int32_t VWebShellWin::ParseHex4(const char* digits) {
    if (!digits) return -1;
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = digits[i];
        int32_t v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return -1;
        value = value * 16 + v;
    }
    return value;
}

VString VWebShellWin::GetTopLevelString(const char* text, const char* key) {
    VString out;
    int32_t i = 0;
    if (!FindTopLevelKey(text, key, &i)) return out;
    while (IsBlank(text[i])) ++i;
    if (text[i] != '"') return out;
    ++i;
    for (;;) {
        // Copy the run of plain bytes in one append.
        int32_t start = i;
        while (text[i] && text[i] != '"' && text[i] != '\\') ++i;
        if (i > start) out.AppendBytes(text + start, i - start);
        if (text[i] == '\0' || text[i] == '"') return out;
        // A backslash.
        const char e = text[i + 1];
        if (e == '\0') {
            out.AppendChar('\\');
            return out;
        }
        i += 2;
        if (e != 'u') {
            // \b \f \n \r \t give their controls; \" \\ \/ and any other byte give that byte.
            static const char kLetters[] = "bfnrt";
            static const char kControls[] = "\b\f\n\r\t";
            const char* at = std::strchr(kLetters, e);
            out.AppendChar(at ? kControls[at - kLetters] : e);
            continue;
        }
        const int32_t unit = ParseHex4(text + i);
        if (unit < 0) {
            // Not four hex digits: the letter u, then the digits as plain text.
            out.AppendChar('u');
            continue;
        }
        i += 4;
        uint32_t codePoint = uint32_t(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && text[i] == '\\' && text[i + 1] == 'u') {
            const int32_t low = ParseHex4(text + i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                codePoint = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
                i += 6;
            }
        }
        if (codePoint == 0) continue;  // U+0000 would cut the C text short
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
            AppendSurrogateForm(out, codePoint);
        } else {
            char bytes[4];
            out.AppendBytes(bytes, VUtf8EncodeChar(codePoint, bytes));
        }
    }
}

bool VWebShellWin::ReadRequestId(const char* text, int64_t* id) {
    int32_t i = 0;
    if (!FindTopLevelKey(text, "id", &i)) return false;
    while (IsBlank(text[i])) ++i;
    const bool negative = text[i] == '-';
    if (negative) ++i;
    if (text[i] < '0' || text[i] > '9') return false;
    // At most 19 digits and at most 2^63 - 1: anything longer or larger is not a usable id
    // rather than a silently wrapped one.
    uint64_t value = 0;
    int32_t digits = 0;
    for (; text[i] >= '0' && text[i] <= '9'; ++i) {
        if (++digits > 19) return false;
        value = value * 10 + uint64_t(text[i] - '0');
    }
    if (value > uint64_t(INT64_MAX)) return false;
    if (negative && value != 0) return false;
    if (id) *id = int64_t(value);
    return true;
}

VString VWebShellWin::CutArguments(const char* text) {
    int32_t i = 0;
    if (FindTopLevelKey(text, "a", &i)) {
        while (IsBlank(text[i])) ++i;
        if (text[i] == '{') {
            const int32_t start = i;
            int32_t depth = 0;
            while (text[i]) {
                const char c = text[i];
                if (c == '"') {
                    i = SkipString(text, i);
                    continue;
                }
                if (c == '{') {
                    ++depth;
                } else if (c == '}' && --depth == 0) {
                    return VString(text + start, i + 1 - start);
                }
                ++i;
            }
        }
    }
    return VString("{}");
}

// ---- escaping ----

void VWebShellWin::AppendJsonEscaped(VString& out, const char* text) {
    if (text) AppendJsonEscaped(out, text, int32_t(VCStrLen(text)));
}

void VWebShellWin::AppendJsonEscaped(VString& out, const char* text, int32_t length) {
    VAppendJsonStringBody(out, text, length, VHexCase::kUpper);
}

VString VWebShellWin::BuildDeliveryScript(const VString& message) {
    static constexpr char kHead[] = "window.__velmorRecv(JSON.parse(\"";
    static constexpr char kTail[] = "\"))";
    VString script;
    script.Reserve(int32_t(sizeof(kHead)) + message.Length() + int32_t(sizeof(kTail)) + 64);
    script.AppendBytes(kHead, int32_t(sizeof(kHead) - 1));
    AppendJsonEscaped(script, message.Data(), message.Length());
    script.AppendBytes(kTail, int32_t(sizeof(kTail) - 1));
    return script;
}

// ---- trusted pages ----

// Only the application's own page may use the bridge: the embedded page is loaded with the origin
// "velmor://app", and "about:blank" is the empty document a fresh browser starts with. Local
// files and local web servers are not trusted: any local program or downloaded file could
// otherwise drive every native method.
bool VWebShellWin::IsTrustedUrl(const char* url) {
    if (!url || !*url) return false;
    if (StartsWithNoCase(url, "velmor://app")) {
        const char next = url[12];
        return next == '\0' || next == '/' || next == '?' || next == '#';
    }
    if (StartsWithNoCase(url, "about:blank")) {
        const char next = url[11];
        return next == '\0' || next == '#';
    }
    return false;
}

// ---- screenshot ----

bool VWebShellWin::CapturePreview(const char* path, VWebCaptureCallback done, void* userData) {
    return record_ && record_->view.CapturePreviewToFile(path, done, userData);
}

void VWebShellWin::CaptureScreenshot(const char* path, volatile bool* doneFlag) {
    g_shotPath = path ? path : "";
    g_shotDone = doneFlag;
    if (!record_ || g_shotPath.IsEmpty() || !CapturePreview(g_shotPath.Data(), OnScreenshotDone, nullptr)) {
        VLogWrite(kVLogDebug, "VPrintf", __FILE__, __LINE__, "shot: capture not started (%s)\n",
                  g_shotPath.Data());
        if (g_shotDone) *g_shotDone = true;
    }
}

void VWebShellWin::OnScreenshotDone(bool ok, void*) {
    VLogWrite(kVLogDebug, "VPrintf", __FILE__, __LINE__, "shot: %s (%s)\n", g_shotPath.Data(),
              ok ? "ok" : "failed");
    if (g_shotDone) *g_shotDone = true;
}
