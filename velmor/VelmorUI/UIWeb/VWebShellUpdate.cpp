// "app.checkUpdate": normalises what the page says about the application, builds the address of
// the maker's update service and answers with one JSON object, from a local override file or
// from the manifest the service returns.
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include "Base/Path/VPath.h"
#include "Base/Thread/VThread.h"
#include "Data/Serialize/VJson.h"
#include "Net/Http/VHttpUpdateFetcher.h"
#include "velmor/VelmorUI/UIWeb/VI18n.h"

#include <cstring>

namespace {

constexpr int32_t kMaxSlugLength = 64;
constexpr uint32_t kMaxOverrideBytes = 0x10000;
constexpr char kOverrideFile[] = "update_override.json";
constexpr char kDefaultSlug[] = "orvane";
constexpr char kDefaultVersion[] = "1.0.0";
// Equals VersionToNumber of kDefaultVersion: (1 * 100 + 0) * 100 + 0 = 10000. Change the two
// together, or a page that sends no version and one that sends the default would compare
// differently against the same manifest.
constexpr uint64_t kDefaultBuild = 10000;
// A slow or oversized answer cannot hold the check for long.
constexpr int32_t kCheckTimeoutMs = 4500;
constexpr int64_t kMaxManifestBytes = 0x10000;

// Process-wide settings: written once at start-up on the UI thread, read by the handler there.
VString& PlatformOriginSetting() {
    // A function-local static is built on the first call, so a setter or reader that runs during
    // static initialisation still finds a constructed string.
    static VString value("https://orvane.invalid");
    return value;
}
VString& AppDomainSetting() {
    static VString value("orvane.invalid");
    return value;
}

// Folds only the ASCII capitals, by adding 32 ('A' 65 becomes 'a' 97). Bytes above 127, as in
// UTF-8 text, pass unchanged, and the locale plays no part.
inline char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool StartsWith(const VString& text, const VString& head) {
    return text.Length() >= head.Length() &&
           std::memcmp(text.Data(), head.Data(), size_t(head.Length())) == 0;
}

bool StartsWithNoCase(const VString& text, const VString& head) {
    if (text.Length() < head.Length()) return false;
    for (int32_t i = 0; i < head.Length(); ++i)
        if (FoldAscii(text.Data()[i]) != FoldAscii(head.Data()[i])) return false;
    return true;
}

// Letters, digits, "-" and "_", 1 to 64 bytes: safe as a folder name and in an address.
bool IsSlug(const VString& text) {
    // The length is counted in bytes. An empty text fails here, which lets callers use one test
    // for both a missing and an unusable name.
    if (text.IsEmpty() || text.Length() > kMaxSlugLength) return false;
    for (int32_t i = 0; i < text.Length(); ++i) {
        const char c = text.Data()[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The authority ("host[:port]") of an https address with its ASCII letters folded; empty for
// any other address.
VString HttpsAuthority(const VString& url) {
    if (!StartsWithNoCase(url, VString("https://"))) return VString();
    int32_t end = 8;
    while (end < url.Length() && std::strchr("/?#", url.Data()[end]) == nullptr) ++end;
    VString authority = url.Substr(8, end - 8);
    authority.MakeLower();
    return authority;
}

// A manifest's download address is taken only on a host of the update service: the one the
// check went to, or one of the application's own site addresses (which are themselves held to
// the service). A manifest that names any other host, a mirror or a look-alike, is not followed.
bool OnUpdateServiceHost(const VString& url, const VString& checkUrl, const VString& siteUrlZh,
                         const VString& siteUrlEn) {
    // Authorities are compared whole, port included, so a download address that spells out ":443"
    // does not match a service address without it. An address that is not https gives an empty
    // authority and is refused at once.
    const VString authority = HttpsAuthority(url);
    if (authority.IsEmpty()) return false;
    for (const VString* allowed : {&checkUrl, &siteUrlZh, &siteUrlEn}) {
        const VString other = HttpsAuthority(*allowed);
        if (!other.IsEmpty() && VString::Equals(authority, other)) return true;
    }
    return false;
}

// Removes one leading "v" only. BuildUpdateReply puts its own "v" in front for "currentVer" and
// "latestVer", so "v1.4.2" has to be kept as "1.4.2" or the page would show "vv1.4.2".
VString WithoutLeadingV(const VString& text) {
    return text.CharAt(0) == 'v' || text.CharAt(0) == 'V' ? text.SubstrFrom(1) : text;
}

// A string member, or empty when missing or of another type.
VString StringMember(const VJsonValue* object, const char* key) {
    const VJsonValue* value = VJsonValue::Find(object, key);
    if (!value || VJsonValue::Type(value) != VJsonValue::kString) return VString();
    return VString(VJsonValue::String(value), int32_t(VJsonValue::StringLength(value)));
}

// The fallback key is read also when the first key is present but empty or not a string, not only
// when it is missing.
VString StringMember(const VJsonValue* object, const char* key, const char* fallback) {
    VString text = StringMember(object, key);
    return text.IsEmpty() ? StringMember(object, fallback) : text;
}

// A number member truncated to a 64-bit integer, 0 when missing or of another type. Values out
// of the range saturate, since converting them is undefined.
int64_t IntegerMember(const VJsonValue* object, const char* key) {
    const VJsonValue* value = VJsonValue::Find(object, key);
    if (!value) return 0;
    const int32_t type = VJsonValue::Type(value);
    if (type != VJsonValue::kNumber && type != VJsonValue::kNumberAlt) return 0;
    const double number = VJsonValue::Number(value);
    // NaN is the one value that differs from itself. It would pass both range tests below and
    // reach the cast, so it is turned into 0 here.
    if (!(number == number)) return 0;
    // The literal rounds to 2^63 as a double, one more than INT64_MAX. The test must therefore be
    // >= and not >: a value of exactly 2^63 does not fit, while the next smaller double does.
    if (number >= 9223372036854775807.0) return INT64_MAX;
    if (number <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(number);
}

// Zero and negative values of the first key count as not given, so
// {"build":0,"latest_build":10402} yields 10402. The result can still be zero or negative when the
// fallback is.
int64_t IntegerMember(const VJsonValue* object, const char* key, const char* fallback) {
    const int64_t number = IntegerMember(object, key);
    return number > 0 ? number : IntegerMember(object, fallback);
}

// Writes the comma first, so at least one member must already stand in the object.
// BuildUpdateReply guarantees it by opening with "ok". The key is not escaped and has to be a
// plain literal.
void AppendKey(VString& out, const char* key) {
    out.AppendCStr(",\"");
    out.AppendCStr(key);
    out.AppendCStr("\":");
}

// Only value is escaped; prefix goes in as it is and must hold nothing that JSON needs escaped.
void AppendStringMember(VString& out, const char* key, const char* prefix, const VString& value) {
    AppendKey(out, key);
    out.AppendChar('"');
    out.AppendCStr(prefix);
    out.Append(VWebShellWin::JsonEscape(value.Data()));
    out.AppendChar('"');
}

void AppendNumberMember(VString& out, const char* key, uint64_t value) {
    AppendKey(out, key);
    out.Append(VString::Format("%llu", static_cast<unsigned long long>(value)));
}

// The first override file found: the data folder under the roaming, the local and the maker's
// local folder, then the slug under the roaming and the local folder. A system without such a
// folder is skipped, so no file is looked up relative to the working folder.
VString FindUpdateOverride(const VString& dataDir, const VString& slug) {
    const VString roaming = VGetAppDataDir();
    const VString local = VGetLocalAppDataDir();
    const VString folders[] = {
        dataDir.IsEmpty() || roaming.IsEmpty() ? VString() : VPathJoin(roaming, dataDir),
        dataDir.IsEmpty() || local.IsEmpty() ? VString() : VPathJoin(local, dataDir),
        dataDir.IsEmpty() || local.IsEmpty() ? VString()
                                             : VPathJoin(VPathJoin(local, VString("Orvane")), dataDir),
        roaming.IsEmpty() ? VString() : VPathJoin(roaming, slug),
        local.IsEmpty() ? VString() : VPathJoin(local, slug),
    };
    // Order decides: the first folder with a non-empty file wins and the later ones are not read.
    // An empty file counts as none. The slug and dataDir must have passed IsSlug before they get
    // here, since they become folder names.
    for (const VString& folder : folders) {
        VString text = VWebShellWin::ReadUpdateOverride(folder);
        if (!text.IsEmpty()) return text;
    }
    return VString();
}

}  // namespace

// One check handed to its thread, which answers the reply and frees the task.
struct VUpdateCheckTask {
    VString slug;
    // Used only for the user agent of the request. It may be empty, in which case the slug takes
    // its place.
    VString appName;
    VString currentVersion;
    uint64_t currentBuild = 0;
    VString siteUrlZh;
    VString siteUrlEn;
    // The one of the two site addresses that matches the chosen language. It is also the download
    // address whenever the manifest gives no acceptable one.
    VString siteUrl;
    // Serves twice: as the address the thread requests, and in BuildUpdateReply as one of the
    // hosts a download may come from.
    VString checkUrl;
    VWebReply reply;  // released with the task: "EDROPPED" when nothing was sent

    VELMOR_HEAP_OPERATORS
};

// A null or empty argument keeps the value already set. The origin must come without a trailing
// slash, because "/" plus the slug and "/api/v1/..." are appended to it directly.
void VWebShellWin::SetUpdateService(const char* platformOrigin, const char* appDomain) {
    if (platformOrigin && *platformOrigin) PlatformOriginSetting() = platformOrigin;
    if (appDomain && *appDomain) AppDomainSetting() = appDomain;
}

VString VWebShellWin::PlatformOrigin() { return PlatformOriginSetting(); }
VString VWebShellWin::AppDomain() { return AppDomainSetting(); }

VString VWebShellWin::JsonEscape(const char* text) { return VJsonEscape(text); }

VString VWebShellWin::PercentEncode(const VString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    VString out;
    // Worst case, in which each byte becomes three characters.
    out.Reserve(text.Length() * 3);
    for (int32_t i = 0; i < text.Length(); ++i) {
        // The cast to unsigned matters: where char is signed, a UTF-8 byte such as 0xC3 would be
        // negative and index outside kHex. As 195 it gives 12 and 3, so "%C3".
        const auto c = static_cast<uint8_t>(text.Data()[i]);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.AppendChar(char(c));
        } else {
            out.AppendChar('%');
            out.AppendChar(kHex[c >> 4]);
            out.AppendChar(kHex[c & 15]);
        }
    }
    return out;
}

// Accepts only the lower-case scheme followed by a host. Spaces, control bytes and DEL are refused
// anywhere in the text, while bytes above 127 are let through. The text is only inspected, not
// changed or decoded.
bool VWebShellWin::IsSafeHttpsUrl(const char* url) {
    if (!url || std::strncmp(url, "https://", 8) != 0) return false;
    const char* rest = url + 8;
    if (!*rest || *rest == '#' || *rest == '/' || *rest == '?' || *rest == '@') return false;
    bool inAuthority = true;
    for (const char* p = rest; *p; ++p) {
        const auto c = static_cast<uint8_t>(*p);
        if (c <= 0x20 || c == 0x7f) return false;
        if (c == '/' || c == '?' || c == '#') inAuthority = false;
        // Before the first "/", "?" or "#", an "@" would turn the text in front of it into user
        // information and move the host behind it, and browsers read a backslash as a slash. Later
        // in the address, "@" is ordinary and allowed.
        if (inAuthority && (c == '@' || c == '\\')) return false;
    }
    return true;
}

// Packs a version as major * 10000 + minor * 100 + patch: "v1.4.2" gives (1 * 100 + 4) * 100 + 2 =
// 10402. The order of versions is kept only while minor and patch stay below 100. Null, empty or
// text without a leading number gives 0, which callers read as unknown.
uint64_t VWebShellWin::VersionToNumber(const char* version) {
    if (!version || !*version) return 0;
    const char* p = version;
    if (*p == 'v' || *p == 'V') ++p;
    // Moves the shared p past the digits it reads. With no digit at p it returns 0 and leaves p
    // where it is, so the tests for "." that follow look at the right character.
    auto digits = [&p]() {
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') value = value * 10 + uint64_t(*p++ - '0');
        return value;
    };
    const uint64_t major = digits();
    uint64_t minor = 0;
    uint64_t patch = 0;
    if (*p == '.') {
        ++p;
        minor = digits();
        // The second dot counts only with a digit behind it, so "1.4.x" gives 10400. Whatever
        // follows the patch is ignored: "1.4.2-beta" gives 10402.
        if (p[0] == '.' && p[1] >= '0' && p[1] <= '9') {
            ++p;
            patch = digits();
        }
    }
    return (major * 100 + minor) * 100 + patch;
}

// Tries two forms of address. First the platform host followed by the slug as the first path
// segment, where "notes?x=1" gives "notes"; then the slug as the name in front of the application
// domain. The result is raw text, empty when neither form fits, and the caller still has to pass
// it through IsSlug.
VString VWebShellWin::AppSlugFromSiteUrl(const VString& url) {
    const VString origin = PlatformOriginSetting();
    const int32_t scheme = origin.Find("://");
    VString host = scheme >= 0 ? origin.SubstrFrom(scheme + 3) : origin;
    host.AppendChar('/');
    // The length test covers an origin with no host: only the appended "/" would be left, and that
    // would match the first slash of nearly any address.
    const int32_t at = host.Length() > 1 ? url.Find(host.Data()) : -1;
    if (at >= 0) {
        const int32_t start = at + host.Length();
        int32_t end = start;
        while (end < url.Length() && std::strchr("?#/", url.Data()[end]) == nullptr) ++end;
        if (end > start) return url.Substr(start, end - start);
    }
    const int32_t slash = url.Find("://");
    if (slash < 0) return VString();
    const VString domain = AppDomainSetting();
    const int32_t dot = domain.FindChar('.');
    // Only the first label of the domain is compared, so the same name under another ending is
    // recognised too. With the default setting the needle is ".orvane.", and a host starting
    // "notes.orvane." gives "notes".
    const VString label = dot > 0 ? domain.Left(dot) : domain;
    if (label.IsEmpty()) return VString();
    VString needle(".");
    needle.Append(label);
    needle.AppendChar('.');
    const int32_t start = slash + 3;
    const int32_t found = url.FindFrom(needle.Data(), start);
    // Covers both no match and a match right at the start of the host, where there is no name in
    // front of the dot.
    if (found <= start) return VString();
    return url.Substr(start, found - start);
}

VString VWebShellWin::ReadUpdateOverride(const VString& folder) {
    if (folder.IsEmpty()) return VString();
    return VReadTextFile(VPathJoin(folder, VString(kOverrideFile)), kMaxOverrideBytes);
}

// Runs on the UI thread for an override file and on the check thread for a fetched manifest. It
// therefore works from its arguments alone and must not read the process-wide settings. A failed
// check also produces a full object, with "checkedOk" false.
VString VWebShellWin::BuildUpdateReply(const VString& slug, const VString& currentVersion,
                                       uint64_t currentBuild, const VString& siteUrlZh,
                                       const VString& siteUrlEn, const VString& siteUrl,
                                       const VString& checkUrl, int32_t status, const VString& body) {
    // These starting values are the answer when no manifest can be used: latest equals current, no
    // update, and the download leads to the site page.
    VString latestVersion = currentVersion;
    uint64_t latestBuild = currentBuild;
    VString downloadUrl = siteUrl;
    VString notes;
    bool obtained = false;
    bool update = false;
    if (status == 200 && !body.IsEmpty()) {
        // Says that the service or the override file gave some text, not that it parsed. A body
        // that is not a JSON object leaves "checkedOk" true and "hasUpdate" false.
        obtained = true;
        const char* text = body.Data();
        // Steps over a UTF-8 byte order mark, which an editor may put at the head of a file and
        // which is not part of the JSON text.
        if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
        VJsonDocument manifest;
        const VJsonValue* root = manifest.Root();
        if (manifest.Parse(text) == 0 && VJsonValue::Type(root) == VJsonValue::kObject) {
            const VString version = WithoutLeadingV(StringMember(root, "version", "latest_version"));
            int64_t build = IntegerMember(root, "build", "latest_build");
            const VString download = StringMember(root, "download_url", "url");
            // Both tests are needed: the first checks the form of the address, the second its
            // host. If either fails the manifest is still used, but the download stays at siteUrl.
            if (IsSafeHttpsUrl(download.Data()) &&
                OnUpdateServiceHost(download, checkUrl, siteUrlZh, siteUrlEn))
                downloadUrl = download;
            notes = StringMember(root, "notes", "changelog");
            // An explicit build number takes precedence over the version text. Without one,
            // "1.4.2" counts as 10402, so the numbers of builds and versions must follow the same
            // scheme to be comparable.
            const uint64_t manifestBuild = build > 0 ? uint64_t(build) : VersionToNumber(version.Data());
            // Strictly greater, so the same build is no update. With 10400 running, a manifest of
            // 10402 is offered, while one of 10400 or 10300 only fills in the latest version and
            // build.
            if (manifestBuild > currentBuild) {
                update = true;
                latestBuild = manifestBuild;
                if (!version.IsEmpty()) latestVersion = version;
            } else if (!version.IsEmpty()) {
                latestVersion = version;
                if (manifestBuild != 0) latestBuild = manifestBuild;
            }
        }
    }
    VString out("{\"ok\":true");
    AppendKey(out, "checkedOk");
    out.AppendCStr(obtained ? "true" : "false");
    AppendKey(out, "hasUpdate");
    out.AppendCStr(update ? "true" : "false");
    AppendStringMember(out, "app", "", slug);
    AppendStringMember(out, "version", "", latestVersion);
    AppendStringMember(out, "currentVersion", "", currentVersion);
    AppendStringMember(out, "currentVer", "v", currentVersion);
    AppendStringMember(out, "latestVersion", "", latestVersion);
    AppendStringMember(out, "latestVer", "v", latestVersion);
    AppendNumberMember(out, "build", currentBuild);
    AppendNumberMember(out, "latestBuild", latestBuild);
    AppendStringMember(out, "downloadUrl", "", downloadUrl);
    AppendStringMember(out, "url", "", downloadUrl);
    AppendStringMember(out, "siteUrl", "", siteUrl);
    AppendStringMember(out, "officialUrl", "", siteUrl);
    AppendStringMember(out, "officialUrlZh", "", siteUrlZh);
    AppendStringMember(out, "officialUrlEn", "", siteUrlEn);
    AppendStringMember(out, "checkUrl", "", checkUrl);
    AppendStringMember(out, "notes", "", notes);
    out.AppendChar('}');
    return out;
}

void VWebShellWin::OnAppCheckUpdate(const char* arguments, VWebReply reply, void*) {
    VJsonDocument document;
    const bool parsed = arguments && *arguments && document.Parse(arguments) == 0 &&
                        VJsonValue::Type(document.Root()) == VJsonValue::kObject;
    const VJsonValue* args = parsed ? document.Root() : nullptr;

    VString siteUrlZh = args ? StringMember(args, "urlZh", "url") : VString();
    VString siteUrlEn = args ? StringMember(args, "urlEn") : VString();
    // The slug is settled first, since the default addresses, the override folders and the request
    // are built from it. Sources in order: the page's own name, then the two site addresses. A
    // result that is not a slug is replaced by the default and not repaired.
    VString slug = args ? StringMember(args, "app", "appId") : VString();
    if (slug.IsEmpty()) slug = AppSlugFromSiteUrl(siteUrlZh);
    if (slug.IsEmpty()) slug = AppSlugFromSiteUrl(siteUrlEn);
    if (!IsSlug(slug)) slug = kDefaultSlug;
    VString dataDir = args ? StringMember(args, "dataDir") : VString();
    // An empty dataDir makes FindUpdateOverride skip the three folders built from it and look
    // under the slug alone.
    if (!IsSlug(dataDir)) dataDir.Clear();
    VString version = WithoutLeadingV(args ? StringMember(args, "version", "currentVersion") : VString());
    if (version.IsEmpty()) version = kDefaultVersion;
    uint64_t build = args ? uint64_t(IntegerMember(args, "build")) : 0;
    // Each step runs only while build is still 0: "build", "currentBuild", the number of the
    // version text, then the default. A page that sends just "v2.3.4" gets 20304.
    if (build == 0 && args) build = uint64_t(IntegerMember(args, "currentBuild"));
    if (build == 0) build = VersionToNumber(version.Data());
    if (build == 0) build = kDefaultBuild;

    const VString origin = PlatformOriginSetting();
    VString defaultZh(origin);
    defaultZh.AppendChar('/');
    const VString originSlash = defaultZh;
    defaultZh.Append(slug);
    VString defaultEn("https://");
    defaultEn.Append(slug);
    defaultEn.AppendChar('.');
    defaultEn.Append(AppDomainSetting());
    // The prefix includes the slash after the origin; without it a longer host name that merely
    // begins with the same letters would pass.
    if (!IsSafeHttpsUrl(siteUrlZh.Data()) || !StartsWith(siteUrlZh, originSlash)) siteUrlZh = defaultZh;
    // The address must be the default one exactly or go on with "/" right behind it, for the same
    // reason. Letter case is ignored because the compared part is only scheme and host.
    const bool enMatches =
        siteUrlEn.Length() == defaultEn.Length()
            ? StartsWithNoCase(siteUrlEn, defaultEn)
            : StartsWithNoCase(siteUrlEn, defaultEn) && siteUrlEn.CharAt(defaultEn.Length()) == '/';
    if (!IsSafeHttpsUrl(siteUrlEn.Data()) || !enMatches) siteUrlEn = defaultEn;

    const VString lang = args ? StringMember(args, "lang") : VString();
    const bool english =
        lang.Compare("en") == 0 || lang.Compare("en-US") == 0 || VI18n::EffectiveLanguage() == 2;
    const VString siteUrl = english ? siteUrlEn : siteUrlZh;
    // Built from the settings and the slug, not from the page's site address, so a path the page
    // sent there does not end up in the request.
    VString checkUrl = english ? defaultEn : origin;
    checkUrl.AppendCStr("/api/v1/update/check?app=");
    checkUrl.Append(PercentEncode(slug));
    checkUrl.AppendCStr("&version=");
    checkUrl.Append(PercentEncode(version));
    checkUrl.AppendCStr("&build=");
    checkUrl.Append(VString::FromUInt64(build));

    // An override replaces the network request altogether. It is passed on with status 200, so it
    // goes through the same parsing and the same host test as a fetched manifest.
    const VString manifest = FindUpdateOverride(dataDir, slug);
    if (!manifest.IsEmpty()) {
        reply.SendResult(
            BuildUpdateReply(slug, version, build, siteUrlZh, siteUrlEn, siteUrl, checkUrl, 200, manifest)
                .Data());
        return;
    }
    auto* task = new VUpdateCheckTask;
    uint32_t thread = 0;
    if (task) {
        task->slug = slug;
        task->appName = args ? StringMember(args, "appName") : VString();
        task->currentVersion = version;
        task->currentBuild = build;
        task->siteUrlZh = siteUrlZh;
        task->siteUrlEn = siteUrlEn;
        task->siteUrl = siteUrl;
        task->checkUrl = checkUrl;
        task->reply = reply;
        // Once the start succeeds the thread owns the task and may already have deleted it, so
        // nothing here may touch it afterwards.
        if (VThread::Start(UpdateCheckThread, task, &thread)) {
            VThread::Detach(thread);
            return;
        }
        task->reply.Release();  // not answered: this handler answers below
        delete task;
    }
    // Reached when no task or thread could be made. Status 0 with an empty body gives the page a
    // normal result that says the check was not made, in place of an error.
    reply.SendResult(
        BuildUpdateReply(slug, version, build, siteUrlZh, siteUrlEn, siteUrl, checkUrl, 0, VString()).Data());
}

int64_t VWebShellWin::UpdateCheckThread(void* argument) {
    auto* task = static_cast<VUpdateCheckTask*>(argument);
    VString body;
    int32_t status = -1;
    {
        // The inner block destroys the fetcher before the reply is built and sent; only status and
        // body outlive it.
        VHttpUpdateFetcher fetcher;
        fetcher.requestTimeoutMs = kCheckTimeoutMs;
        fetcher.maxBody = kMaxManifestBytes;
        // A name holding control bytes is refused by the client, which then sends its own agent.
        fetcher.userAgent = task->appName.IsEmpty() ? task->slug : task->appName;
        fetcher.userAgent.AppendChar('/');
        fetcher.userAgent.Append(task->currentVersion);
        status = fetcher.GetJson(task->checkUrl.Data(), &body);
    }
    // Sent whatever the status is: anything but 200 with a body yields "checkedOk" false. It has
    // to come before the delete, which releases the reply and frees the strings used here.
    task->reply.SendResult(BuildUpdateReply(task->slug, task->currentVersion, task->currentBuild,
                                            task->siteUrlZh, task->siteUrlEn, task->siteUrl, task->checkUrl,
                                            status, body)
                               .Data());
    delete task;
    return 0;
}
