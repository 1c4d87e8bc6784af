// Bridge requests from the page over arbitrary bytes: dispatch through HandleWebMessage on the
// headless browser, the top-level readers, and the escaper. Every script the page receives must
// be one well-formed delivery, and escaping must round-trip.
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"
#include "velmor/VelmorUI/UIWeb/VWebView.h"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kHead[] = "window.__velmorRecv(JSON.parse(\"";
constexpr char kTail[] = "\"))";

// The string literal body decoded; aborts on a raw control byte or an unescaped quote.
std::string DecodeLiteral(const char* body, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = uint8_t(body[i]);
        if (c < 0x20 || c == '"') std::abort();
        if (c != '\\') {
            out += char(c);
            continue;
        }
        if (++i >= n) std::abort();
        switch (body[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
            if (i + 4 >= n || body[i + 1] != '0' || body[i + 2] != '0') std::abort();
            out += char(std::strtol(std::string(body + i + 3, 2).c_str(), nullptr, 16));
            i += 4;
            break;
        default: std::abort();
        }
    }
    return out;
}

void CheckScript(const char* script, void*) {
    const size_t n = std::strlen(script);
    const size_t head = sizeof(kHead) - 1, tail = sizeof(kTail) - 1;
    if (n < head + tail || std::memcmp(script, kHead, head) != 0 ||
        std::memcmp(script + n - tail, kTail, tail) != 0)
        std::abort();
    const std::string message = DecodeLiteral(script + head, n - head - tail);
    if (message.rfind("{\"t\":\"", 0) != 0 || message.back() != '}') std::abort();
}

VWebReply g_kept;
void Echo(const char* arguments, VWebReply reply, void*) {
    if (!arguments || arguments[0] != '{' || arguments[std::strlen(arguments) - 1] != '}') std::abort();
    reply.SendResult(arguments);
}
void Keep(const char*, VWebReply reply, void*) {
    g_kept.SendResult("1");
    g_kept = reply;
}
void Drop(const char*, VWebReply, void*) {}

VWebShellWin* Shell() {
    static int window = 0;
    static VWebShellWin* shell = [] {
        auto* s = new VWebShellWin;
        s->RegisterMethod("echo", Echo, nullptr);
        s->RegisterMethod("keep", Keep, nullptr);
        s->RegisterMethod("drop", Drop, nullptr);
        s->RegisterBuiltinMethods(nullptr, 0);
        if (!s->AttachToWindow(&window)) std::abort();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        auto* backend = static_cast<VWebHeadlessBackend*>(s->WebView()->Backend());
        backend->SetRecordScripts(false);
        backend->SetScriptObserver(CheckScript, nullptr);
        s->NavigateToString("<p>");
        return s;
    }();
    return shell;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    VWebShellWin* shell = Shell();
    shell->HandleWebMessage(text.c_str());

    for (const char* key : {"t", "m", "id", "k"}) {
        const VString value = VWebShellWin::GetTopLevelString(text.c_str(), key);
        if (std::strlen(value.Data()) != size_t(value.Length())) std::abort();
    }
    const VString arguments = VWebShellWin::CutArguments(text.c_str());
    if (arguments.Length() < 2 || arguments.Data()[0] != '{' ||
        arguments.Data()[arguments.Length() - 1] != '}')
        std::abort();
    const int32_t edge = VWebShellWin::ParseResizeEdge(text.c_str());
    if (edge != -1 && (edge < 1 || edge > 8)) std::abort();
    (void)VWebShellWin::IsTrustedUrl(text.c_str());

    // Escaping round-trips over every byte, NUL included.
    VString escaped;
    VWebShellWin::AppendJsonEscaped(escaped, text.data(), int32_t(size));
    if (DecodeLiteral(escaped.Data(), size_t(escaped.Length())) != text) std::abort();
    return 0;
}
