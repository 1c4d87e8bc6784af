// The shell's own bridge methods ("win.*", for a page that draws its own title bar, and the
// update check) and the page side of the bridge.
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<VWebShellHost*> g_builtinHost{nullptr};  // the host of the latest registration

VWebShellHost* HostFor(void* userData) {
    return userData ? static_cast<VWebShellHost*>(userData) : g_builtinHost.load(std::memory_order_acquire);
}

struct EdgeName {
    const char* name;  // value of "edge"
    int32_t edge;      // argument of BeginMoveOrResize
};
constexpr EdgeName kEdges[] = {{"l", 1},  {"r", 2},  {"t", 3},  {"b", 4},
                               {"tl", 5}, {"tr", 6}, {"bl", 7}, {"br", 8}};

// Installed before any page script. window.velmor.invoke(name, args) posts
// {t:'req',id,m,a} through the WebKit message handler "velmor" and returns a promise that
// __velmorRecv settles; on(name, handler) subscribes to events and chains.
constexpr char kBootstrap[] =
    "(function(){if(window.velmor)return;var n=0,p={};"
    "function post(t){var w=window.webkit,h=w&&w.messageHandlers&&w.messageHandlers.velmor;"
    "if(h){h.postMessage(t);return true}return false}"
    "var v={__h:{},invoke:function(m,a){return new Promise(function(ok,no){var id=++n;"
    "p[id]={resolve:ok,reject:no};post(JSON.stringify({t:'req',id:id,m:m,a:a||{}}))})},"
    "on:function(e,f){(v.__h[e]=v.__h[e]||[]).push(f);return v}};window.velmor=v;"
    "window.__velmorRecv=function(x){if(!x)return;if(x.t==='res'||x.t==='err'){var c=p[x.id];"
    "if(!c)return;delete p[x.id];if(x.t==='res'){c.resolve(x.r)}else{var e=new Error(x.e||x.c);"
    "e.code=x.c;c.reject(e)}}else if(x.t==='evt'){var l=(v.__h[x.n]||[]).slice();"
    "for(var i=0;i<l.length;i++){try{l[i](x.d)}catch(_){}}}}})();";

}  // namespace

const char* VWebShellWin::BootstrapScript() { return kBootstrap; }

void VWebShellWin::RegisterBuiltinMethods(VWebShellHost* host, uint32_t flags) {
    if (!record_) return;
    g_builtinHost.store(host, std::memory_order_release);
    RegisterMethod("win.drag", OnWinDrag, host);
    RegisterMethod("win.min", OnWinMin, host);
    if (!(flags & kNoMaximize)) RegisterMethod("win.max", OnWinMax, host);
    RegisterMethod("win.close", OnWinClose, host);
    RegisterMethod("win.resize", OnWinResize, host);
    if (!(flags & kNoReadyCall)) RegisterMethod("win.ready", OnWinReady, host);
    RegisterMethod("win.chrome", OnWinChrome, host);
    RegisterMethod("app.checkUpdate", OnAppCheckUpdate, host);
}

int32_t VWebShellWin::ParseResizeEdge(const char* arguments) {
    if (!arguments) return -1;
    // A plain substring search, as the page writes it: {"edge":"br"}.
    const char* at = std::strstr(arguments, "\"edge\":\"");
    if (!at) return -1;
    at += 8;
    char name[4] = {};
    for (int i = 0; i < 3 && at[i] && at[i] != '"'; ++i) name[i] = at[i];
    for (const EdgeName& e : kEdges)
        if (std::strcmp(e.name, name) == 0) return e.edge;
    return -1;
}

void VWebShellWin::OnWinDrag(const char*, VWebReply reply, void* userData) {
    if (VWebShellHost* host = HostFor(userData)) host->BeginMoveOrResize(0);
    reply.SendResult("true");
}

void VWebShellWin::OnWinMin(const char*, VWebReply reply, void* userData) {
    if (VWebShellHost* host = HostFor(userData)) host->Minimize();
    reply.SendResult("true");
}

void VWebShellWin::OnWinMax(const char*, VWebReply reply, void* userData) {
    if (VWebShellHost* host = HostFor(userData)) host->ToggleMaximize();
    reply.SendResult("true");
}

// The page learns only that the request was made: the application may ask the page first.
void VWebShellWin::OnWinClose(const char*, VWebReply reply, void* userData) {
    if (VWebShellHost* host = HostFor(userData)) (void)host->RequestClose();
    reply.SendResult("true");
}

void VWebShellWin::OnWinResize(const char* arguments, VWebReply reply, void* userData) {
    const int32_t edge = ParseResizeEdge(arguments);
    if (edge < 0) {
        reply.SendError("EBADEDGE", "unknown edge");
        return;
    }
    if (VWebShellHost* host = HostFor(userData)) host->BeginMoveOrResize(edge);
    reply.SendResult("true");
}

void VWebShellWin::OnWinReady(const char*, VWebReply reply, void* userData) {
    if (VWebShellHost* host = HostFor(userData)) host->OnPageReady();
    reply.SendResult("true");
}

void VWebShellWin::OnWinChrome(const char*, VWebReply reply, void* userData) {
    VWebShellHost* host = HostFor(userData);
    reply.SendResult(host && host->UsesNativeChrome() ? "{\"native\":true}" : "{\"native\":false}");
}
