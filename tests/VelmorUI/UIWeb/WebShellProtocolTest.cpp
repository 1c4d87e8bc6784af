// The bridge protocol through HandleWebMessage on the headless browser: requests, answers,
// dropped replies, the window methods, the top-level readers and the trusted-page test.
#include "WebShellFixture.h"

#include "Base/Log/VBreadcrumb.h"
#include "Base/Path/VPath.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

using webshelltest::PumpUiThread;
using webshelltest::ShellFixture;

namespace {

// Sends the argument text back unchanged, so the "r" of an answer shows exactly what the
// dispatcher handed over. That is how the tests see `{}` where a request had no arguments or had
// some that were not an object.
void Echo(const char* arguments, VWebReply reply, void*) { reply.SendResult(arguments); }
// The reply goes out of scope unanswered. With no other copy of it alive, that alone must produce
// the EDROPPED answer.
void Drop(const char*, VWebReply, void*) {}
// Three answers to one request. The first one wins, so the page sees `1` and neither the second
// result nor the late error.
void Twice(const char*, VWebReply reply, void*) {
    reply.SendResult("1");
    reply.SendResult("2");
    reply.SendError("EX", "late");
}
// Null code and null message must still give a well-formed error; the test expects the code EFAIL
// and an empty message.
void ErrorDefaults(const char*, VWebReply reply, void*) { reply.SendError(nullptr, nullptr); }
// A null result text must reach the page as the JSON word null, not as a missing "r".
void NullResult(const char*, VWebReply reply, void*) { reply.SendResult(nullptr); }

// Holds a reply beyond its handler's return. It is global, so a test that fills it has to release
// it again before it ends, or the request stays open into the next test.
VWebReply g_kept;
// The assignment keeps a share of the token, so the request is not counted as dropped when the
// parameter is destroyed.
void Keep(const char*, VWebReply reply, void*) { g_kept = reply; }

TEST(WebShellProtocol, AnswersAndIgnoresRequests) {
    ShellFixture f;
    f.shell.RegisterMethod("echo", Echo, nullptr);
    // Missing, array and string arguments all reach the handler as `{}`. An id may go up to
    // 9223372036854775807 (2^63 - 1); one more gets no answer. 18446744073709551621 is 2^64 + 5
    // and would wrap to 5 in 64 bits, so it must stay silent rather than settle somebody else's
    // request 5. A fraction is cut off: 12.5 is answered as 12.
    struct Case {
        const char* request;
        const char* answer;  // "" for no answer at all
    } cases[] = {
        {R"({"t":"req","id":7,"m":"nope","a":{}})",
         R"({"t":"err","id":7,"c":"ENOMETHOD","e":"no such method"})"},
        {R"({"t":"req","id":1,"m":"echo"})", R"({"t":"res","id":1,"r":{}})"},
        {R"({"t":"req","id":2,"m":"echo","a":[1,{"x":2}]})", R"({"t":"res","id":2,"r":{}})"},
        {R"({"t":"req","id":3,"m":"echo","a":"{\"x\":1}"})", R"({"t":"res","id":3,"r":{}})"},
        {R"({"t":"req","id":4,"m":"echo","a":{"s":"}{"}})", R"({"t":"res","id":4,"r":{"s":"}{"}})"},
        {R"({"t":"req","id":5,"m":"echo","a" : {"a":{"b":[{"c":"\"}"}]}},"z":1})",
         R"({"t":"res","id":5,"r":{"a":{"b":[{"c":"\"}"}]}}})"},
        // Not JSON (cut off, a lone surrogate) or a string id: refused, and answered when an
        // id can be read, so that the page's promise settles.
        {R"({"t":"req","id":6,"m":"echo","a":{"x":1)",
         R"({"t":"err","id":6,"c":"EBADREQ","e":"bad request"})"},
        {R"({"t":"req","id":14,"m":"ec)", R"({"t":"err","id":14,"c":"EBADREQ","e":"bad request"})"},
        {R"({"t":"req","id":15,"m":"echo","a":{"s":"\ud800","n":1}})",
         R"({"t":"err","id":15,"c":"EBADREQ","e":"bad request"})"},
        {R"({"t":"req","id":"1","m":"echo"})", R"({"t":"err","id":"1","c":"EBADREQ","e":"bad request"})"},
        {R"({"t":"req","id":"a\"b","m":"echo"})",
         R"({"t":"err","id":"a\"b","c":"EBADREQ","e":"bad request"})"},
        {R"({"t":"re)", ""},
        {R"({"id":8,"a":{},"m":"echo","t":"req"})", R"({"t":"res","id":8,"r":{}})"},
        {R"({"t":"req","id":-0,"m":"echo","a":{}})", R"({"t":"res","id":0,"r":{}})"},
        {R"({"t":"req","id": 9223372036854775807,"m":"echo"})",
         R"({"t":"res","id":9223372036854775807,"r":{}})"},
        {R"({"t":"req","id":12.5,"m":"echo"})", R"({"t":"res","id":12,"r":{}})"},
        {R"({"t":"re\u0071","id":13,"m":"echo"})", R"({"t":"res","id":13,"r":{}})"},
        // Not requests, or no usable id: never answered.
        {R"({"x":{"t":"req","id":1,"m":"echo"}})", ""},
        {R"({"t":"res","id":1,"m":"echo"})", ""},
        {R"({"t":"req","m":"echo"})", ""},
        {R"({"t":"req","id":-5,"m":"echo"})", ""},
        {R"({"t":"req","id":1234567890123456789012345,"m":"echo"})", ""},
        {R"({"t":"req","id":9223372036854775808,"m":"echo"})", ""},
        {R"({"t":"req","id":00000000000000000001,"m":"echo"})", ""},
        {R"({"t":"req","id":18446744073709551621,"m":"echo"})", ""},
        {R"({"a":{"t":"req"},"id":1,"m":"echo"})", ""},
        {R"(["t","req"])", ""},
        {"", ""},
    };
    // All cases run through one shell, so a malformed request must also leave the bridge working
    // for the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::vector<std::string> got = f.Send(c.request);
        // An empty expectation means that no script was delivered at all, which differs from
        // delivering an empty one.
        if (*c.answer == 0) {
            EXPECT_TRUE(got.empty());
        } else {
            // Stops the test here on a wrong count, because the next line would index an empty
            // vector.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.answer);
        }
    }
}

