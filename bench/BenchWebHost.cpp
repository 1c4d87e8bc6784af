// The page's bridge against the engine's own loader: a native method answering N bytes
// (invoke -> resolve in the page) and fetch() of the same N bytes from the "velmor:" scheme
// handler, in the same WebKitGTK view. Each run times 15 round trips in the page
// (performance.now) and reports their median (p50) as the time; needs a display, so run it as
//   tests/support/xdisplay build/release/bench/velmor_bench --benchmark_filter=WebHost
// Without one the cases are skipped.
#include "velmor/VelmorUI/UIWeb/VUIWindow.h"
#include "velmor/VelmorUI/UIWeb/VWebKitBackend.h"
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Compares two ways of getting N bytes into a web page: a native method's reply and a fetch from a
// custom scheme. One window and web view, built on first use, serve all cases. RunInPage sends a
// script that does the timing inside the page and invokes bench.done with the median; meanwhile
// the native side turns the GLib main loop until that callback sets a flag. Callbacks and waiting
// code share their state through Env.
constexpr int kRounds = 15;

// Repeats a to z: plain ASCII needs no JSON escaping, and one byte becomes one character in the
// page, which the script's length check relies on.
void FillBytes(uint8_t* out, long n) {
    for (long i = 0; i < n; ++i) out[i] = uint8_t('a' + i % 26);
}

// Finds n by text search, so the arguments must hold "n": with the number right after the colon. A
// missing, zero or negative n, or one above 64 MiB, gets the EBADARG error.
void OnBytes(const char* arguments, VWebReply reply, void*) {
    const char* at = arguments ? std::strstr(arguments, "\"n\":") : nullptr;
    const long n = at ? std::strtol(at + 4, nullptr, 10) : 0;
    VString body;
    // Two more than n for the quotes that make the reply a JSON string: n = 10240 gives 10242
    // bytes.
    char* w = n > 0 && n <= (64 << 20) ? body.GetBufferSetLength(int32_t(n) + 2) : nullptr;
    if (!w) {
        reply.SendError("EBADARG", "size");
        return;
    }
    w[0] = '"';
    FillBytes(reinterpret_cast<uint8_t*>(w + 1), n);
    w[n + 1] = '"';
    body.ReleaseBuffer(int32_t(n) + 2);
    reply.SendResult(body.Data());
}

// The size is the number after /bytes/ in the address. The limits match those of OnBytes, so both
// routes accept the same sizes.
bool ServeBytes(const char* uri, VByteBuffer* body, VString* mime, void*) {
    const char* at = std::strstr(uri, "/bytes/");
    const long n = at ? std::strtol(at + 7, nullptr, 10) : 0;
    if (n <= 0 || n > (64 << 20) || !body->Allocate(uint32_t(n))) return false;
    FillBytes(body->MutableData(), n);
    *mime = "text/plain";
    return true;
}

struct Env {
    VUIWindow window;
    VWebShellWin shell;
    bool ready = false;
    bool done = false;
    double p50 = 0;  // milliseconds
    bool ok = false;

    static void OnReady(const char*, VWebReply reply, void* data) {
        static_cast<Env*>(data)->ready = true;
        reply.SendResult("true");
    }
    static void OnDone(const char* arguments, VWebReply reply, void* data) {
        auto* env = static_cast<Env*>(data);
        const char* at = arguments ? std::strstr(arguments, "\"p50\":") : nullptr;
        // A reply without p50 becomes -1, which RunInPage reports as a failure.
        env->p50 = at ? std::strtod(at + 6, nullptr) : -1;
        env->done = true;
        reply.SendResult("true");
    }
    static void OnShellReady(bool ok, void* data) {
        auto* env = static_cast<Env*>(data);
        if (ok)
            env->shell.NavigateToString("<!doctype html><meta charset=\"utf-8\"><body>bench<script>"
                                        "velmor.invoke('bench.ready')</script>");
    }

    // Each turn may block until an event arrives, so the loop needs no sleep. The callback that
    // sets the flag runs inside these turns, on this same thread.
    bool Pump(bool& flag) {
        for (int i = 0; i < 200000 && !flag; ++i) g_main_context_iteration(nullptr, TRUE);
        return flag;
    }

    Env() {
        // An early return leaves ok false, and RunInPage then skips the case.
        if (!gtk_init_check(nullptr, nullptr)) return;
        if (!window.Create("velmor bench", 800, 600, VUIWindow::kResizable | VUIWindow::kCustomFrame)) return;
        auto* backend = new VWebKitBackend;
        if (!backend) return;
        backend->SetSchemeHandler(ServeBytes, nullptr);
        shell.WebView()->SetBackend(backend);
        shell.RegisterMethod("bytes", OnBytes, nullptr);
        shell.RegisterMethod("bench.ready", OnReady, this);
        shell.RegisterMethod("bench.done", OnDone, this);
        // Methods and callback are registered before attaching, because the page that OnShellReady
        // loads invokes bench.ready at once.
        shell.SetReadyCallback(OnShellReady, this);
        if (!shell.AttachToWindow(window.GetHwnd())) return;
        window.Show();
        // Waits for the page's own call, which proves that scripts and the bridge work before
        // anything is timed.
        ok = Pump(ready);
    }
};

Env* Environment() {
    // Built once and never deleted, so the pointers handed to the callbacks stay valid until the
    // process ends. A failed set-up is kept too, and is not tried again.
    static Env* env = new Env;
    return env;
}

// Runs kRounds round trips of body (an async expression of n) after two warm-ups in the page.
void RunInPage(benchmark::State& state, const char* body) {
    Env* env = Environment();
    if (!env->ok) {
        state.SkipWithError("no display: run under tests/support/xdisplay");
        return;
    }
    const long n = long(state.range(0));
    // The first two of the 17 rounds are warm-ups and are not recorded. The other 15 times are
    // sorted, and t[15>>1] = t[7] is the median. A reply of the wrong length throws before
    // bench.done is invoked.
    std::string script =
        "(async function(){var n=" + std::to_string(n) + ",t=[];for(var i=0;i<" +
        std::to_string(kRounds + 2) + ";i++){var s=performance.now();var v=" + body +
        ";if(v.length!==n)throw 0;if(i>=2)t.push(performance.now()-s)}"
        "t.sort(function(a,b){return a-b});velmor.invoke('bench.done',{p50:t[t.length>>1]})})()";
    for (auto _ : state) {
        // Cleared before the script is sent; otherwise the flag left by the previous run would end
        // the wait at once.
        env->done = false;
        env->shell.ExecuteScript(script.c_str());
        if (!env->Pump(env->done) || env->p50 < 0) {
            state.SkipWithError("the page did not answer");
            return;
        }
        // The page reports milliseconds, while the library wants seconds.
        state.SetIterationTime(env->p50 / 1000.0);
    }
    state.counters["p50_ms"] = env->p50;
    // Counts one reply of n bytes, not all 17, because the reported time is that of a single
    // median round trip.
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

void BM_WebHost_Invoke(benchmark::State& state) { RunInPage(state, "await velmor.invoke('bytes',{n:n})"); }

void BM_WebHost_Fetch(benchmark::State& state) {
    RunInPage(state, "await (await fetch('velmor://app/bytes/'+n)).text()");
}

#define WEBHOST_SIZES Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Arg(4 << 20)->Arg(8 << 20)
// One iteration is enough, since it already holds all the rounds.
BENCHMARK(BM_WebHost_Invoke)->WEBHOST_SIZES->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebHost_Fetch)->WEBHOST_SIZES->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
