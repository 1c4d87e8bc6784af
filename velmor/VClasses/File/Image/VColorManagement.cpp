#include "File/Image/VColorManagement.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "File/Image/VColorTables.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int64_t kMaxProfile = int64_t(1) << 30;

double S15Fixed16(const uint8_t* p) { return double(int32_t(VLoadBe32(p))) / 65536.0; }

bool Inside(int32_t length, uint32_t offset, uint32_t size) {
    return uint64_t(offset) + size <= uint64_t(length);
}

// Products of 3 x 3 row-major matrices.
void Multiply(const double a[9], const double b[9], double out[9]) {
    double r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    std::memcpy(out, r, sizeof r);
}

void ToDouble(const float in[9], double out[9]) {
    for (int i = 0; i < 9; ++i) out[i] = in[i];
}

// The 8-bit sRGB encoding of a linear value (IEC 61966-2-1 §5.2).
uint8_t EncodeDirect(double x) {
    if (!(x > 0)) return 0;
    if (x >= 1) return 255;
    if (x <= 0.0031308) return uint8_t(int32_t(x * 12.92 * 255 + 0.5));
    double v = (1.055 * std::pow(x, 1.0 / 2.4) - 0.055) * 255 + 0.5;
    if (v < 0) return 0;
    if (v > 255) return 255;
    return uint8_t(int32_t(v));
}

void SrgbTable(float table[256]) {
    for (int i = 0; i < 256; ++i) table[i] = VSrgbToLinear(float(i) / 255.0f);
}

bool PowerTable(double gamma, float table[256]) {
    if (!std::isfinite(gamma) || !(gamma > 0.01) || gamma > 32) return false;
    table[0] = 0;
    table[255] = 1;
    for (int i = 1; i < 255; ++i) table[i] = float(std::pow(i / 255.0, gamma));
    return true;
}

bool SkipAsSrgb(const float m[9], const float* r, const float* g, const float* b) {
    float c = VSrgbToLinear(128.0f / 255.0f);
    return VColorIsNearIdentity(m, 0.02f) && std::fabs(r[128] - c) < 0.015f &&
           std::fabs(g[128] - c) < 0.015f && std::fabs(b[128] - c) < 0.015f;
}

}  // namespace

float VSrgbToLinear(float x) {
    if (x <= 0.04045f) return x / 12.92f;
    return float(std::pow((x + 0.055) / 1.055, 2.4));
}

bool VColorIsNearIdentity(const float matrix[9], float tolerance) {
    for (int i = 0; i < 9; ++i) {
        float want = (i % 4 == 0) ? 1.0f : 0.0f;
        if (!(std::fabs(matrix[i] - want) <= tolerance)) return false;
    }
    return true;
}

void VColorApplyTransform(const float matrix[9], const float* red, const float* green, const float* blue,
                          uint8_t* pixels, int32_t count) {
    if (!matrix || !red || !green || !blue || !pixels || count <= 0) return;
    // Large images encode through a table indexed by the square root of the linear value, which
    // spends its entries where the sRGB curve is steep and avoids a power per channel.
    uint8_t* table = nullptr;
    if (count >= kVColorTablePixels) {
        table = static_cast<uint8_t*>(VMalloc(4097));
        if (table)
            for (int k = 0; k <= 4096; ++k) {
                double v = k / 4096.0;
                table[k] = EncodeDirect(v * v);
            }
    }
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + int64_t(i) * 4;
        float l[3] = {red[p[0]], green[p[1]], blue[p[2]]};
        for (int c = 0; c < 3; ++c) {
            float v = matrix[c * 3] * l[0] + matrix[c * 3 + 1] * l[1] + matrix[c * 3 + 2] * l[2];
            uint8_t out;
            if (!(v > 0)) out = 0;
            else if (v >= 1) out = 255;
            else if (v <= 0.0031308f || !table) out = EncodeDirect(v);
            else {
                int32_t k = int32_t(std::sqrt(v) * 4096 + 0.5f);
                if (k < 0) k = 0;
                if (k > 4096) k = 4096;
                out = table[k];
            }
            p[c] = out;
        }
    }
    VFree(table);
}

bool VIccReadHeader(const uint8_t* profile, int32_t length, VIccHeader* out) {
    if (!profile || length < 132 || length > kMaxProfile) return false;
    if (std::memcmp(profile + 36, "acsp", 4) != 0) return false;
    uint32_t size = VLoadBe32(profile);
    uint32_t tags = VLoadBe32(profile + 128);
    if (size < 132 || size > kMaxProfile || tags > 100000 || uint64_t(size) < 132 + uint64_t(12) * tags)
        return false;
    if (out) {
        out->size = size;
        std::memcpy(out->cmm, profile + 4, 4);
        out->versionMajor = profile[8];
        out->versionMinor = profile[9];
        std::memcpy(out->deviceClass, profile + 12, 4);
        std::memcpy(out->colorSpace, profile + 16, 4);
        std::memcpy(out->connectionSpace, profile + 20, 4);
        std::memcpy(out->platform, profile + 40, 4);
        std::memcpy(out->creator, profile + 80, 4);
        out->tagCount = tags;
    }
    return true;
}

