/*
 * Builds three constant theme records from two colour tables and holds the UI scale. Each record
 * starts out black, takes its palette, and then fills its control colours and metrics from
 * DeriveColors; the light record sets its own weights last. The scale is separate, changeable
 * state that is clamped when stored.
 */
#include "velmor/VelmorUI/UIWeb/VUITheme.h"

namespace {

constexpr VUIColor kBlack = {0.0f, 0.0f, 0.0f, 1.0f};

constexpr VUIColor kDarkPalette[VUITheme::kPaletteSize] = {
    {0.1f, 0.12f, 0.15f, 1},
    {0.5f, 0.5f, 0.5f, 1},
    {0.3f, 0.5f, 1, 1},
    {1, 1, 1, 1},
    {0.7f, 0.75f, 0.8f, 1},
    {0, 0, 0, 1},
    {0.45f, 0.45f, 0.5f, 1},
    {0.3f, 0.3f, 0.3f, 1},
    {0.4f, 0.4f, 0.4f, 1},
    {0.5f, 0.5f, 0.5f, 1},
    {1, 1, 1, 1},
    {0.1f, 0.1f, 0.1f, 1},
    {1, 1, 1, 1},
    {0, 0, 0, 1},
    {0, 0, 0, 1},
    {0.3f, 0.5f, 1, 0.4f},
    {0.3f, 0.3f, 0.3f, 1},
    {0.4f, 0.4f, 0.4f, 1},
    {1, 1, 1, 1},
    {0.18f, 0.18f, 0.2f, 1},
    {0.45f, 0.45f, 0.45f, 1},
    {0.7f, 0.7f, 0.7f, 1},
    {0.13f, 0.14f, 0.16f, 1},
    {0.25f, 0.45f, 0.85f, 1},
    {0.3f, 0.45f, 0.85f, 1},
    {0.5f, 0.55f, 0.65f, 1},
    {0, 0, 0, 0.35f},
    {0.25f, 0.25f, 0.25f, 1},
    {0.3f, 0.3f, 0.3f, 1},
    {0.35f, 0.35f, 0.35f, 1},
    {0.85f, 0.85f, 0.9f, 1},
};

// Same slot order as the dark table. Slot 0 sums to 0.92 + 0.93 + 0.95 = 2.8, so IsDark is false
// for the record built from it.
constexpr VUIColor kLightPalette[VUITheme::kPaletteSize] = {
    {0.92f, 0.93f, 0.95f, 1},
    {0.65f, 0.65f, 0.7f, 1},
    {0.2f, 0.45f, 0.9f, 1},
    {0.1f, 0.1f, 0.12f, 1},
    {0.4f, 0.4f, 0.45f, 1},
    {0, 0, 0, 1},
    {0.65f, 0.65f, 0.7f, 1},
    {0.85f, 0.85f, 0.88f, 1},
    {0.92f, 0.92f, 0.95f, 1},
    {0.75f, 0.75f, 0.8f, 1},
    {1, 1, 1, 1},
    {0.5f, 0.5f, 0.55f, 1},
    {1, 1, 1, 1},
    {0, 0, 0, 1},
    {0, 0, 0, 1},
    {0.3f, 0.5f, 1, 0.35f},
    {0.95f, 0.95f, 0.97f, 1},
    {0.85f, 0.85f, 0.9f, 1},
    {0.1f, 0.1f, 0.12f, 1},
    {0.85f, 0.85f, 0.88f, 1},
    {0.55f, 0.55f, 0.6f, 1},
    {0.35f, 0.35f, 0.4f, 1},
    {1, 1, 1, 1},
    {0.2f, 0.45f, 0.9f, 1},
    {0.85f, 0.9f, 1, 1},
    {0.65f, 0.65f, 0.7f, 1},
    {0, 0, 0, 0.2f},
    {0.98f, 0.98f, 1, 1},
    {0.92f, 0.95f, 1, 1},
    {0.88f, 0.92f, 1, 1},
    {0.1f, 0.1f, 0.12f, 1},
};

// Control slot n takes palette slot kControlSource[n]; slots 10, 11 change the alpha and 13 is
// opaque white (below).
constexpr int32_t kControlSource[VUITheme::kControlColorCount] = {0, 7, 8, 19, 1, 1,  3, 4,
                                                                  6, 2, 2, 2,  2, -1, 0};

// The array reference accepts only a table of exactly kPaletteSize colours. The light weights must
// follow DeriveColors, which would put weights[1] to weights[3] back to 0, 0 and 0.45.
VUITheme MakeTheme(const VUIColor (&palette)[VUITheme::kPaletteSize], bool light) {
    VUITheme theme;
    for (int32_t i = 0; i < VUITheme::kPaletteSize; ++i) theme.palette[i] = palette[i];
    theme.DeriveColors();
    if (light) {
        theme.weights[0] = 0.06f;
        theme.weights[1] = 0.08f;
        theme.weights[2] = 0.12f;
        theme.weights[3] = 0.16f;
    }
    return theme;
}

// Built in this order before main: the current record, the spare dark record, the light record.
const VUITheme g_currentTheme = MakeTheme(kDarkPalette, false);
const VUITheme g_spareDarkTheme = MakeTheme(kDarkPalette, false);
const VUITheme g_lightTheme = MakeTheme(kLightPalette, true);

float g_uiScale = 1.0f;

}  // namespace