TEST(WebShellProtocol, MethodNamesDecodeEscapes) {
    ShellFixture f;
    f.shell.RegisterMethod("A", Echo, nullptr);
    f.shell.RegisterMethod("\xC3\xA9", Echo, nullptr);          // é
    f.shell.RegisterMethod("\xF0\x9F\x98\x80", Echo, nullptr);  // U+1F600
    for (const char* request : {R"({"t":"req","id":1,"m":"\u0041"})", R"({"t":"req","id":1,"m":"\u00e9"})",
                                R"({"t":"req","id":1,"m":"\uD83D\uDE00"})"}) {
        SCOPED_TRACE(request);
        const auto got = f.Send(request);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], R"({"t":"res","id":1,"r":{}})");
    }
}

TEST(WebShellProtocol, EveryRequestIsAnsweredOnce) {
    ShellFixture f;
    f.shell.RegisterMethod("drop", Drop, nullptr);
    f.shell.RegisterMethod("twice", Twice, nullptr);
    f.shell.RegisterMethod("err", ErrorDefaults, nullptr);
    f.shell.RegisterMethod("null", NullResult, nullptr);
    f.shell.RegisterMethod("keep", Keep, nullptr);
    // The error arrives within the same Send, since the handler's copy was the last one.
    EXPECT_EQ(
        f.Send(R"({"t":"req","id":41,"m":"drop"})"),
        std::vector<std::string>{R"({"t":"err","id":41,"c":"EDROPPED","e":"handler dropped the reply"})"});
    EXPECT_EQ(f.Send(R"({"t":"req","id":42,"m":"twice"})"),
              std::vector<std::string>{R"({"t":"res","id":42,"r":1})"});
    EXPECT_EQ(f.Send(R"({"t":"req","id":43,"m":"err"})"),
              std::vector<std::string>{R"({"t":"err","id":43,"c":"EFAIL","e":""})"});
    EXPECT_EQ(f.Send(R"({"t":"req","id":44,"m":"null"})"),
              std::vector<std::string>{R"({"t":"res","id":44,"r":null})"});

    // A kept reply answers later; the copy shares the token, so one answer in all.
    EXPECT_TRUE(f.Send(R"({"t":"req","id":45,"m":"keep"})").empty());
    // The copy carries the request id as well as the token, so it can answer by itself.
    VWebReply copy = g_kept.Copy();
    EXPECT_EQ(copy.RequestId(), 45);
    // The quote in the code and the newline in the message must come out escaped, or the delivered
    // text would not be valid JSON.
    g_kept.SendError("E\"X", "bad\nline");
    // The token is already spent, so this result is ignored although it comes through another
    // copy.
    copy.SendResult("true");
    EXPECT_EQ(f.Delivered(), std::vector<std::string>{R"({"t":"err","id":45,"c":"E\"X","e":"bad\nline"})"});
    // Releasing both copies after an answer must not add an EDROPPED. Delivered returns only what
    // came since its previous call, so an empty list proves it.
    g_kept.Release();
    copy.Release();
    EXPECT_TRUE(f.Delivered().empty());

    // Dropping the last kept copy unanswered sends EDROPPED then.
    EXPECT_TRUE(f.Send(R"({"t":"req","id":46,"m":"keep"})").empty());
    VWebReply other;
    // `other` takes its share before g_kept gives up its own. The count of holders never reaches
    // zero in between, and nothing is sent until `other` is released.
    other.Assign(g_kept);
    g_kept.Assign(VWebReply());
    EXPECT_TRUE(f.Delivered().empty());
    other.Release();
    EXPECT_EQ(f.Delivered(), std::vector<std::string>{
                                 R"({"t":"err","id":46,"c":"EDROPPED","e":"handler dropped the reply"})"});
}

