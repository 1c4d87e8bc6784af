// VUITheme: the native UI layer's look as data. A palette of 31 RGBA colours, 15 control colours
// derived from it, spacings, widths, font sizes and a few weights, and twelve text slots. Three
// records are built before main: the current theme (dark), a second dark record with the same
// palette, and a light record. The only reader in this program is the host window, which turns a
// dark current theme into GTK's dark variant so that native dialogs match the page.
//
// The records never change after start-up, so readers need no lock.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

struct VUIColor {
    float red;    // 0 to 1
    float green;  // 0 to 1
    float blue;   // 0 to 1
    float alpha;  // 0 (transparent) to 1 (opaque)
};

class VUITheme {
public:
    static constexpr int32_t kPaletteSize = 31;
    static constexpr int32_t kControlColorCount = 15;
    static constexpr int32_t kLabelCount = 12;

    // Every colour opaque black, labels empty, factors 4, 1, 1, weights 0, 0, 0, 1, metrics as
    // SetDefaultMetrics writes them.
    VUITheme();

    // Spacings, float metrics, widths and font sizes; weights 2 to 4 become 0, 0, 0.45. Colours,
    // labels, the factors and the first weight stay.
    void SetDefaultMetrics();
    // SetDefaultMetrics, then the control colours from the palette; factors 6, 1, 1.
    void DeriveColors();
    // The red, green and blue of palette slot 0 sum to less than 1.5.
    bool IsDark() const;

    // The current theme: the first dark record, for the life of the process.
    static const VUITheme* Current();
    static const VUITheme* SpareDark();
    static const VUITheme* Light();

    VUIColor palette[kPaletteSize];         // slot 0 is the background
    VString labels[kLabelCount];            // empty in every record
    VUIColor controls[kControlColorCount];  // derived from the palette
    float factors[3];                       // 4, 1, 1; the first is 6 after derivation
    int32_t smallSpacings[3];               // pixels
    int32_t spacings[5];                    // pixels
    float floatMetricsA[3];                 // pixels
    float floatMetricsB[4];                 // pixels
    float floatMetric;                      // pixels
    float weights[4];                       // 0 to 1
    int32_t widths[3];                      // pixels
    int32_t fontSizes[4];                   // pixels
};

// The UI scale: clamped to [1, 4] and stored; nothing in the program reads it back.
void VUISetDpiScale(float scale);
float VUIStoredDpiScale();
