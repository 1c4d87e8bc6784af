// The program's command line, its window-size rules and the page's navigation filter.
#include "Apps/OVPDF/shell/PDFAppHost.h"
#include "Apps/OVPDF/shell/PDFBridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts a program name in front because the parser skips the first argument, as in a real argv. The
// vector is taken by value, so the insert touches only this copy.
PDFAppOptions Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "ovpdf");
    return ParsePDFAppOptions(int(args.size()), args.data());
}

}  // namespace

TEST(AppOptions, ReadLeftToRight) {
    PDFAppOptions o = Parse({"--shot", "--devtools"});  // the next argument is the file, whatever it is
    EXPECT_STREQ(o.shotPath.Data(), "--devtools");
    EXPECT_FALSE(o.devtools);
    // With no argument after it, --shot falls back to a default picture name.
    EXPECT_STREQ(Parse({"a.pdf", "--shot"}).shotPath.Data(), "ovpdf.png");
    // The unknown option -x is passed over, the first plain argument becomes the file and the
    // second is ignored, while switches after them still count.
    o = Parse({"-x", "first.pdf", "second.pdf", "--devtools", "--automation"});
    EXPECT_STREQ(o.openPath.Data(), "first.pdf");
    EXPECT_TRUE(o.devtools && o.automation);
    EXPECT_TRUE(o.shotPath.IsEmpty());
    // Unlike --shot, --selftest doesn't take a following argument that starts with a dash: -v is
    // left alone and the report keeps its default name.
    o = Parse({"--selftest", "-v"});
    EXPECT_TRUE(o.selftest);
    EXPECT_STREQ(o.selftestReport.Data(), "ovpdf_selftest.txt");
    EXPECT_STREQ(Parse({"--selftest", "r.txt"}).selftestReport.Data(), "r.txt");
    // An equals sign with nothing after it gives an empty report path, not the default one.
    o = Parse({"--selftest="});
    EXPECT_TRUE(o.selftest && o.selftestReport.IsEmpty());
    // --help and -h end the reading: the usage is printed without a window.
    for (const char* help : {"--help", "-h"}) {
        o = Parse({"a.pdf", help, "--selftest"});
        EXPECT_TRUE(o.help) << help;
        EXPECT_FALSE(o.selftest) << help;
    }
    EXPECT_FALSE(Parse({"a.pdf"}).help);
    EXPECT_NE(std::string(PDFAppUsage()).find("Usage: ovpdf"), std::string::npos);
}

// Start sizes are judged per dimension, so one bad value leaves the other alone: 700 x 600 keeps
// its height and gets width 1200, while 3841 x 499 fails on both and becomes 1200 x 780. The
// limits themselves, such as 780 x 500, are kept.
TEST(AppOptions, WindowSizeRules) {
    struct Case {
        int32_t savedW, savedH, w, h;
    } starts[] = {
        {700, 600, 1200, 600}, {3840, 2160, 3840, 2160}, {3841, 499, 1200, 780}, {780, 500, 780, 500}};
    for (const Case& c : starts) {
        int32_t w = 0, h = 0;
        PDFStartWindowSize(c.savedW, c.savedH, &w, &h);
        EXPECT_EQ(w, c.w) << c.savedW;
        EXPECT_EQ(h, c.h) << c.savedH;
    }
    // Saving accepts a wider range than starting does: 7680 may be saved, yet a saved width of
    // 3841 already falls back at start.
    EXPECT_TRUE(PDFIsSavableWindowSize(640, 420));
    EXPECT_TRUE(PDFIsSavableWindowSize(7680, 4320));
    EXPECT_FALSE(PDFIsSavableWindowSize(1000, 400));  // a window restored to 1000 x 400 is not saved
    EXPECT_FALSE(PDFIsSavableWindowSize(639, 800));
    EXPECT_FALSE(PDFIsSavableWindowSize(7681, 800));
}

namespace {

// Records the addresses the filter hands out; the other overrides are inert.
class UrlHost final : public PDFAppHost {
public:
    void BeginMoveOrResize(int32_t) override {}
    void Minimize() override {}
    void ToggleMaximize() override {}
    bool RequestClose() override { return true; }
    void OnPageReady() override {}
    bool UsesNativeChrome() override { return false; }
    void OpenExternalUrl(const VString& url) override { opened.emplace_back(url.Data()); }
    void RevealInExplorer(const VString&) override {}
    VUIWindow* GetWindow() override { return nullptr; }
    bool LaunchInverseSearch(const VString&, const VString&, int32_t) override { return false; }
    std::vector<std::string> opened;
};

}  // namespace

TEST(AppOptions, NavigationFilterKeepsThePage) {
    UrlHost host;
    // cancel is the filter's return value, true when the page must not navigate; handedOut says
    // whether the host also received the address.
    struct Case {
        const char* url;
        bool cancel;
        bool handedOut;
    } cases[] = {
        {"velmor://app/", false, false},
        {"velmor://app/#x", false, false},
        {"about:blank", false, false},
        {"https://x.invalid/a", true, true},
        {"http://x.invalid/", true, true},
        {"mailto:a@x.invalid", true, true},
        {"file:///etc/passwd", true, false},
        {"javascript:alert(1)", true, false},
        {"velmor://evil/", true, false},
        {"velmor://app.evil/", true, false},
        {"about:blankx", true, false},
        {"data:text/html,<b>", true, false},
        {"", true, false},
    };
    for (const Case& c : cases) {
        // The host is shared by the cases, so without this the count would include earlier
        // addresses.
        host.opened.clear();
        EXPECT_EQ(PDFNavigationFilter(c.url, &host), c.cancel) << c.url;
        EXPECT_EQ(host.opened.size(), c.handedOut ? 1u : 0u) << c.url;
    }
    EXPECT_TRUE(PDFNavigationFilter("https://x.invalid/", nullptr));  // no host: dropped
}