// A handler may hold its reply longer than the browser lives. Both the late answer and the release
// after it must find the shell closed and run no script.
TEST(WebShellProtocol, AnswerAfterCloseDoesNothing) {
    ShellFixture f;
    f.shell.RegisterMethod("keep", Keep, nullptr);
    EXPECT_TRUE(f.Send(R"({"t":"req","id":5,"m":"keep"})").empty());
    f.shell.Close();
    g_kept.SendResult("true");
    g_kept.Release();
    EXPECT_EQ(f.backend->ScriptCount(), 0);
}

std::vector<std::string> g_crumbs;
// The hook takes no user data, hence the global list. A null detail is written as "-", which keeps
// it apart from an empty one; category and action must not be null.
void RecordCrumb(const char* category, const char* action, const char* detail) {
    g_crumbs.push_back(std::string(category) + "/" + action + "/" + (detail ? detail : "-"));
}

// Exactly one crumb is expected. The known method leaves its name with a null detail, so the
// password in the arguments does not show up there, and the unregistered method leaves nothing.
TEST(WebShellProtocol, DispatchLeavesBreadcrumbAndWipesArguments) {
    ShellFixture f;
    f.shell.RegisterMethod("echo", Echo, nullptr);
    g_crumbs.clear();
    // The hook is shared by the whole process. The earlier one is kept and put back after the two
    // requests, so later tests do not write into g_crumbs.
    VBreadcrumbHook before = VSetBreadcrumbHook(RecordCrumb);
    (void)f.Send(R"({"t":"req","id":1,"m":"echo","a":{"password":"x"}})");
    (void)f.Send(R"({"t":"req","id":2,"m":"missing"})");
    VSetBreadcrumbHook(before);
    VRecordBreadcrumb("app", "after", nullptr);  // no sink: nothing
    EXPECT_EQ(g_crumbs, std::vector<std::string>{"bridge/echo/-"});
}