VUITheme::VUITheme() {
    for (VUIColor& c : palette) c = kBlack;
    for (VUIColor& c : controls) c = kBlack;
    factors[0] = 4.0f;
    factors[1] = factors[2] = 1.0f;
    weights[0] = 0.0f;
    // Writes weights[3] as 0.45, so the line that makes it 1 has to come after this call.
    SetDefaultMetrics();
    weights[3] = 1.0f;
}

// Runs in the constructor and again in every DeriveColors, so a metric changed by hand is lost at
// the next derivation.
void VUITheme::SetDefaultMetrics() {
    static constexpr int32_t kSmall[3] = {4, 8, 12};
    static constexpr int32_t kSpacings[5] = {4, 8, 12, 16, 24};
    static constexpr float kFloatA[3] = {1, 2, 4};
    static constexpr float kFloatB[4] = {1, 8, 2, 16};
    static constexpr int32_t kWidths[3] = {120, 200, 320};
    static constexpr int32_t kFontSizes[4] = {13, 16, 20, 28};
    for (int32_t i = 0; i < 3; ++i) smallSpacings[i] = kSmall[i];
    for (int32_t i = 0; i < 5; ++i) spacings[i] = kSpacings[i];
    for (int32_t i = 0; i < 3; ++i) floatMetricsA[i] = kFloatA[i];
    for (int32_t i = 0; i < 4; ++i) floatMetricsB[i] = kFloatB[i];
    floatMetric = 4.0f;
    for (int32_t i = 0; i < 3; ++i) widths[i] = kWidths[i];
    for (int32_t i = 0; i < 4; ++i) fontSizes[i] = kFontSizes[i];
    weights[1] = weights[2] = 0.0f;
    weights[3] = 0.45f;
}

void VUITheme::DeriveColors() {
    SetDefaultMetrics();
    for (int32_t i = 0; i < kControlColorCount; ++i) {
        const int32_t source = kControlSource[i];
        // The sign is tested before palette is indexed, since -1 stands for no source. Control
        // slot 3, for example, copies palette slot 19.
        controls[i] = source < 0 ? VUIColor{1, 1, 1, 1} : palette[source];
    }
    // Slots 9 to 12 all copy palette slot 2; these two then differ from it only in alpha. This
    // must follow the loop, which would overwrite it.
    controls[10].alpha = 0.16f;
    controls[11].alpha = 0.38f;
    factors[0] = 6.0f;
    factors[1] = factors[2] = 1.0f;
}

// The channels count equally and alpha is ignored; a sum of exactly 1.5 is not dark.
bool VUITheme::IsDark() const { return palette[0].red + palette[0].green + palette[0].blue < 1.5f; }

const VUITheme* VUITheme::Current() { return &g_currentTheme; }
const VUITheme* VUITheme::SpareDark() { return &g_spareDarkTheme; }
const VUITheme* VUITheme::Light() { return &g_lightTheme; }

void VUISetDpiScale(float scale) {
    // NaN fails both comparisons and becomes 1.
    if (!(scale >= 1.0f)) scale = 1.0f;
    // Infinity passes the first test and is cut to 4 here.
    if (scale > 4.0f) scale = 4.0f;
    g_uiScale = scale;
}

float VUIStoredDpiScale() { return g_uiScale; }