bool VIccReadXyz(const uint8_t* profile, int32_t length, uint32_t offset, uint32_t size, float out[3]) {
    if (!profile || length <= 0 || size < 20 || !Inside(length, offset, 20)) return false;
    const uint8_t* p = profile + offset;
    if (std::memcmp(p, "XYZ ", 4) != 0) return false;
    for (int i = 0; i < 3; ++i) out[i] = float(S15Fixed16(p + 8 + 4 * i));
    return true;
}

bool VIccReadCurve(const uint8_t* profile, int32_t length, uint32_t offset, uint32_t size, float table[256]) {
    if (!profile || length <= 0 || size < 12 || !Inside(length, offset, size)) return false;
    const uint8_t* p = profile + offset;
    if (std::memcmp(p, "curv", 4) == 0) {
        // ICC.1:2010 §10.5: n = 0 identity, n = 1 a u8Fixed8 gamma, otherwise a sampled curve.
        uint32_t n = VLoadBe32(p + 8);
        if (n > 65536 || uint64_t(size) < 12 + uint64_t(2) * n) return false;
        if (n == 0) {
            for (int i = 0; i < 256; ++i) table[i] = float(i / 255.0);
            return true;
        }
        if (n == 1) return PowerTable(VLoadBe16(p + 12) / 256.0, table);
        for (int i = 0; i < 256; ++i) {
            double pos = i / 255.0 * double(n - 1);
            uint32_t k = uint32_t(pos);
            double value;
            if (k + 1 < n) {
                double a = VLoadBe16(p + 12 + 2 * k), b = VLoadBe16(p + 12 + 2 * (k + 1));
                value = a + (b - a) * (pos - k);
            } else {
                value = VLoadBe16(p + 12 + 2 * (n - 1));
            }
            table[i] = float(value / 65535.0);
        }
        return true;
    }
    if (std::memcmp(p, "para", 4) == 0) {
        // ICC.1:2010 §10.18, parametric curve types 0 to 4.
        static constexpr uint32_t kSizes[5] = {16, 24, 28, 32, 40};
        static constexpr int kParams[5] = {0, 2, 3, 4, 6};
        uint32_t t = VLoadBe16(p + 8);
        if (t > 4 || size < kSizes[t]) return false;
        double g = S15Fixed16(p + 12);
        if (!std::isfinite(g) || !(g > 0.01) || g > 32) return false;
        double v[6] = {1, 0, 0, 0, 0, 0};
        for (int i = 0; i < kParams[t]; ++i) {
            v[i] = S15Fixed16(p + 16 + 4 * i);
            if (!std::isfinite(v[i])) return false;
        }
        double a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5];
        auto power = [g](double base) { return base <= 0 ? 0.0 : std::pow(base, g); };
        for (int i = 0; i < 256; ++i) {
            double x = i / 255.0, y;
            switch (t) {
            case 0: y = power(x); break;
            case 1: y = (a != 0 && x >= -b / a) ? power(a * x + b) : 0; break;
            case 2: y = (a != 0 && x >= -b / a) ? power(a * x + b) + c : c; break;
            case 3: y = x >= d ? power(a * x + b) : c * x; break;
            default: y = x >= d ? power(a * x + b) + e : c * x + f; break;
            }
            if (!std::isfinite(y)) y = 0;
            table[i] = float(y < 0 ? 0 : (y > 1 ? 1 : y));
        }
        return true;
    }
    return false;
}

bool VIccConvertToSrgb(const uint8_t* profile, int32_t length, uint8_t* pixels, int32_t count) {
    VIccHeader header;
    if (!profile || length < 132 || !pixels || count <= 0 || !VIccReadHeader(profile, length, &header))
        return false;
    if (std::memcmp(header.colorSpace, "RGB ", 4) != 0) return false;
    if (uint64_t(length) < 132 + uint64_t(12) * header.tagCount) return false;

    float xyz[3][3];
    bool haveXyz[3] = {false, false, false};
    float curves[3][256];
    bool haveCurve[3] = {false, false, false};
    static const char* const kXyzTags[3] = {"rXYZ", "gXYZ", "bXYZ"};
    static const char* const kTrcTags[3] = {"rTRC", "gTRC", "bTRC"};
    for (uint32_t i = 0; i < header.tagCount; ++i) {
        const uint8_t* entry = profile + 132 + 12 * i;
        uint32_t offset = VLoadBe32(entry + 4), size = VLoadBe32(entry + 8);
        for (int c = 0; c < 3; ++c) {
            // A repeated tag is read again and its outcome replaces the earlier one.
            if (std::memcmp(entry, kXyzTags[c], 4) == 0)
                haveXyz[c] = VIccReadXyz(profile, length, offset, size, xyz[c]);
            if (std::memcmp(entry, kTrcTags[c], 4) == 0)
                haveCurve[c] = VIccReadCurve(profile, length, offset, size, curves[c]);
        }
    }
    if (!haveXyz[0] || !haveXyz[1] || !haveXyz[2]) return false;
    if (!haveCurve[0]) SrgbTable(curves[0]);
    if (!haveCurve[1]) std::memcpy(curves[1], curves[0], sizeof curves[0]);
    if (!haveCurve[2]) std::memcpy(curves[2], curves[0], sizeof curves[0]);

    double columns[9], d50[9], m[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) columns[r * 3 + c] = xyz[c][r];
    ToDouble(kXyzD50ToSrgb, d50);
    Multiply(d50, columns, m);
    float mf[9];
    for (int i = 0; i < 9; ++i) mf[i] = float(m[i]);
    if (SkipAsSrgb(mf, curves[0], curves[1], curves[2])) return false;
    VColorApplyTransform(mf, curves[0], curves[1], curves[2], pixels, count);
    return true;
}