TEST(WebShellProtocol, RegistrationAndBridgeSwitch) {
    ShellFixture f;
    // A null name or a null handler is refused without taking a slot.
    f.shell.RegisterMethod(nullptr, Echo, nullptr);
    f.shell.RegisterMethod("x", nullptr, nullptr);
    EXPECT_EQ(f.shell.MethodCount(), 0);
    // Registers more names than the table holds. Those past kMaxMethods are dropped and the
    // earlier ones stay.
    for (int i = 0; i < 300; ++i) f.shell.RegisterMethod(("m" + std::to_string(i)).c_str(), Drop, nullptr);
    EXPECT_EQ(f.shell.MethodCount(), VWebShellWin::kMaxMethods);
    // Replacing has to work even when the table is full. The handler changes from Drop to Echo, so
    // the `{}` result below, in place of EDROPPED, shows that the new one runs.
    f.shell.RegisterMethod("m3", Echo, nullptr);  // replaces in place
    EXPECT_EQ(f.shell.MethodCount(), VWebShellWin::kMaxMethods);
    EXPECT_EQ(f.Send(R"({"t":"req","id":1,"m":"m3"})"),
              std::vector<std::string>{R"({"t":"res","id":1,"r":{}})"});
    // m299 came after the table was full, so it is answered like any unknown name.
    EXPECT_EQ(f.Send(R"({"t":"req","id":2,"m":"m299"})"),
              std::vector<std::string>{R"({"t":"err","id":2,"c":"ENOMETHOD","e":"no such method"})"});

    // An untrusted page is shown but its messages are ignored; the own page enables the bridge.
    f.shell.Navigate("http://localhost:8080/");
    EXPECT_FALSE(f.shell.IsBridgeEnabled());
    EXPECT_TRUE(f.Send(R"({"t":"req","id":3,"m":"m3"})").empty());
    f.shell.Navigate("velmor://app/index.html");
    EXPECT_TRUE(f.shell.IsBridgeEnabled());
    EXPECT_EQ(f.Send(R"({"t":"req","id":4,"m":"m3"})").size(), 1u);
    // Turns the bridge off again first, so the check after NavigateToString shows that this call
    // switches it on by itself.
    f.shell.Navigate("file:///tmp/x.html");
    EXPECT_FALSE(f.shell.IsBridgeEnabled());
    f.shell.NavigateToString("<p>");
    EXPECT_TRUE(f.shell.IsBridgeEnabled());
}

// Returning true cancels the navigation.
bool CancelEvil(const char* url, void*) { return std::strstr(url, "evil") != nullptr; }

TEST(WebShellProtocol, NavigationFilterAndEvents) {
    ShellFixture f;
    f.shell.SetNavigationFilter(CancelEvil, nullptr);
    f.shell.Navigate("velmor://app/");
    f.shell.Navigate("https://evil.example/");
    // A cancelled navigation must not reach the browser, so only the first address is recorded.
    ASSERT_EQ(f.backend->NavigationCount(), 1);
    EXPECT_STREQ(f.backend->NavigationAt(0).Data(), "velmor://app/");

    // The event name is escaped as a string, while the data is inserted as it stands and so must
    // already be JSON. In the next call a null name becomes "" and empty data becomes null.
    f.shell.EmitEvent("doc\"changed", R"({"n":1})");
    f.shell.EmitEvent(nullptr, "");
    EXPECT_EQ(f.Delivered(), (std::vector<std::string>{R"({"t":"evt","n":"doc\"changed","d":{"n":1}})",
                                                       R"({"t":"evt","n":"","d":null})"}));
    f.shell.ExecuteScript("");
    f.shell.ExecuteScript(nullptr);
    // The two events ran as scripts too, but Delivered has taken them, so the count would show an
    // empty or null script if one had run.
    EXPECT_EQ(f.backend->ScriptCount(), 0);
}

TEST(WebShellProtocol, AttachAndBrowserLifecycle) {
    VWebShellWin shell;
    EXPECT_FALSE(shell.AttachToWindow(nullptr));
    EXPECT_STREQ(shell.GetLastError().Data(), "null host window");
    bool ready = false;
    // The callback is a plain function pointer, so the lambda captures nothing and gets the flag
    // through the user pointer.
    shell.SetReadyCallback([](bool ok, void* flag) { *static_cast<bool*>(flag) = ok; }, &ready);
    // Only the address matters here; it serves as a non-null window handle for the headless
    // browser.
    int window = 0;
    ASSERT_TRUE(shell.AttachToWindow(&window));
    shell.ExecuteScript("before();");  // no browser yet: nothing runs
    // A successful attach only starts the creation. The ready callback comes from the UI thread's
    // queue, so the flag stays false until the pump below.
    EXPECT_FALSE(ready);
    PumpUiThread();
    EXPECT_TRUE(ready);
    // The cast is unchecked and relies on the web view using the headless backend. It also has to
    // come after the pump, when the browser exists.
    auto* backend = static_cast<VWebHeadlessBackend*>(shell.WebView()->Backend());
    EXPECT_STREQ(backend->StartupScript().Data(), VWebShellWin::BootstrapScript());
    // Still zero after the browser came up: the script sent before that was dropped, not saved for
    // later.
    EXPECT_EQ(backend->ScriptCount(), 0);
    EXPECT_FALSE(shell.AttachToWindow(&window));  // a browser exists already

    // "--shot": the headless browser has no pixels, so the capture does not start.
    volatile bool done = false;
    shell.CaptureScreenshot("/nonexistent/shot.png", &done);
    // The flag must be set on failure as well, or a caller that polls it would wait forever. The
    // null path below ends the same way.
    EXPECT_TRUE(done);
    done = false;
    shell.CaptureScreenshot(nullptr, &done);
    EXPECT_TRUE(done);
}

