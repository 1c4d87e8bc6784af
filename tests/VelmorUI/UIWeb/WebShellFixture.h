// A web shell on the headless browser, attached on the test's thread (the UI thread), with the
// embedded page loaded; delivered messages are read back from the scripts the page ran.
#pragma once

#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"
#include "velmor/VelmorUI/UIWeb/VWebView.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webshelltest {

// Runs the UI thread's pending work (posted callbacks) until none is left.
inline void PumpUiThread() {
    GMainContext* context = g_main_context_ref_thread_default();
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
}

// The message inside window.__velmorRecv(JSON.parse("...")), with the string literal decoded; ""
// for any other script. The escaping itself is checked against a JavaScript engine elsewhere.
inline std::string MessageOfScript(const std::string& script) {
    static const std::string head = "window.__velmorRecv(JSON.parse(\"";
    static const std::string tail = "\"))";
    if (script.size() < head.size() + tail.size() || script.compare(0, head.size(), head) != 0 ||
        script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
        return "";
    std::string out;
    const size_t end = script.size() - tail.size();
    for (size_t i = head.size(); i < end; ++i) {
        if (script[i] != '\\') {
            out += script[i];
            continue;
        }
        const char e = script[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            out += char(std::stoi(script.substr(i + 1, 4), nullptr, 16));
            i += 4;
            break;
        default: out += e; break;
        }
    }
    return out;
}

class ShellFixture {
public:
    explicit ShellFixture(bool load = true) {
        EXPECT_TRUE(shell.IsValid());
        EXPECT_TRUE(shell.AttachToWindow(&window_));
        PumpUiThread();  // the browser comes up
        backend = static_cast<VWebHeadlessBackend*>(shell.WebView()->Backend());
        if (load) shell.NavigateToString("<html></html>");
        backend->ClearRecords();
    }
    // Messages delivered since the last call.
    std::vector<std::string> Delivered() {
        std::vector<std::string> out;
        for (int32_t i = 0; i < backend->ScriptCount(); ++i)
            out.push_back(
                MessageOfScript(std::string(backend->ScriptAt(i).Data(), backend->ScriptAt(i).Length())));
        backend->ClearRecords();
        return out;
    }
    std::vector<std::string> Send(const std::string& message) {
        shell.HandleWebMessage(message.c_str());
        return Delivered();
    }

    VWebShellWin shell;
    VWebHeadlessBackend* backend = nullptr;

private:
    int window_ = 0;  // stands in for the native window
};

}  // namespace webshelltest