bool VConvertChromaticitiesToSrgb(float wx, float wy, float rx, float ry, float gx, float gy, float bx,
                                  float by, float gamma, uint8_t* pixels, int32_t count) {
    if (!pixels || count <= 0) return false;
    const float all[8] = {wx, wy, rx, ry, gx, gy, bx, by};
    for (float v : all)
        if (std::isnan(v) || !(v > -1e30f && v < 1e30f)) return false;
    if (wy <= 0.0001f || ry <= 0.0001f || gy <= 0.0001f || by <= 0.0001f) return false;

    // Primaries as XYZ columns with Y = 1, then scaled so that they add up to the white point.
    const double xs[3] = {rx, gx, bx}, ys[3] = {ry, gy, by};
    double p[9];
    for (int c = 0; c < 3; ++c) {
        p[c] = xs[c] / ys[c];
        p[3 + c] = 1;
        p[6 + c] = (1 - xs[c] - ys[c]) / ys[c];
    }
    double w[3] = {double(wx) / wy, 1, (1 - double(wx) - wy) / wy};
    double det = p[0] * (p[4] * p[8] - p[5] * p[7]) - p[1] * (p[3] * p[8] - p[5] * p[6]) +
                 p[2] * (p[3] * p[7] - p[4] * p[6]);
    if (!std::isfinite(det) || std::fabs(det) < 0.000001) return false;
    double inv[9] = {(p[4] * p[8] - p[5] * p[7]) / det, (p[2] * p[7] - p[1] * p[8]) / det,
                     (p[1] * p[5] - p[2] * p[4]) / det, (p[5] * p[6] - p[3] * p[8]) / det,
                     (p[0] * p[8] - p[2] * p[6]) / det, (p[2] * p[3] - p[0] * p[5]) / det,
                     (p[3] * p[7] - p[4] * p[6]) / det, (p[1] * p[6] - p[0] * p[7]) / det,
                     (p[0] * p[4] - p[1] * p[3]) / det};
    double s[3];
    for (int i = 0; i < 3; ++i) s[i] = inv[i * 3] * w[0] + inv[i * 3 + 1] * w[1] + inv[i * 3 + 2] * w[2];
    double m[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r * 3 + c] = p[r * 3 + c] * s[c];

    // Bradford adaptation from the source white to D65 (ICC.1:2010 Annex E).
    double brad[9], bradInv[9], xyzToSrgb[9];
    ToDouble(kBradford, brad);
    ToDouble(kBradfordInverse, bradInv);
    ToDouble(kXyzD65ToSrgb, xyzToSrgb);
    double src[3], dst[3];
    for (int i = 0; i < 3; ++i) {
        src[i] = brad[i * 3] * w[0] + brad[i * 3 + 1] * w[1] + brad[i * 3 + 2] * w[2];
        dst[i] = brad[i * 3] * kD65White[0] + brad[i * 3 + 1] * kD65White[1] + brad[i * 3 + 2] * kD65White[2];
        if (std::fabs(src[i]) < 0.000001) return false;
    }
    double diag[9] = {dst[0] / src[0], 0, 0, 0, dst[1] / src[1], 0, 0, 0, dst[2] / src[2]};
    double a[9], n[9];
    Multiply(bradInv, diag, a);
    Multiply(a, brad, a);
    Multiply(xyzToSrgb, a, n);
    Multiply(n, m, n);
    float nf[9];
    for (int i = 0; i < 9; ++i) nf[i] = float(n[i]);

    float table[256];
    if (!PowerTable(gamma, table)) SrgbTable(table);
    if (VColorIsNearIdentity(nf, 0.02f) && std::fabs(table[128] - VSrgbToLinear(128.0f / 255.0f)) < 0.015f)
        return false;
    VColorApplyTransform(nf, table, table, table, pixels, count);
    return true;
}

bool VConvertDisplayP3ToSrgb(uint8_t* pixels, int32_t count) {
    return VConvertChromaticitiesToSrgb(0.3127f, 0.329f, 0.68f, 0.32f, 0.265f, 0.69f, 0.15f, 0.06f, -1.0f,
                                        pixels, count);
}