// ---- window methods ----

struct RecordingHost : VWebShellHost {
    // Logs the calls in order, so that a comparison catches a wrong call, a missing one and an
    // extra one alike.
    std::vector<std::string> calls;
    bool nativeChrome = false;
    void BeginMoveOrResize(int32_t edge) override { calls.push_back("edge " + std::to_string(edge)); }
    void Minimize() override { calls.push_back("min"); }
    void ToggleMaximize() override { calls.push_back("max"); }
    // The page still gets `true` for win.close, so that answer says the request was passed on, not
    // that the window closed.
    bool RequestClose() override {
        calls.push_back("close");
        return false;  // refused: the page is asked first
    }
    void OnPageReady() override { calls.push_back("ready"); }
    bool UsesNativeChrome() override {
        calls.push_back("chrome");
        return nativeChrome;
    }
};

// Both parts are inserted without escaping, so the arguments must be JSON text already.
// Request("win.min", "{}") gives `{"t":"req","id":9,"m":"win.min","a":{}}`, and the fixed id 9 is
// why the expected answers carry it.
std::string Request(const char* method, const char* arguments) {
    return std::string(R"({"t":"req","id":9,"m":")") + method + R"(","a":)" + arguments + "}";
}

TEST(WebShellWindowMethods, CallTheHostAndAnswer) {
    ShellFixture f;
    RecordingHost host;
    f.shell.RegisterBuiltinMethods(&host, 0);
    // Seven win.* methods and app.checkUpdate.
    EXPECT_EQ(f.shell.MethodCount(), 8);
    const std::string ok = R"({"t":"res","id":9,"r":true})";
    const std::string bad = R"({"t":"err","id":9,"c":"EBADEDGE","e":"unknown edge"})";
    // A drag reaches the host as edge 0 through the same call as a resize. The resize rows fix
    // what the edge reader accepts: a key nested under "x" counts and gives edge 3, while a space
    // after the colon, capitals, a whole word or an empty value gives EBADEDGE.
    struct Case {
        const char* method;
        const char* arguments;
        std::string answer;
        const char* call;  // "" for none
    } cases[] = {
        {"win.drag", "{}", ok, "edge 0"},
        {"win.min", "{}", ok, "min"},
        {"win.max", "{}", ok, "max"},
        {"win.close", "{}", ok, "close"},
        {"win.ready", "{}", ok, "ready"},
        {"win.resize", R"({"edge":"br"})", ok, "edge 8"},
        {"win.resize", R"({"edge":"l"})", ok, "edge 1"},
        {"win.resize", R"({"edge":"tl","x":1})", ok, "edge 5"},
        {"win.resize", R"({"x":{"edge":"t"}})", ok, "edge 3"},
        {"win.resize", R"({"edge":"BR"})", bad, ""},
        {"win.resize", R"({"edge":"left"})", bad, ""},
        {"win.resize", R"({"edge": "l"})", bad, ""},
        {"win.resize", R"({"edge":""})", bad, ""},
        {"win.resize", R"({})", bad, ""},
        {"win.chrome", "{}", R"({"t":"res","id":9,"r":{"native":false}})", "chrome"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments);
        // Forgets the previous case, so each comparison sees just its own call.
        host.calls.clear();
        EXPECT_EQ(f.Send(Request(c.method, c.arguments)), std::vector<std::string>{c.answer});
        // For a bad edge the list must be empty: the error is sent without troubling the host.
        EXPECT_EQ(host.calls, *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    }
    // Changed after registration and still seen in the answer, so the host is asked at each
    // request and its first reply is not remembered.
    host.nativeChrome = true;
    EXPECT_EQ(f.Send(Request("win.chrome", "{}")),
              std::vector<std::string>{R"({"t":"res","id":9,"r":{"native":true}})"});
    // The update check answers from an override file in a scratch data folder, off the network.
    vtest::TempDir data;
    ASSERT_TRUE(VSetAppDataDirOverride(data.Path().c_str()));
    // The folder has to exist before the override file can be written into it.
    ASSERT_EQ(mkdir(data.File("orvane").c_str(), 0700), 0);
    ASSERT_TRUE(
        vtest::WriteFile(data.File("orvane/update_override.json"), std::string(R"({"version":"1.0.0"})")));
    const std::vector<std::string> update = f.Send(Request("app.checkUpdate", "{}"));
    (void)VSetAppDataDirOverride(nullptr);
    ASSERT_EQ(update.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // fields after "app" are left open.
    EXPECT_EQ(
        update[0].rfind(
            R"({"t":"res","id":9,"r":{"ok":true,"checkedOk":true,"hasUpdate":false,"app":"orvane",)", 0),
        0u)
        << update[0];
    // -1 lies outside the edge numbers above, which run from 0 to 8.
    EXPECT_EQ(VWebShellWin::ParseResizeEdge(nullptr), -1);
}

TEST(WebShellWindowMethods, FlagsLeaveMethodsOutAndNoHostStillAnswers) {
    const std::string noMethod = R"({"t":"err","id":9,"c":"ENOMETHOD","e":"no such method"})";
    {
        ShellFixture f;
        RecordingHost host;
        // A method left out by a flag answers as if it had never existed. That win.ready still
        // works shows the flag removes nothing more than it should, and the host's list shows
        // win.max never got through.
        f.shell.RegisterBuiltinMethods(&host, VWebShellWin::kNoMaximize);
        EXPECT_EQ(f.Send(Request("win.max", "{}")), std::vector<std::string>{noMethod});
        EXPECT_EQ(f.Send(Request("win.ready", "{}")).size(), 1u);
        EXPECT_EQ(host.calls, std::vector<std::string>{"ready"});
    }
    {
        ShellFixture f;
        RecordingHost host;
        f.shell.RegisterBuiltinMethods(&host, VWebShellWin::kNoReadyCall);
        EXPECT_EQ(f.Send(Request("win.ready", "{}")), std::vector<std::string>{noMethod});
        EXPECT_EQ(f.Send(Request("win.max", "{}")).size(), 1u);
        EXPECT_EQ(host.calls, std::vector<std::string>{"max"});
    }
    {
        // Registered without a host and with no fallback: the answers stay the same.
        ShellFixture f;
        // The page must not be left waiting because there is no host: the chrome query falls back
        // to false and the commands still answer true.
        f.shell.RegisterBuiltinMethods(nullptr, 0);
        EXPECT_EQ(f.Send(Request("win.chrome", "{}")),
                  std::vector<std::string>{R"({"t":"res","id":9,"r":{"native":false}})"});
        EXPECT_EQ(f.Send(Request("win.close", "{}")),
                  std::vector<std::string>{R"({"t":"res","id":9,"r":true})"});
    }
    {
        // A method registered with null user data uses the host of the latest registration.
        ShellFixture f;
        RecordingHost host;
        f.shell.RegisterBuiltinMethods(&host, 0);
        f.shell.RegisterMethod("my.min", VWebShellWin::OnWinMin, nullptr);
        (void)f.Send(Request("my.min", "{}"));
        EXPECT_EQ(host.calls, std::vector<std::string>{"min"});
        // The host is a local that dies at the end of this block. Registering with null replaces
        // it as the fallback, so no later call with null user data can reach it.
        f.shell.RegisterBuiltinMethods(nullptr, 0);
    }
}

// ---- readers ----

TEST(WebShellReaders, TopLevelKeysAndDeviationsFromJson) {
    int32_t offset = -1;
    EXPECT_TRUE(VWebShellWin::FindTopLevelKey(R"({"a":1, "b" : 2})", "b", &offset));
    // The offset is the position just after the colon, not that of the value. In this text the
    // colon is at 12, so 13 is the space before the 2, and a caller has to skip white space
    // itself.
    EXPECT_EQ(offset, 13);
    // The string value "b", the array element and the nested key must all be passed over. The
    // texts after it cover a key with no colon, an escaped key and one cut off in the middle.
    EXPECT_FALSE(VWebShellWin::FindTopLevelKey(R"({"x":"b","y":["b",{"b":1}]})", "b", &offset));
    EXPECT_FALSE(VWebShellWin::FindTopLevelKey(R"({"b"})", "b", &offset));
    EXPECT_FALSE(VWebShellWin::FindTopLevelKey(R"({"\u0062":1})", "b", &offset));  // escapes are not decoded
    EXPECT_FALSE(VWebShellWin::FindTopLevelKey(R"({"b)", "b", &offset));
    EXPECT_FALSE(VWebShellWin::FindTopLevelKey(nullptr, "b", &offset));

    // Where the reader departs from JSON.parse (which refuses or keeps these differently).
    struct Case {
        const char* text;
        // The row ending in A splits its literal because a C++ \x escape takes all the hex digits
        // that follow, so \x80A would be read as one number.
        const char* value;
    } cases[] = {
        {R"({"k":"\ud800x"})", "\xED\xA0\x80x"},  // lone high surrogate: its 3-byte form
        {R"({"k":"\udc00"})", "\xED\xB0\x80"},    // lone low surrogate
        {R"({"k":"\ud800\u0041"})", "\xED\xA0\x80"
                                    "A"},  // high surrogate without its low half
        {R"({"k":"a\u0000b"})", "ab"},     // U+0000 writes nothing
        {R"({"k":"\u12G4"})", "u12G4"},    // not four hex digits
        {R"({"k":"\u12"})", "u12"},
        {R"({"k":"\x\'"})", "x'"},   // any other escaped byte is itself
        {R"({"k":"abc\)", "abc\\"},  // a backslash at the very end
        {R"({"k":"abc)", "abc"},     // unterminated: what was read
        {R"({"k":12})", ""},
        {R"({"k" : "v"})", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const VString got = VWebShellWin::GetTopLevelString(c.text, "k");
        // Built with the explicit length, so a zero byte left inside the value would make the
        // comparison fail instead of ending the string early.
        EXPECT_EQ(std::string(got.Data(), size_t(got.Length())), c.value);
    }
    EXPECT_EQ(VWebShellWin::ParseHex4("00aF"), 0xAF);
    // Fewer than four digits gives -1, which no valid group can yield, as those run from 0 to
    // 0xFFFF.
    EXPECT_EQ(VWebShellWin::ParseHex4("0a"), -1);
}

TEST(WebShellReaders, TrustedPages) {
    struct Case {
        const char* url;
        bool trusted;
    } cases[] = {
        {"velmor://app", true},
        {"velmor://app/", true},
        {"VELMOR://APP/index.html?x=1#top", true},
        {"velmor://app#x", true},
        {"velmor://app?q", true},
        {"about:blank", true},
        {"about:blank#frag", true},
        {"ABOUT:BLANK", true},
        // No longer trusted: local files and local servers.
        {"http://localhost:8080/", false},
        {"https://127.0.0.1/", false},
        {"http://[::1]:65535/", false},
        {"file:///home/user/page.html", false},
        {"app://x", false},
        {"orvane://x", false},
        // Look-alikes.
        {"velmor://app.evil.com/", false},
        {"velmor://application/", false},
        {"velmor://app:80/", false},
        {"velmor://app@evil/", false},
        {"velmor://evil/app", false},
        {"velmor:app", false},
        {"about:blankx", false},
        {"about:blank?x", false},
        {"about:srcdoc", false},
        {"data:text/html,<p>", false},
        {"javascript:alert(1)", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VWebShellWin::IsTrustedUrl(c.url), c.trusted) << (c.url ? c.url : "null");
}

TEST(WebShellReaders, EscapingOfCodesAndMessages) {
    // Starts with text in it, to show that the function appends and does not overwrite.
    VString out("x");
    VWebShellWin::AppendJsonEscaped(out, "a\"b\\c\n\r\t\x01\x1f\x7f\xE4\xB8\xAD");
    EXPECT_STREQ(out.Data(), "xa\\\"b\\\\c\\n\\r\\t\\u0001\\u001F\x7f\xE4\xB8\xAD");
    VWebShellWin::AppendJsonEscaped(out, nullptr);
    VWebShellWin::AppendJsonEscaped(out, "abc", 0);
    EXPECT_EQ(out.Length(), 30);
    // Growth far beyond the first reservation: every byte needs six.
    VString controls;
    std::string input(100000, '\x02');
    VWebShellWin::AppendJsonEscaped(controls, input.data(), int32_t(input.size()));
    ASSERT_EQ(controls.Length(), 600000);
    // Compares the last six bytes, 600000 - 6 = 599994, to show that the text is intact up to its
    // end after all the growth.
    EXPECT_EQ(std::memcmp(controls.Data() + 599994, "\\u0002", 6), 0);
}

}  // namespace
