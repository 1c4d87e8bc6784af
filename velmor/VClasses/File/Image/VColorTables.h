// Published colour constants used by colour management.
#pragma once

// IEC 61966-2-1 §5.2: CIE XYZ (D65) to linear sRGB.
constexpr float kXyzD65ToSrgb[9] = {3.2404542f, -1.5371385f, -0.4985314f,
                                    -0.969266f, 1.8760108f,  0.041556f,
                                    0.0556434f, -0.2040259f, 1.0572252f};

// The ICC profile connection space is D50 (ICC.1:2010 §6.3.4.3); this is the sRGB matrix above
// composed with Bradford adaptation from D50 to D65.
constexpr float kXyzD50ToSrgb[9] = {3.133856f,   -1.6168667f, -0.4906146f,
                                    -0.9787684f, 1.9161415f,  0.033454f,
                                    0.0719453f,  -0.2289914f, 1.4052427f};

// Bradford cone-response matrix and its inverse (ICC.1:2010 Annex E).
constexpr float kBradford[9] = {0.8951f, 0.2664f, -0.1614f, -0.7502f, 1.7135f, 0.0367f, 0.0389f, -0.0685f, 1.0296f};
constexpr float kBradfordInverse[9] = {0.9869929f, -0.1470543f, 0.1599627f, 0.4323053f, 0.5183603f,
                                       0.0492912f, -0.0085287f, 0.0400428f, 0.9684867f};

// CIE D65 white point, Y normalised to 1.
constexpr float kD65White[3] = {0.95047f, 1.0f, 1.08883f};
