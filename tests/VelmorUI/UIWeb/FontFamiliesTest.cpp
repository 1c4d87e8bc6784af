// Font family lists cut to the families the system has: the list reading with a given answer,
// and the answers of fontconfig for an installed family, a missing one and a strong alias (in a
// child process with its own configuration, since fontconfig reads it once per process).
#include "velmor/VelmorUI/UIWeb/VFontFamilies.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A child started with VELMOR_FONT_FAMILY_PROBE prints whether that family is present and ends
// before any test runs.
const bool g_fontProbeChild = [] {
    const char* family = std::getenv("VELMOR_FONT_FAMILY_PROBE");
    if (!family) return false;
    std::printf("%d", VFontFamilyIsPresent(VString(family), nullptr) ? 1 : 0);
    std::fflush(stdout);
    std::_Exit(0);
    return true;
}();

bool FakePresent(const VString& family, void*) {
    return family.CompareNoCase("DejaVu Sans") == 0 || family.CompareNoCase("Noto Sans CJK SC") == 0;
}

std::string Keep(const char* list) {
    const VString kept = VFontFamilyListKeepPresent(list, int32_t(std::strlen(list)), FakePresent, nullptr);
    return std::string(kept.Data(), size_t(kept.Length()));
}

TEST(FontFamilies, ListKeepsPresentAndGenericFamilies) {
    struct Case {
        const char* list;
        const char* kept;
    };
    static const Case kCases[] = {
        {"-apple-system,'Segoe UI','PingFang SC','Microsoft YaHei',sans-serif", "sans-serif"},
        {"'Noto Sans CJK SC', 'Segoe UI', sans-serif", "'Noto Sans CJK SC',sans-serif"},
        {"\"Segoe UI\",\"dejavu sans\" , MONOSPACE", "\"dejavu sans\",MONOSPACE"},
        {"DejaVu Sans, Arial", "DejaVu Sans"},
        {"'SFMono-Regular',Consolas,monospace", "monospace"},
        // A quoted generic name is a family name like any other.
        {"'sans-serif',DejaVu Sans", "DejaVu Sans"},
        // Nothing would be left, or the list cannot be read: the list as given.
        {"Arial,'Segoe UI'", "Arial,'Segoe UI'"},
        {"'Segoe UI,sans-serif", "'Segoe UI,sans-serif"},
        {"Arial,,sans-serif", "Arial,,sans-serif"},
        {"sans-serif,", "sans-serif,"},
    };
    for (const Case& c : kCases) EXPECT_EQ(Keep(c.list), c.kept) << c.list;
    EXPECT_EQ(Keep(""), "");
}

// The family of an installed font as fontconfig names it, empty when fc-list is missing.
std::string InstalledFamily() {
    if (!vtest::HaveTool("fc-list")) return std::string();
    const std::string listed = vtest::OutText(vtest::RunTool({"fc-list", ":", "family"}));
    return listed.substr(0, listed.find_first_of(",\n"));
}

// Whether a child process with the fontconfig configuration file config (none: the system's)
// finds family present: "1" or "0".
std::string ProbeInChild(const std::string& family, const std::string& config) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return std::string();
    self[n] = '\0';
    std::vector<std::string> argv = {"env", "VELMOR_FONT_FAMILY_PROBE=" + family};
    if (!config.empty()) argv.push_back("FONTCONFIG_FILE=" + config);
    argv.push_back(self);
    const vtest::ToolResult r = vtest::RunTool(argv);
    return r.exitCode == 0 ? vtest::OutText(r) : std::string();
}

TEST(FontFamilies, FontconfigAnswers) {
    const std::string installed = InstalledFamily();
    if (installed.empty()) GTEST_SKIP() << "fc-list (fontconfig) names no font family";
    EXPECT_TRUE(VFontFamilyIsPresent(VString(installed.c_str()), nullptr)) << installed;
    EXPECT_FALSE(VFontFamilyIsPresent(VString("Velmor Missing Family 7f3a"), nullptr));
    // Asked again, the remembered answers are the same.
    EXPECT_TRUE(VFontFamilyIsPresent(VString(installed.c_str()), nullptr));
    EXPECT_FALSE(VFontFamilyIsPresent(VString("velmor missing family 7f3a"), nullptr));

    // An alias bound strongly to an installed family is present; a weak one is not.
    vtest::TempDir dir;
    const std::string config = dir.Path() + "/fonts.conf";
    const std::string text =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
        "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
        "  <alias binding=\"strong\"><family>Velmor Strong Alias</family>"
        "<prefer><family>" +
        installed +
        "</family></prefer></alias>\n"
        "  <alias binding=\"weak\"><family>Velmor Weak Alias</family>"
        "<prefer><family>" +
        installed + "</family></prefer></alias>\n</fontconfig>\n";
    ASSERT_TRUE(vtest::WriteFile(config, text));
    EXPECT_EQ(ProbeInChild("Velmor Strong Alias", config), "1");
    EXPECT_EQ(ProbeInChild("Velmor Weak Alias", config), "0");
    EXPECT_EQ(ProbeInChild("Velmor Strong Alias", ""), "0");
    EXPECT_FALSE(g_fontProbeChild);
}

}  // namespace
