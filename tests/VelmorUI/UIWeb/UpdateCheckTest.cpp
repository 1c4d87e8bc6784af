// The update check: version numbers, the address tests, the slug, the reply built from a
// manifest (read back by Python's json), the percent-encoding against urllib, and the handler
// answering from override files in a scratch data folder.
#include "WebShellFixture.h"

#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "velmor/VelmorUI/UIWeb/VI18n.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the update check at two levels: the static helpers of VWebShellWin are called directly,
// and the app.checkUpdate handler is driven by JSON messages sent through a ShellFixture. The
// service address, the interface language and the data folder are set outside the shell object, so
// each test sets what it needs before it sends a request, and the fixture resets them afterwards.
// An answer found in an override file is delivered during Send itself. An answer from the network
// comes later from another thread, and the test has to turn the main context to receive it.
constexpr char kUpdateOrigin[] = "https://orvane-pdf.invalid";
constexpr char kUpdateDomain[] = "orvane-pdf.invalid";

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override { VWebShellWin::SetUpdateService(kUpdateOrigin, kUpdateDomain); }
    // gtest runs this even after a failed ASSERT has left the test body early, so the service,
    // language and data folder of one test do not reach the next one in the same process.
    void TearDown() override {
        VWebShellWin::SetUpdateService("https://orvane.invalid", "orvane.invalid");
        VI18n::SetLanguage(VI18n::kAuto);
        (void)VSetAppDataDirOverride(nullptr);
    }
};

// The input goes to the program's standard input. A Python assert that fails gives a non-zero exit
// code, which is recorded here with the error text; the output is still returned, so the caller's
// own comparison runs too.
std::string UpdatePython(const std::string& program, const std::string& input) {
    const vtest::ToolResult r =
        vtest::RunTool({"/usr/bin/python3", "-c", program}, vtest::Bytes(input.begin(), input.end()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return vtest::OutText(r);
}

// The answer object "r" of one delivered result message, or an empty map.
struct UpdateAnswer {
    std::string json;
    // Flattens one field to text so that a test can join several fields and compare them at once.
    // The markers in angle brackets make a failed comparison show whether the JSON or only the key
    // was at fault. The text is parsed anew on each call, and the result is a std::string of its
    // own that outlives the document.
    std::string Text(const char* key) const {
        VJsonDocument doc;
        if (doc.Parse(json.c_str()) != 0) return "<not json>";
        const VJsonValue* value = VJsonValue::Find(doc.Root(), key);
        if (!value) return "<missing>";
        if (VJsonValue::Type(value) == VJsonValue::kString) return VJsonValue::String(value);
        if (VJsonValue::Type(value) == VJsonValue::kTrue) return "true";
        if (VJsonValue::Type(value) == VJsonValue::kFalse) return "false";
        // The cast drops the fraction and the decimal point: std::to_string of the double 20001
        // would give "20001.000000", not "20001".
        return std::to_string(uint64_t(VJsonValue::Number(value)));
    }
};

// Turns the main context (a tick every 5 ms, at most 20,000 turns) until the request thread's
// answer has been delivered; the messages delivered.
std::vector<std::string> UpdateAwaitDelivery(webshelltest::ShellFixture& f) {
    std::vector<std::string> sent;
    // This call returns a new reference, which the unref at the end gives back.
    GMainContext* context = g_main_context_ref_thread_default();
    // The iteration below blocks until some source is ready. The tick wakes it even when nothing
    // else happens, so the turn limit also limits the time: 20,000 turns of 5 ms are about 100 s.
    // g_timeout_add attaches to the global default context, so the tick helps only where that is
    // also this thread's context.
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    for (int turn = 0; sent.empty() && turn < 20000; ++turn) {
        g_main_context_iteration(context, TRUE);
        // Delivered empties the record as it reads, so the result must be kept here; a second read
        // would find nothing.
        sent = f.Delivered();
    }
    // The callback asks to continue each time, so the source would stay on the context for later
    // tests if it were not removed.
    g_source_remove(tick);
    g_main_context_unref(context);
    return sent;
}

// Works only for requests answered during Send, as those with an override file are. If the handler
// goes to the network instead, nothing has been delivered yet and the count check fails. The
// arguments are pasted in as they stand, so they must be complete JSON.
UpdateAnswer AskForUpdate(webshelltest::ShellFixture& f, const std::string& arguments) {
    const std::vector<std::string> sent =
        f.Send(std::string(R"({"t":"req","id":5,"m":"app.checkUpdate","a":)") + arguments + "}");
    EXPECT_EQ(sent.size(), 1u);
    // EXPECT_EQ does not leave the function, so this return keeps sent[0] from being read on an
    // empty vector.
    if (sent.size() != 1) return {};
    const std::string head = R"({"t":"res","id":5,"r":)";
    EXPECT_EQ(sent[0].compare(0, head.size(), head), 0) << sent[0];
    // Cuts the fixed head and the message's own closing brace. For {"t":"res","id":5,"r":{}} the
    // head is 22 of 25 characters, so 25 - 22 - 1 = 2 characters remain: {}.
    return {sent[0].substr(head.size(), sent[0].size() - head.size() - 1)};
}

// The number is major * 10000 + minor * 100 + patch, after one optional "v" or "V". Parts are not
// limited to two digits: "1.234.5" gives 10000 + 23400 + 5 = 33405, so a minor of 100 or more runs
// into the next major. Reading stops at the first part that is not a number, a fourth part is
// ignored, and text with no leading number gives 0.
TEST_F(UpdateCheckTest, VersionNumbers) {
    const struct {
        const char* text;
        uint64_t number;
    } cases[] = {
        {"V1.2.3", 10203},     {"v1.2.3", 10203},  {"1.2", 10200},   {"2", 20000}, {"1.2.3.4", 10203},
        {"1.2.3-beta", 10203}, {"1.234.5", 33405}, {"", 0},          {"v", 0},     {"1.", 10000},
        {"1.2.x", 10200},      {"vv1", 0},         {"2.0.1", 20001}, {" 1.2", 0},  {"10.0.0", 100000},
    };
    for (const auto& c : cases) EXPECT_EQ(VWebShellWin::VersionToNumber(c.text), c.number) << c.text;
    EXPECT_EQ(VWebShellWin::VersionToNumber(nullptr), 0u);
}

TEST_F(UpdateCheckTest, SafeHttpsAddresses) {
    const struct {
        const char* url;
        bool safe;
    } cases[] = {
        {"https://a.example/x?y#z", true},
        {"https://a", true},
        {"https://a.example/\xE4\xB8\xAD", true},
        {"https://a.example/user@x", true},  // "@" after the host is part of the path
        {"https://a.example?q=@", true},
        {"https://a.example/b\\c", true},
        {"http://a.example/", false},
        {"HTTPS://a.example/", false},
        {"https://", false},
        {"https:///a", false},
        {"https://#a", false},
        {"https://?a", false},
        {"https://@a", false},
        {"https://user@a.example/", false},
        {"https://a.example\\@b/", false},
        {"https://a.example /", false},
        {"https://a.example/\x7f", false},
        {"https://a.example/\n", false},
        {"https://a.example/\t", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(VWebShellWin::IsSafeHttpsUrl(c.url), c.safe) << c.url;
    EXPECT_FALSE(VWebShellWin::IsSafeHttpsUrl(nullptr));
}

// On the bare domain the slug is the first path segment, cut at "/", "?" or "#"; on a sub-domain
// it is what stands before the domain, even with a dot in it, as in "a.b". Other hosts, and text
// without the scheme, give an empty slug. The expected values rely on the domain set in SetUp.
TEST_F(UpdateCheckTest, SlugFromSiteAddress) {
    const struct {
        const char* url;
        const char* slug;
    } cases[] = {
        {"https://orvane-pdf.invalid/ovpdf", "ovpdf"},
        {"https://orvane-pdf.invalid/ovpdf/zh?x", "ovpdf"},
        {"https://orvane-pdf.invalid/ovpdf#top", "ovpdf"},
        {"https://orvane-pdf.invalid/", ""},
        {"https://orvane-pdf.invalid/?a", ""},
        {"https://reader.orvane-pdf.invalid/", "reader"},
        {"https://reader.orvane-pdf.invalid", "reader"},
        {"https://orvane-pdf.invalid", ""},
        {"https://a.b.orvane-pdf.invalid/", "a.b"},
        {"reader.orvane-pdf.invalid", ""},
        {"https://example.org/ovpdf", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(VWebShellWin::AppSlugFromSiteUrl(VString(c.url)).Data(), c.slug) << c.url;
}

TEST_F(UpdateCheckTest, PercentEncodingMatchesUrllib) {
    VTEST_REQUIRE_TOOL("/usr/bin/python3");
    vtest::Bytes bytes = vtest::RandomBytes(4096, 94);
    for (uint8_t& b : bytes)
        if (b == 0) b = 'a';  // the encoded texts end at a NUL
    const std::string input(bytes.begin(), bytes.end());
    const VString encoded = VWebShellWin::PercentEncode(VString(input.data(), int32_t(input.size())));
    // urllib leaves "/" alone by default. Naming the four characters replaces that default, so "/"
    // must come out as %2F as it does in PercentEncode.
    const std::string expected =
        UpdatePython("import sys, urllib.parse; sys.stdout.write(urllib.parse.quote(sys.stdin.buffer.read(), "
                     "safe='-._~'))",
                     input);
    EXPECT_EQ(std::string(encoded.Data(), size_t(encoded.Length())), expected);
    // The percent sign is encoded as well, so text that is already encoded would be encoded a
    // second time: "%20" becomes "%2520".
    EXPECT_STREQ(VWebShellWin::PercentEncode(VString("Az09-._~ /%")).Data(), "Az09-._~%20%2F%25");
}

// Each reply is read by Python's json, which also checks the keys and their order.
TEST_F(UpdateCheckTest, RepliesFromManifests) {
    VTEST_REQUIRE_TOOL("/usr/bin/python3");
    // The English page is passed twice, once as such and once as the chosen site page, which is
    // why rows without a usable download address expect it as downloadUrl.
    const VString slug("ovpdf"), current("2.0.1"), zh("https://orvane-pdf.invalid/ovpdf"),
        en("https://ovpdf.orvane-pdf.invalid"), check("https://x.invalid/api?b=1");
    // A positive build number in the manifest wins over the version: with "build":0 the row takes
    // latest_build 19999, which is below 20001, so there is no update. Without one the version
    // counts, V2.1.0 giving 20100. A huge build stops at the largest int64. A 200 reply that is no
    // JSON object still counts as a check that worked, with the current version as latest; an
    // empty body or another status does not.
    const struct {
        int32_t status;
        std::string body;
        // checkedOk hasUpdate version latestVer latestBuild downloadUrl notes
        const char* expected;
    } cases[] = {
        {200, R"({"latest_version":"V2.1.0"})",
         "true true 2.1.0 v2.1.0 20100 https://ovpdf.orvane-pdf.invalid |"},
        {200,
         "\xEF\xBB\xBF"
         R"({"version":"3.0","build":30001,"download_url":"https://Ovpdf.Orvane-Pdf.invalid/x","notes":"a\"b\n"})",
         "true true 3.0 v3.0 30001 https://Ovpdf.Orvane-Pdf.invalid/x |a\"b\n"},
        {200,
         R"({"version":"","latest_version":"v2.0.0","build":0,"latest_build":19999,"url":"https://x.invalid/","changelog":"c"})",
         "true false 2.0.0 v2.0.0 19999 https://x.invalid/ |c"},
        {200, R"({"version":"9","download_url":"https://orvane-pdf.invalid/dl/ovpdf.exe"})",
         "true true 9 v9 90000 https://orvane-pdf.invalid/dl/ovpdf.exe |"},
        // Any host but the service's is not followed: another host, a look-alike, another port.
        {200, R"({"version":"9","download_url":"https://d.example/x"})",
         "true true 9 v9 90000 https://ovpdf.orvane-pdf.invalid |"},
        {200, R"({"version":"9","download_url":"https://orvane-pdf.invalid.evil/x"})",
         "true true 9 v9 90000 https://ovpdf.orvane-pdf.invalid |"},
        {200, R"({"version":"9","download_url":"https://orvane-pdf.invalid:8443/x"})",
         "true true 9 v9 90000 https://ovpdf.orvane-pdf.invalid |"},
        {200, R"({"version":"2.0.1","build":-5})",
         "true false 2.0.1 v2.0.1 20001 https://ovpdf.orvane-pdf.invalid |"},
        {200, R"({"build":1e300})",
         "true true 2.0.1 v2.0.1 9223372036854775807 https://ovpdf.orvane-pdf.invalid |"},
        {200, R"({"version":"9","download_url":"http://d.example/"})",
         "true true 9 v9 90000 https://ovpdf.orvane-pdf.invalid |"},
        {200, R"({"version":"9","download_url":"https://u@d.example/"})",
         "true true 9 v9 90000 https://ovpdf.orvane-pdf.invalid |"},
        {200, R"({"version":"9","download_url":"https://d.example/\u0001"})",
         "true true 9 v9 90000 https://ovpdf.orvane-pdf.invalid |"},
        {200, "<html>busy</html>", "true false 2.0.1 v2.0.1 20001 https://ovpdf.orvane-pdf.invalid |"},
        {200, "[1,2]", "true false 2.0.1 v2.0.1 20001 https://ovpdf.orvane-pdf.invalid |"},
        {200, "", "false false 2.0.1 v2.0.1 20001 https://ovpdf.orvane-pdf.invalid |"},
        {404, R"({"version":"9"})", "false false 2.0.1 v2.0.1 20001 https://ovpdf.orvane-pdf.invalid |"},
        {-1, "", "false false 2.0.1 v2.0.1 20001 https://ovpdf.orvane-pdf.invalid |"},
    };
    std::string replies;
    std::string expected;
    // All rows are collected first and read by a single Python run, so the results can only be
    // matched by their order.
    for (const auto& c : cases) {
        const VString reply =
            VWebShellWin::BuildUpdateReply(slug, current, 20001, zh, en, en, check, c.status,
                                           VString(c.body.data(), int32_t(c.body.size())));
        // One reply per line, which holds only while the JSON writer escapes line breaks inside
        // strings, such as the one in the second row's notes.
        replies += std::string(reply.Data(), size_t(reply.Length())) + "\n";
        // Decoded notes may contain a real line break, so each expected record ends with the byte
        // 0x1E instead; the Python program writes the same mark.
        expected += std::string(c.expected) + "\x1e";
    }
    // json.loads keeps the order of the keys, so comparing list(r) with the list checks the order
    // as well as the names. Python integers are exact, so the int64 maximum is compared digit for
    // digit, which a double could not do.
    const std::string program = R"(
import json, sys
keys = ["ok", "checkedOk", "hasUpdate", "app", "version", "currentVersion", "currentVer", "latestVersion",
        "latestVer", "build", "latestBuild", "downloadUrl", "url", "siteUrl", "officialUrl", "officialUrlZh",
        "officialUrlEn", "checkUrl", "notes"]
for line in sys.stdin.read().splitlines():
    r = json.loads(line)
    assert list(r) == keys, list(r)
    assert r["ok"] is True and r["app"] == "ovpdf" and r["currentVersion"] == "2.0.1" and r["currentVer"] == "v2.0.1"
    assert r["build"] == 20001 and r["url"] == r["downloadUrl"] and r["latestVersion"] == r["version"]
    assert r["siteUrl"] == r["officialUrl"] == r["officialUrlEn"] and r["checkUrl"] == "https://x.invalid/api?b=1"
    assert r["officialUrlZh"] == "https://orvane-pdf.invalid/ovpdf"
    b = lambda v: "true" if v else "false"
    sys.stdout.write("%s %s %s %s %d %s |%s\x1e" % (b(r["checkedOk"]), b(r["hasUpdate"]), r["version"], r["latestVer"],
                     r["latestBuild"], r["downloadUrl"], r["notes"]))
)";
    EXPECT_EQ(UpdatePython(program, replies), expected);
}

// The handler's normalisation, read from replies that come from override files.
TEST_F(UpdateCheckTest, HandlerAnswersFromOverrideFiles) {
    vtest::TempDir dir;
    // Must come before the first request, because the handler looks for its override files below
    // this folder.
    ASSERT_TRUE(VSetAppDataDirOverride(dir.Path().c_str()));
    const std::string manifest = R"({"version":"3.0.0","notes":"n"})";
    // "OVPDF" and "ovpdf", like "Orvane" and "orvane", must be separate folders for the search
    // order below to show, so the scratch folder has to be on a file system that distinguishes
    // letter case.
    for (const char* folder : {"OVPDF", "orvane", "ovpdf", "Orvane"}) mkdir(dir.File(folder).c_str(), 0700);
    ASSERT_TRUE(vtest::WriteFile(dir.File("OVPDF/update_override.json"), manifest));
    VI18n::SetLanguage(VI18n::kChinese);
    webshelltest::ShellFixture f;
    f.shell.RegisterBuiltinMethods(nullptr, 0);
    // Pins the number of built-in methods; registering another one means changing this count.
    EXPECT_EQ(f.shell.MethodCount(), 8);

    // What the page sends, with the application's own site pages: both stay.
    const char* page =
        R"({"app":"ovpdf","appName":"Orvane PDF","version":"V2.0.1","dataDir":"OVPDF",)"
        R"("urlZh":"https://orvane-pdf.invalid/ovpdf/zh","urlEn":"https://OVPDF.orvane-pdf.invalid/en",)";
    // The page text ends with a comma, so each request adds its last fields and the closing brace.
    UpdateAnswer a = AskForUpdate(f, std::string(page) + R"("lang":"zh"})");
    // Version 3.0.0 gives 30000, above the page's 20001, so the joined text is "true" + "true" +
    // "30000" + "n".
    EXPECT_EQ(a.Text("checkedOk") + a.Text("hasUpdate") + a.Text("latestBuild") + a.Text("notes"),
              "truetrue30000n");
    // The page sent "V2.0.1" and no build: the "V" is dropped and the build is worked out from the
    // version as 2 * 10000 + 0 * 100 + 1.
    EXPECT_EQ(a.Text("currentVersion") + " " + a.Text("build"), "2.0.1 20001");
    EXPECT_EQ(a.Text("siteUrl"), "https://orvane-pdf.invalid/ovpdf/zh");
    EXPECT_EQ(a.Text("officialUrlEn"), "https://OVPDF.orvane-pdf.invalid/en");
    EXPECT_EQ(a.Text("checkUrl"),
              "https://orvane-pdf.invalid/api/v1/update/check?app=ovpdf&version=2.0.1&build=20001");
    // "lang" "en" chooses the English site and the English base of the request.
    a = AskForUpdate(f, std::string(page) + R"("lang":"en","build":7})");
    EXPECT_EQ(a.Text("siteUrl"), "https://OVPDF.orvane-pdf.invalid/en");
    // A build sent by the page replaces the one worked out from its version, so 7 appears here and
    // not 20001.
    EXPECT_EQ(a.Text("checkUrl"),
              "https://ovpdf.orvane-pdf.invalid/api/v1/update/check?app=ovpdf&version=2.0.1&build=7");
    // "lang" "zh" with the English interface still chooses English.
    VI18n::SetLanguage(VI18n::kEnglish);
    a = AskForUpdate(f, std::string(page) + R"("lang":"zh"})");
    EXPECT_EQ(a.Text("siteUrl"), "https://OVPDF.orvane-pdf.invalid/en");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(a.Text("checkUrl").rfind("https://ovpdf.orvane-pdf.invalid/api/", 0), 0u);
    // The check addresses expected further down start with the service origin itself, which is the
    // base for Chinese.
    VI18n::SetLanguage(VI18n::kChinese);

    // Pages outside the application's own sites give way to the default pages.
    const struct {
        const char* urlZh;
        const char* urlEn;
        const char* siteZh;
        const char* siteEn;
    } sites[] = {
        {"https://orvane-pdf.invalid/zh/", "https://ovpdf.orvane-pdf.invalid/",
         "https://orvane-pdf.invalid/zh/", "https://ovpdf.orvane-pdf.invalid/"},
        {"https://orvane-pdf.invalid.evil/x", "https://ovpdf.orvane-pdf.invalid.evil/",
         "https://orvane-pdf.invalid/ovpdf", "https://ovpdf.orvane-pdf.invalid"},
        {"http://orvane-pdf.invalid/x", "https://ovpdf.orvane-pdf.invalidx",
         "https://orvane-pdf.invalid/ovpdf", "https://ovpdf.orvane-pdf.invalid"},
        {"https://orvane-pdf.invalid/a b", "https://x@ovpdf.orvane-pdf.invalid/",
         "https://orvane-pdf.invalid/ovpdf", "https://ovpdf.orvane-pdf.invalid"},
        {"https://ORVANE-PDF.invalid/x", "HTTPS://ovpdf.orvane-pdf.invalid",
         "https://orvane-pdf.invalid/ovpdf", "https://ovpdf.orvane-pdf.invalid"},
    };
    for (const auto& s : sites) {
        SCOPED_TRACE(s.urlZh);
        a = AskForUpdate(f, std::string(R"({"app":"ovpdf","dataDir":"OVPDF","urlZh":")") + s.urlZh +
                                R"(","urlEn":")" + s.urlEn + R"("})");
        EXPECT_EQ(a.Text("officialUrlZh"), s.siteZh);
        EXPECT_EQ(a.Text("officialUrlEn"), s.siteEn);
    }

    // Slugs: from the site page, else "orvane" for a bad one; a bad data folder is not used,
    // and the slug's own folder is searched then. Missing fields take the defaults.
    ASSERT_TRUE(vtest::WriteFile(dir.File("orvane/update_override.json"), manifest));
    ASSERT_TRUE(vtest::WriteFile(dir.File("ovpdf/update_override.json"), manifest));
    // One over-long name of legal characters, to show that length alone makes a slug bad and leads
    // to "orvane".
    const std::string long65(65, 'a');
    const struct {
        // The rows show the order of the fallbacks. An empty "app" gives way to "appId", and a
        // build sent as the string "9" is passed over for currentBuild, where -1 wraps to 2^64 -
        // 1. The fraction of 12.9 is dropped. Version "x y" is kept and encoded, but its number is
        // 0, so the build becomes 10000. Version "v" has nothing after the prefix and becomes
        // 1.0.0. Arguments that are not an object take every default.
        std::string arguments;
        const char* slug;
        const char* checkUrl;
    } slugs[] = {
        {R"({"urlZh":"https://orvane-pdf.invalid/ovpdf/zh"})", "ovpdf",
         "https://orvane-pdf.invalid/api/v1/update/check?app=ovpdf&version=1.0.0&build=10000"},
        {R"({"urlEn":"https://ovpdf.orvane-pdf.invalid/","currentVersion":"v1.2","currentBuild":12.9})",
         "ovpdf", "https://orvane-pdf.invalid/api/v1/update/check?app=ovpdf&version=1.2&build=12"},
        {R"({"app":"a b","dataDir":"../OVPDF","version":"x y"})", "orvane",
         "https://orvane-pdf.invalid/api/v1/update/check?app=orvane&version=x%20y&build=10000"},
        {R"({"app":")" + long65 + R"(","version":"v"})", "orvane",
         "https://orvane-pdf.invalid/api/v1/update/check?app=orvane&version=1.0.0&build=10000"},
        {R"({"app":"","appId":"ovpdf","build":"9","currentBuild":-1})", "ovpdf",
         "https://orvane-pdf.invalid/api/v1/update/check?app=ovpdf&version=1.0.0&build=18446744073709551615"},
        {"[1]", "orvane",
         "https://orvane-pdf.invalid/api/v1/update/check?app=orvane&version=1.0.0&build=10000"},
    };
    for (const auto& s : slugs) {
        SCOPED_TRACE(s.arguments);
        // This also shows that an override file was found for each slug; otherwise no message
        // would have arrived during Send.
        a = AskForUpdate(f, s.arguments);
        EXPECT_EQ(a.Text("app"), s.slug);
        EXPECT_EQ(a.Text("checkUrl"), s.checkUrl);
        EXPECT_EQ(a.Text("checkedOk"), "true");
    }

    // Override files of 0 and 65537 bytes are passed over; 65536 bytes are taken, up to a NUL.
    std::string big = manifest + std::string(65536 - manifest.size(), ' ');
    const struct {
        const char* folder;
        // A std::string keeps its own length, so the empty file and the one with a NUL in the
        // middle are written as meant.
        std::string bytes;
    } files[] = {
        {"OVPDF", ""},
        {"Orvane/OVPDF", big + " "},
        {"ovpdf", std::string(R"({"version":"4.0.0"})") + '\0' + "junk"},
    };
    // Works only because "Orvane" was created above; mkdir makes one level at a time.
    mkdir(dir.File("Orvane/OVPDF").c_str(), 0700);
    for (const auto& file : files)
        ASSERT_TRUE(
            vtest::WriteFile(dir.File(std::string(file.folder) + "/update_override.json"), file.bytes));
    // The first two files are unusable, the empty one and the one of 65537 bytes, so version 4.0.0
    // can only come from the slug's folder. It also shows that the text after the NUL was not
    // read.
    a = AskForUpdate(f, R"({"app":"ovpdf","dataDir":"OVPDF"})");
    EXPECT_EQ(a.Text("checkedOk") + a.Text("version"), "true4.0.0");
    ASSERT_TRUE(vtest::WriteFile(dir.File("Orvane/OVPDF/update_override.json"), big));
    // With the file now at 65536 bytes the answer changes to 3.0.0, so Orvane/OVPDF is searched
    // before the slug's folder.
    a = AskForUpdate(f, R"({"app":"ovpdf","dataDir":"OVPDF"})");
    EXPECT_EQ(a.Text("checkedOk") + a.Text("version"), "true3.0.0");
}

// Without an override the request runs on its own thread and answers through the script queue;
// a refused connection is a failed check, not an error.
TEST_F(UpdateCheckTest, RequestThreadAnswersAFailedCheck) {
    vtest::TempDir dir;
    // The scratch folder is empty, so no override is found and the handler has to make the
    // request.
    ASSERT_TRUE(VSetAppDataDirOverride(dir.Path().c_str()));
    // Port 1 on the loopback address normally has no listener, so the connection is refused at
    // once and no outside network is needed.
    VWebShellWin::SetUpdateService("https://127.0.0.1:1", kUpdateDomain);
    // With English the request would go to the slug's sub-domain of kUpdateDomain instead of the
    // local origin set above.
    VI18n::SetLanguage(VI18n::kChinese);
    webshelltest::ShellFixture f;
    f.shell.RegisterBuiltinMethods(nullptr, 0);
    EXPECT_TRUE(
        f.Send(R"({"t":"req","id":5,"m":"app.checkUpdate","a":{"app":"ovpdf","version":"2.0.1"}})").empty());
    const std::vector<std::string> sent = UpdateAwaitDelivery(f);
    ASSERT_EQ(sent.size(), 1u);
    const std::string head = R"({"t":"res","id":5,"r":)";
    ASSERT_EQ(sent[0].compare(0, head.size(), head), 0) << sent[0];
    const UpdateAnswer a{sent[0].substr(head.size(), sent[0].size() - head.size() - 1)};
    // A failed check reports the page's own version as the latest, 2.0.1 with build 20001, so it
    // can never look like an update.
    EXPECT_EQ(a.Text("checkedOk") + a.Text("hasUpdate") + a.Text("latestVersion") + a.Text("latestBuild"),
              "falsefalse2.0.120001");
    EXPECT_EQ(a.Text("checkUrl"),
              "https://127.0.0.1:1/api/v1/update/check?app=ovpdf&version=2.0.1&build=20001");
    // With no manifest the download address is the default Chinese page, the service origin
    // followed by the slug.
    EXPECT_EQ(a.Text("downloadUrl"), "https://127.0.0.1:1/ovpdf");
}

// A service that answers one byte a second (here, the TLS handshake's first record): the check
// holds its 4.5 s for the whole request, so the page hears "could not check" within 5 s instead of
// waiting as long as the bytes keep coming.
TEST_F(UpdateCheckTest, SlowServiceIsAFailedCheckWithinFiveSeconds) {
    VTEST_REQUIRE_TOOL("/usr/bin/python3");
    // The server waits for the client's first bytes, then sends a record header that announces
    // 0x4000 = 16384 bytes and follows it with one byte a second, at most 60. The record is
    // therefore never complete, yet data keeps arriving, so a limit that starts again with every
    // read would not end the request. Each connection has its own thread, so a further attempt
    // would meet the same behaviour.
    static const char* const kTrickle = R"PY(
import socket, sys, threading, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', int(sys.argv[1])))
listener.listen(8)
def serve(sock):
    try:
        sock.settimeout(60)
        if not sock.recv(65536):
            return
        sock.sendall(bytes([22, 3, 3, 0x40, 0]))
        for i in range(60):
            sock.sendall(b'\x02')
            time.sleep(1)
    except OSError:
        pass
    finally:
        sock.close()
while True:
    sock, _ = listener.accept()
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
)PY";
    // Declared before the shell so that it is destroyed after it; the server object outlives the
    // request that talks to it.
    vtest::ServerProcess server;
    ASSERT_TRUE(server.Start([](uint16_t port, const std::string&) {
        return std::vector<std::string>{"/usr/bin/python3", "-c", kTrickle, std::to_string(port)};
    })) << server.Failure();
    vtest::TempDir dir;
    ASSERT_TRUE(VSetAppDataDirOverride(dir.Path().c_str()));
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.Port());
    VWebShellWin::SetUpdateService(origin.c_str(), kUpdateDomain);
    VI18n::SetLanguage(VI18n::kChinese);
    webshelltest::ShellFixture f;
    f.shell.RegisterBuiltinMethods(nullptr, 0);
    // Taken before Send so that the whole request is measured, and from the steady clock so that a
    // change of the system time cannot alter the result.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        f.Send(R"({"t":"req","id":5,"m":"app.checkUpdate","a":{"app":"ovpdf","version":"2.0.1"}})").empty());
    // This wait allows far more than 5 s, so an answer that comes late is still received and fails
    // on the time check instead of being reported as missing.
    const std::vector<std::string> sent = UpdateAwaitDelivery(f);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    ASSERT_EQ(sent.size(), 1u);
    const std::string head = R"({"t":"res","id":5,"r":)";
    ASSERT_EQ(sent[0].compare(0, head.size(), head), 0) << sent[0];
    const UpdateAnswer a{sent[0].substr(head.size(), sent[0].size() - head.size() - 1)};
    EXPECT_EQ(a.Text("checkedOk") + a.Text("hasUpdate"), "falsefalse");
    // Leaves 0.5 s above the 4.5 s limit for starting the thread, delivering the answer and the 5
    // ms ticks.
    EXPECT_LT(elapsed, 5000);
}

}  // namespace
