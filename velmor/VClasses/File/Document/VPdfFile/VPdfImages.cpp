// Image XObjects; see VPdfImages.h.
#include "File/Document/VPdfFile/VPdfImages.h"

#include "Data/Checksum/VChecksum.h"
#include "File/Image/VCcittFax.h"
#include "File/Image/VImageDecoder.h"
#include "File/Document/VPdfFile/VPdfFunction.h"
#include "File/Document/VPdfFile/VPdfJbig2.h"
#include "File/Document/VPdfFile/VPdfJpx.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include "Base/Container/VGrowArray.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace {

// The image dictionary's value of a key, by its full name, else its inline abbreviation.
const VPdfObject* Entry(VPdfParser& parser, const VPdfObject& image, const char* full, const char* brief) {
    const VPdfObject* value = image.DictFind(full);
    if (value == nullptr && brief != nullptr) value = image.DictFind(brief);
    return parser.Resolve(value);
}

// The picture codings a stream's last filter may name (ISO 32000-1 §7.4.6 to §7.4.9); the
// filters before it are undone by the stream loader, which passes these through.
enum class Coding { kSamples, kDct, kCcitt, kJbig2, kJpx };

Coding CodingOf(const VPdfObject* name) {
    if (name == nullptr || !name->IsName()) return Coding::kSamples;
    if (name->IsName("CCITTFaxDecode") || name->IsName("CCF")) return Coding::kCcitt;
    if (name->IsName("JBIG2Decode")) return Coding::kJbig2;
    if (name->IsName("JPXDecode")) return Coding::kJpx;
    if (name->IsName("DCTDecode") || name->IsName("DCT")) return Coding::kDct;
    return Coding::kSamples;
}

enum Space { kGray, kRgb, kCmyk, kIndexed, kLab, kTint, kOther };

constexpr int32_t kMaxComponents = 32;  // colourants of a DeviceN space we take

// VPdfFunction runs one picture may cost, counted in calculator steps: a picture past it reads its
// tints as shades of gray rather than take minutes.
constexpr int64_t kMaxTintWork = int64_t(1) << 28;

float Clamp(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

struct ColorSpace {
    Space space = kRgb;
    bool grayPalette = false;
    VByteBuffer palette;
    Space paletteBase = kRgb;               // the space the palette's entries are in (gray, RGB, CMYK or Lab)
    int32_t components = 3;                 // samples a pixel
    Space alternate = kGray;                // for Separation and DeviceN: where the tint transform leads
    VPdfFunction tint;                      // its tint transform
    float white[3] = {0.9505f, 1, 1.089f};  // Lab: the white point (XYZ)
    float labRange[4] = {-100, 100, -100, 100};  // Lab: a* and b* ranges
};

Space SpaceNamed(const VString& name) {
    if (name == "DeviceGray" || name == "G" || name == "CalGray") return kGray;
    if (name == "DeviceRGB" || name == "RGB" || name == "CalRGB") return kRgb;
    if (name == "DeviceCMYK" || name == "CMYK") return kCmyk;
    return kOther;
}

int32_t CountOf(Space space) { return space == kGray ? 1 : space == kCmyk ? 4 : 3; }

Space ReadBaseSpace(VPdfParser& parser, const VPdfObject* cs, ColorSpace* lab, int32_t depth = 0);

// An ICCBased space (ISO 32000-1 §8.6.5.5), read without colour management: its /Alternate when that
// has the profile's component count /N, else the device space of that count. Without a usable /N,
// the /Alternate, else the data colour space the profile's header names (ICC.1:2010 §7.2.6: "GRAY",
// "RGB ", "CMYK" or "Lab "), else RGB. Alternates nest at most a few deep (a loop of references ends).
Space IccSpace(VPdfParser& parser, const VPdfObject* stream, ColorSpace* lab, int32_t depth) {
    stream = parser.Resolve(stream);
    if (stream == nullptr || !stream->IsDictionary()) return kRgb;
    const VPdfObject* n = parser.Resolve(stream->DictFind("N"));
    const int32_t count =
        n != nullptr && n->IsNumber() && (n->number == 1 || n->number == 3 || n->number == 4)
            ? int32_t(n->number)
            : 0;
    const VPdfObject* alternateEntry = stream->DictFind("Alternate");
    if (alternateEntry != nullptr && depth < 4) {
        ColorSpace own;
        const Space alternate = ReadBaseSpace(parser, alternateEntry, &own, depth + 1);
        const int32_t alternateCount = alternate == kLab ? 3 : CountOf(alternate);
        if (alternate != kOther && (count == 0 || count == alternateCount)) {
            if (alternate == kLab && lab != nullptr) {
                memcpy(lab->white, own.white, sizeof own.white);
                memcpy(lab->labRange, own.labRange, sizeof own.labRange);
            }
            return alternate;
        }
    }
    if (count == 1) return kGray;
    if (count == 4) return kCmyk;
    if (count == 3 || !stream->IsStream()) return kRgb;
    const VByteBuffer profile = parser.LoadStreamData(*stream);
    if (profile.Size() < 20) return kRgb;
    const uint8_t* signature = profile.Data() + 16;
    if (memcmp(signature, "GRAY", 4) == 0) return kGray;
    if (memcmp(signature, "CMYK", 4) == 0) return kCmyk;
    if (memcmp(signature, "Lab ", 4) == 0) {
        // The profile connection space's Lab: D50 white, a* and b* over -128 .. 127.
        if (lab != nullptr) {
            const float white[3] = {0.9642f, 1, 0.8249f}, range[4] = {-128, 127, -128, 127};
            memcpy(lab->white, white, sizeof white);
            memcpy(lab->labRange, range, sizeof range);
        }
        return kLab;
    }
    return kRgb;
}

// A space that is no Indexed, Separation or DeviceN one: its kind and, for Lab, its parameters.
Space ReadBaseSpace(VPdfParser& parser, const VPdfObject* cs, ColorSpace* lab, int32_t depth) {
    cs = parser.Resolve(cs);
    if (cs == nullptr) return kOther;
    if (cs->IsName()) return SpaceNamed(cs->name);
    if (!cs->IsArray() || cs->itemCount < 1) return kOther;
    const VPdfObject* first = parser.Resolve(cs->Item(0));
    if (first == nullptr || !first->IsName()) return kOther;
    if (first->IsName("ICCBased") && cs->itemCount >= 2) return IccSpace(parser, cs->Item(1), lab, depth);
    if (first->IsName("Lab") && cs->itemCount >= 2) {
        // ISO 32000-1 §8.6.5.4: /WhitePoint and /Range from the dictionary.
        const VPdfObject* d = parser.Resolve(cs->Item(1));
        if (lab != nullptr && d != nullptr && d->IsDictionary()) {
            float white[3];
            if (VPdfReadNumbers(parser, d->DictFind("WhitePoint"), white, 3) == 3 && white[1] > 0)
                for (int32_t i = 0; i < 3; ++i) lab->white[i] = white[i];
            VPdfReadNumbers(parser, d->DictFind("Range"), lab->labRange, 4);
        }
        return kLab;
    }
    return SpaceNamed(first->name);
}

ColorSpace ReadColorSpace(VPdfParser& parser, const VPdfObject& image) {
    ColorSpace out;
    const VPdfObject* cs = Entry(parser, image, "ColorSpace", "CS");
    if (cs == nullptr) return out;
    const VPdfObject* first = cs->IsArray() && cs->itemCount > 0 ? parser.Resolve(cs->Item(0)) : nullptr;
    if ((first != nullptr && (first->IsName("Indexed") || first->IsName("I"))) && cs->itemCount >= 4) {
        out.space = kIndexed;
        out.components = 1;
        out.paletteBase = ReadBaseSpace(parser, cs->Item(1), &out);
        if (out.paletteBase == kOther) out.paletteBase = kRgb;
        out.grayPalette = out.paletteBase == kGray;
        const VPdfObject* lookup = parser.Resolve(cs->Item(3));
        if (lookup != nullptr && lookup->IsString()) out.palette = parser.GetStringBytes(*lookup);
        else if (lookup != nullptr && lookup->IsStream()) out.palette = parser.LoadStreamData(*lookup);
        if (out.palette.IsEmpty()) out.space = kRgb, out.components = 3;
        return out;
    }
    // Separation (one tint) and DeviceN (one a colourant) through their alternate space and tint
    // transform (ISO 32000-1 §8.6.6.4, §8.6.6.5).
    const bool separation = first != nullptr && first->IsName("Separation") && cs->itemCount >= 4;
    const bool deviceN = first != nullptr && first->IsName("DeviceN") && cs->itemCount >= 4;
    if (separation || deviceN) {
        out.space = kTint;
        out.components = 1;
        if (deviceN) {
            const VPdfObject* names = parser.Resolve(cs->Item(1));
            out.components = names != nullptr && names->IsArray() ? names->itemCount : 0;
            if (out.components < 1 || out.components > kMaxComponents) out.components = 1;
        }
        out.alternate = ReadBaseSpace(parser, cs->Item(2), &out);
        if (out.alternate == kOther) out.alternate = kGray;
        if (!VPdfReadFunction(parser, cs->Item(3), out.tint, 0) || out.tint.inputs != out.components ||
            out.tint.outputs < CountOf(out.alternate) || (out.alternate == kLab && out.tint.outputs < 3))
            out.tint.type = -1;
        return out;
    }
    out.space = ReadBaseSpace(parser, cs, &out);
    if (out.space == kOther) out.space = kRgb;
    out.components = out.space == kLab ? 3 : CountOf(out.space);
    return out;
}

uint8_t ToByte(float v) { return uint8_t(v <= 0 ? 0 : v >= 1 ? 255 : v * 255 + 0.5f); }

// sRGB's transfer curve (IEC 61966-2-1) from linear light.
float Encode(float v) {
    v = Clamp(v, 0, 1);
    return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
}

// CIE L*a*b* (ISO 32000-1 §8.6.5.4) to sRGB: to XYZ under the space's white point, scaled to
// D65's white (a von Kries scaling in XYZ) and through the sRGB primaries.
void LabToRgb(const ColorSpace& cs, float l, float a, float b, uint8_t* rgb) {
    const float m = (l + 16) / 116, fl = m + a / 500, fn = m - b / 200;
    auto g = [](float x) { return x >= 6.0f / 29 ? x * x * x : 108.0f / 841 * (x - 4.0f / 29); };
    const float x = 0.9505f * g(fl), y = g(m), z = 1.089f * g(fn);
    rgb[0] = ToByte(Encode(3.2406f * x - 1.5372f * y - 0.4986f * z));
    rgb[1] = ToByte(Encode(-0.9689f * x + 1.8758f * y + 0.0415f * z));
    rgb[2] = ToByte(Encode(0.0557f * x - 0.2040f * y + 1.0570f * z));
    (void)cs;
}

// Colour values (0 .. 1; Lab in its own units) of a device space or Lab to RGB.
void BaseToRgb(const ColorSpace& cs, Space space, const float* c, uint8_t* rgb) {
    switch (space) {
    case kGray: rgb[0] = rgb[1] = rgb[2] = ToByte(c[0]); break;
    case kCmyk: {
        const float k = 1 - Clamp(c[3], 0, 1);
        for (int32_t i = 0; i < 3; ++i) rgb[i] = ToByte((1 - Clamp(c[i], 0, 1)) * k);
        break;
    }
    case kLab: LabToRgb(cs, c[0], c[1], c[2], rgb); break;
    default:
        for (int32_t i = 0; i < 3; ++i) rgb[i] = ToByte(c[i]);
        break;
    }
}

// One pixel's decoded components to RGB.
void PixelToRgb(const ColorSpace& cs, const float* c, uint8_t* rgb, bool runTint = true) {
    if (cs.space == kIndexed) {
        const int32_t n = cs.paletteBase == kLab ? 3 : CountOf(cs.paletteBase);
        const int64_t index = int64_t(c[0] + 0.5f);
        const int64_t at = (index < 0 ? 0 : index) * n;
        if (at + n > int64_t(cs.palette.Size())) {
            rgb[0] = rgb[1] = rgb[2] = 255;
            return;
        }
        float entry[4];
        for (int32_t i = 0; i < n; ++i) entry[i] = cs.palette.Data()[at + i] / 255.0f;
        if (cs.paletteBase == kLab) {
            // Lab entries span L* 0 .. 100 and the a*, b* ranges.
            entry[0] *= 100;
            entry[1] = cs.labRange[0] + entry[1] * (cs.labRange[1] - cs.labRange[0]);
            entry[2] = cs.labRange[2] + entry[2] * (cs.labRange[3] - cs.labRange[2]);
        }
        BaseToRgb(cs, cs.paletteBase, entry, rgb);
        return;
    }
    if (cs.space == kTint) {
        float alt[8];
        if (runTint && cs.tint.Evaluate(c, alt)) {
            BaseToRgb(cs, cs.alternate, alt, rgb);
        } else {
            // Without a transform we can evaluate, tints read as shades of gray (full tint black).
            float sum = 0;
            for (int32_t i = 0; i < cs.components; ++i) sum += Clamp(c[i], 0, 1);
            rgb[0] = rgb[1] = rgb[2] = ToByte(1 - Clamp(sum, 0, 1));
        }
        return;
    }
    BaseToRgb(cs, cs.space, c, rgb);
}

// Samples read through their /Decode ranges (ISO 32000-1 §8.9.5.2) into a colour space that the
// raw reader does not take: Separation, DeviceN, Lab, Indexed over CMYK or Lab, or any space with
// a /Decode array. Missing samples give white. Single-component spaces of up to 8 bits go through
// a table of every sample value.
void ReadMapped(const VPdfSharedBytes& samples, const ColorSpace& cs, const float* decode, int32_t width,
                int32_t height, int32_t bits, uint8_t* out) {
    const int32_t n = cs.components;
    const uint8_t* data = samples.Data();
    const int64_t size = samples.Size();
    const int64_t rowBits = int64_t(width) * n * bits;
    const int64_t rowBytes = (rowBits + 7) / 8;
    const double top = double((uint64_t(1) << bits) - 1);
    uint8_t table[256][3];
    const bool tabled = n == 1 && bits <= 8;
    if (tabled) {
        for (int32_t v = 0; v <= int32_t(top); ++v) {
            const float c = decode[0] + float(v / top) * (decode[1] - decode[0]);
            PixelToRgb(cs, &c, table[v]);
        }
    }
    float c[kMaxComponents];
    const int64_t steps = cs.tint.type == 4 ? cs.tint.program.Count() + 1 : 1;
    const bool runTint = tabled || int64_t(width) * height * steps <= kMaxTintWork;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = out + (int64_t(y) * width + x) * 4;
            p[3] = 255;
            const int64_t first = int64_t(y) * rowBytes * 8 + int64_t(x) * n * bits;
            if ((first + int64_t(n) * bits + 7) / 8 > size) {
                p[0] = p[1] = p[2] = 255;
                continue;
            }
            uint32_t raw[kMaxComponents];
            for (int32_t k = 0; k < n; ++k) {
                uint32_t v = 0;
                const int64_t at = first + int64_t(k) * bits;
                if (bits == 8) {
                    v = data[at >> 3];
                } else if (bits == 16) {
                    v = uint32_t(data[at >> 3]) << 8 | data[(at >> 3) + 1];
                } else {
                    for (int32_t b = 0; b < bits; ++b)
                        v = v << 1 | ((data[(at + b) >> 3] >> (7 - ((at + b) & 7))) & 1u);
                }
                raw[k] = v;
            }
            if (tabled) {
                p[0] = table[raw[0]][0];
                p[1] = table[raw[0]][1];
                p[2] = table[raw[0]][2];
                continue;
            }
            for (int32_t k = 0; k < n; ++k)
                c[k] = decode[2 * k] + float(raw[k] / top) * (decode[2 * k + 1] - decode[2 * k]);
            PixelToRgb(cs, c, p, runTint);
        }
    }
}

// The /Decode ranges of an image: the dictionary's when it gives two for every component, else
// the defaults (0 .. 1; 0 .. 2^bits - 1 for Indexed; L* 0 .. 100 and the a*, b* ranges for Lab).
// Tells whether the dictionary gave them.
bool ReadDecode(VPdfParser& parser, const VPdfObject* array, const ColorSpace& cs, int32_t bits,
                float* decode) {
    for (int32_t k = 0; k < cs.components; ++k) decode[2 * k] = 0, decode[2 * k + 1] = 1;
    if (cs.space == kIndexed) decode[1] = float((uint64_t(1) << bits) - 1);
    if (cs.space == kLab) {
        decode[1] = 100;
        for (int32_t i = 0; i < 4; ++i) decode[2 + i] = cs.labRange[i];
    }
    float given[2 * kMaxComponents];
    if (VPdfReadNumbers(parser, array, given, 2 * cs.components) != 2 * cs.components) return false;
    for (int32_t k = 0; k < 2 * cs.components; ++k) decode[k] = given[k];
    return true;
}

// Sample x of a row of small samples (1, 2 or 4 bits, most significant first); missing reads
// as the all-ones value.
uint32_t SmallSample(const uint8_t* data, int64_t size, int64_t rowStart, int32_t x, int32_t bits) {
    const int64_t bit = int64_t(x) * bits;
    const int64_t at = rowStart + bit / 8;
    const uint32_t mask = (1u << bits) - 1;
    if (at >= size) return mask;
    return (uint32_t(data[at]) >> (8 - bits - int32_t(bit % 8))) & mask;
}

void Put(uint8_t* p, uint32_t r, uint32_t g, uint32_t b) {
    p[0] = uint8_t(r);
    p[1] = uint8_t(g);
    p[2] = uint8_t(b);
    p[3] = 255;
}

void ReadRaw(const VPdfSharedBytes& samples, const ColorSpace& cs, int32_t width, int32_t height,
             int32_t bits, bool invert, uint8_t* out) {
    const uint8_t* data = samples.Data();
    const int64_t size = samples.Size();
    // Complete 8-bit gray or RGB samples, the common scan: one pass without per-sample checks.
    const int64_t pixels = int64_t(width) * height;
    if (bits == 8 && cs.space == kRgb && size >= pixels * 3) {
        for (int64_t i = 0; i < pixels; ++i) Put(out + i * 4, data[i * 3], data[i * 3 + 1], data[i * 3 + 2]);
        return;
    }
    if (bits == 8 && cs.space == kGray && size >= pixels) {
        for (int64_t i = 0; i < pixels; ++i) Put(out + i * 4, data[i], data[i], data[i]);
        return;
    }
    const bool small = bits == 1 || bits == 2 || bits == 4;
    const int64_t step = bits == 16 ? 2 : 1;  // 16-bit samples: the high byte
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = out + (int64_t(y) * width + x) * 4;
            const int64_t pixel = int64_t(y) * width + x;
            if (cs.space == kIndexed) {
                uint32_t index;
                if (small) {
                    // Indexed samples of 1, 2 and 4 bits are unpacked per sample (ISO 32000-1 §8.9.3).
                    const int64_t rowStart = int64_t(y) * ((int64_t(width) * bits + 7) / 8);
                    const int64_t bit = int64_t(x) * bits;
                    const int64_t at = rowStart + bit / 8;
                    index = at < size
                                ? (uint32_t(data[at]) >> (8 - bits - int32_t(bit % 8))) & ((1u << bits) - 1)
                                : 0;
                } else {
                    const int64_t at = pixel * step;
                    index = at < size ? data[at] : 0;
                }
                const uint8_t* pal = cs.palette.Data();
                const int64_t palSize = cs.palette.Size();
                if (cs.grayPalette) {
                    const uint32_t v = int64_t(index) < palSize ? pal[index] : 255;
                    Put(p, v, v, v);
                } else if (int64_t(index) * 3 + 2 < palSize) {
                    Put(p, pal[index * 3], pal[index * 3 + 1], pal[index * 3 + 2]);
                } else {
                    Put(p, 255, 255, 255);
                }
                continue;
            }
            if (small) {
                const int64_t rowStart = int64_t(y) * ((int64_t(width) * bits + 7) / 8);
                uint32_t v = SmallSample(data, size, rowStart, x, bits);
                if (bits == 1) {
                    v = v ? 255 : 0;
                    if (invert) v = 255 - v;
                } else {
                    v = bits == 2 ? v * 85 : v * 17;
                }
                Put(p, v, v, v);
                continue;
            }
            if (cs.space == kGray) {
                const int64_t at = pixel * step;
                const uint32_t v = at < size ? data[at] : 255;
                Put(p, v, v, v);
            } else if (cs.space == kCmyk) {
                const int64_t at = pixel * 4 * step;
                if (at + 3 * step >= size) {
                    Put(p, 255, 255, 255);
                    continue;
                }
                const float k = 1 - data[at + 3 * step] / 255.0f;
                Put(p, uint32_t((1 - data[at] / 255.0f) * k * 255),
                    uint32_t((1 - data[at + step] / 255.0f) * k * 255),
                    uint32_t((1 - data[at + 2 * step] / 255.0f) * k * 255));
            } else {
                const int64_t at = pixel * 3 * step;
                Put(p, at < size ? data[at] : 255, at + step < size ? data[at + step] : 255,
                    at + 2 * step < size ? data[at + 2 * step] : 255);
            }
        }
    }
}

// The single filter of an image stream, when it is /FlateDecode (a name or a one-element array),
// with the parameters the stream loader gives it (null when none); false for anything else.
bool SingleFlate(VPdfParser& parser, const VPdfObject& image, const VPdfObject** params) {
    const VPdfObject* filter = parser.Resolve(image.DictFind("Filter"));
    if (filter != nullptr && filter->IsArray() && filter->itemCount == 1)
        filter = parser.Resolve(filter->Item(0));
    if (filter == nullptr || !(filter->IsName("FlateDecode") || filter->IsName("Fl"))) return false;
    const VPdfObject* parms = parser.Resolve(image.DictFind("DecodeParms"));
    if (parms != nullptr && parms->IsArray())
        parms = parms->itemCount > 0 ? parser.Resolve(parms->Item(0)) : nullptr;
    *params = parms != nullptr && parms->IsDictionary() ? parms : nullptr;
    return true;
}

// Whether bytes open with a zlib header (RFC 1950 §2.2) as the strict decoder wants it, and not
// raw deflate data that the loader accepts by a second try.
bool ZlibFramed(const VPdfSharedBytes& bytes) {
    if (bytes.Size() < 6) return false;
    const uint32_t cmf = bytes.Data()[0], flg = bytes.Data()[1];
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20);
}

int32_t ParamOf(VPdfParser& parser, const VPdfObject* params, const char* key, int32_t fallback) {
    if (params == nullptr) return fallback;
    const VPdfObject* v = parser.Resolve(params->DictFind(key));
    return v != nullptr && v->IsNumber() ? VPdfNumberToInt32(v->number) : fallback;
}

int32_t ComponentsOf(const ColorSpace& cs) { return cs.components; }

// A soft mask's /Matte colour (ISO 32000-1 §11.6.5.3) as 0 .. 255 per RGB channel: one gray
// component or three RGB ones; false without one, or in a space the pixels no longer keep.
bool ReadMatte(VPdfParser& parser, const VPdfObject& mask, float* matte) {
    const VPdfObject* array = parser.Resolve(mask.DictFind("Matte"));
    if (array == nullptr || !array->IsArray() || (array->itemCount != 1 && array->itemCount != 3))
        return false;
    for (int32_t i = 0; i < 3; ++i) {
        const VPdfObject* v = parser.Resolve(array->Item(array->itemCount == 1 ? 0 : i));
        if (v == nullptr || !v->IsNumber() || !(v->number >= 0 && v->number <= 1)) return false;
        matte[i] = float(v->number) * 255;
    }
    return true;
}

// Colours stored pre-blended with the matte colour by their mask's alpha are brought back to
// their own values, c = m + (c' - m) / alpha, so that blending them again gives the picture once.
// Fully transparent pixels keep what they have.
void RemoveMatte(uint8_t* pixels, const uint8_t* mask, int64_t count, const float* matte) {
    for (int64_t i = 0; i < count; ++i) {
        const uint8_t alpha = mask[i * 4];
        if (alpha == 0 || alpha == 255) continue;
        uint8_t* p = pixels + i * 4;
        for (int32_t c = 0; c < 3; ++c) {
            const float v = matte[c] + (float(p[c]) - matte[c]) * 255.0f / float(alpha);
            p[c] = uint8_t(v <= 0 ? 0 : v >= 255 ? 255 : v + 0.5f);
        }
    }
}

bool Flag(VPdfParser& parser, const VPdfObject* params, const char* key, bool fallback) {
    const VPdfObject* v = params != nullptr ? parser.Resolve(params->DictFind(key)) : nullptr;
    return v != nullptr && v->kind == kVPdfBoolean ? v->boolean : fallback;
}

// CCITT fax (ISO 32000-1 Table 11) or JBIG2 data as rows of width 1-bit samples, 0 for black
// unless /BlackIs1 says otherwise. Rows of another width than the image's are cut or padded white.
bool DecodeBilevel(VPdfParser& parser, Coding coding, const VPdfObject* params, const VPdfSharedBytes& data,
                   int32_t width, int32_t height, VPdfSharedBytes& rows, bool* overLimit) {
    const int64_t limit = parser.ImageDecodeLimit();
    VByteBuffer decoded;
    int32_t columns = 0;
    if (coding == Coding::kCcitt) {
        VCcittFaxParams fax;
        fax.k = ParamOf(parser, params, "K", 0);
        fax.columns = ParamOf(parser, params, "Columns", 1728);
        fax.rows = ParamOf(parser, params, "Rows", 0);
        // The image's height bounds the rows read when /Rows does not.
        if (fax.rows <= 0) fax.rows = height;
        fax.encodedByteAlign = Flag(parser, params, "EncodedByteAlign", false);
        fax.endOfBlock = Flag(parser, params, "EndOfBlock", true);
        fax.blackIs1 = Flag(parser, params, "BlackIs1", false);
        decoded = VCcittFaxDecode(data.Data(), int32_t(data.Size()), fax, limit, overLimit);
        columns = fax.columns;
    } else {
        // Segments shared by several pictures come from /JBIG2Globals (ISO 32000-1 §7.4.7).
        VByteBuffer globals;
        const VPdfObject* shared =
            params != nullptr ? parser.Resolve(params->DictFind("JBIG2Globals")) : nullptr;
        if (shared != nullptr && shared->IsStream()) globals = parser.LoadStreamData(*shared);
        VPdfBilevelPicture picture;
        if (!VPdfJbig2Decode(data.Data(), int32_t(data.Size()), globals.Data(), int32_t(globals.Size()),
                             limit, &picture, overLimit))
            return false;
        decoded = picture.rows;
        columns = picture.width;
    }
    if (decoded.IsEmpty() || columns < 1) return false;
    if (columns != width) {
        const int64_t have = (int64_t(columns) + 7) / 8, want = (int64_t(width) + 7) / 8;
        const int64_t count = int64_t(decoded.Size()) / have;
        VByteBuffer fitted;
        if (count < 1 || !fitted.Allocate(uint32_t(want * count))) return false;
        uint8_t* o = fitted.MutableData();
        memset(o, 0xFF, size_t(want * count));
        for (int64_t r = 0; r < count; ++r)
            memcpy(o + r * want, decoded.Data() + r * have, size_t(have < want ? have : want));
        decoded = fitted;
    }
    rows = VPdfSharedBytes(decoded);
    return true;
}

// YCbCr to RGB (ITU-T T.871 §7, as JPEG 2000 files name sYCC), in place on 3 interleaved samples.
void YccToRgb(uint8_t* p, int64_t pixels, int32_t stride) {
    for (int64_t i = 0; i < pixels; ++i, p += stride) {
        const float y = p[0], cb = float(p[1]) - 128, cr = float(p[2]) - 128;
        const float rgb[3] = {y + 1.402f * cr, y - 0.344136f * cb - 0.714136f * cr, y + 1.772f * cb};
        for (int32_t c = 0; c < 3; ++c) p[c] = uint8_t(rgb[c] <= 0 ? 0 : rgb[c] >= 255 ? 255 : rgb[c] + 0.5f);
    }
}

// The picture's own colour space when the image names none or one with more colours than the
// picture has (an opacity channel without a JP2 channel definition is not colour): own is its
// samples a pixel, opacity left out.
void JpxOwnSpace(const VPdfJpxPicture& picture, int32_t own, ColorSpace* cs, int32_t* colours) {
    switch (picture.space) {
    case VPdfJpxSpace::kGray: *colours = 1; break;
    case VPdfJpxSpace::kRgb:
    case VPdfJpxSpace::kYcc: *colours = 3; break;
    case VPdfJpxSpace::kCmyk: *colours = 4; break;
    default: *colours = own >= 4 ? 4 : own >= 3 ? 3 : 1; break;
    }
    if (*colours > own) *colours = own >= 3 ? 3 : 1;
    *cs = ColorSpace();
    cs->space = *colours == 4 ? kCmyk : *colours == 3 ? kRgb : kGray;
    cs->components = *colours;
}

// A decoded picture's colour samples read in cs (colours of them; the parser reads the /Decode
// of the spaces the mapped reader takes, null for device spaces) as RGBA pixels; with useAlpha the
// samples at alpha become the opacity.
bool JpxToRgba(VPdfParser* parser, const VPdfJpxPicture& picture, const ColorSpace& cs, int32_t colours,
               int32_t alpha, bool useAlpha, VByteBuffer& pixels) {
    const int32_t n = picture.components;
    const int64_t count = int64_t(picture.width) * picture.height;
    VByteBuffer colour;
    if (!colour.Allocate(uint32_t(count * colours))) return false;
    uint8_t* c = colour.MutableData();
    const uint8_t* s = picture.samples.Data();
    for (int64_t i = 0; i < count; ++i) {
        int32_t k = 0;
        for (int32_t j = 0; j < n && k < colours; ++j)
            if (j != alpha) c[i * colours + k++] = s[i * n + j];
    }
    if (picture.space == VPdfJpxSpace::kYcc && colours == 3) YccToRgb(c, count, 3);
    VByteBuffer rgba;
    if (!rgba.Allocate(uint32_t(count * 4))) return false;
    if (parser != nullptr && (cs.space == kLab || cs.space == kTint || cs.space == kIndexed)) {
        float decode[2 * kMaxComponents];
        (void)ReadDecode(*parser, nullptr, cs, 8, decode);
        ReadMapped(VPdfSharedBytes(colour), cs, decode, picture.width, picture.height, 8, rgba.MutableData());
    } else {
        ReadRaw(VPdfSharedBytes(colour), cs, picture.width, picture.height, 8, false, rgba.MutableData());
    }
    if (useAlpha && alpha >= 0) {
        uint8_t* p = rgba.MutableData();
        for (int64_t i = 0; i < count; ++i) p[i * 4 + 3] = s[i * n + alpha];
    }
    pixels = rgba;
    return true;
}

// JPEG 2000 data as RGBA pixels (ISO 32000-1 §7.4.9): an image's /ColorSpace, when it has one, is
// applied to the picture's colour samples; otherwise the picture's own space is. With
// /SMaskInData the picture's opacity samples become the alpha channel.
bool DecodeJpx(VPdfParser& parser, const VPdfObject& image, const VPdfSharedBytes& data, int32_t* width,
               int32_t* height, VByteBuffer& pixels, bool* overLimit) {
    VPdfJpxPicture picture;
    if (!VPdfJpxDecode(data.Data(), int32_t(data.Size()), parser.ImageDecodeLimit(), &picture, overLimit))
        return false;
    const int32_t n = picture.components;
    int32_t alpha = picture.alphaComponent;
    ColorSpace cs;
    int32_t colours = 0;
    if (Entry(parser, image, "ColorSpace", "CS") != nullptr) {
        cs = ReadColorSpace(parser, image);
        colours = ComponentsOf(cs);
    }
    const int32_t own = alpha >= 0 ? n - 1 : n;
    if (colours == 0 || colours > own) JpxOwnSpace(picture, own, &cs, &colours);
    const VPdfObject* inData = Entry(parser, image, "SMaskInData", nullptr);
    const bool useAlpha = inData != nullptr && inData->IsNumber() && inData->number != 0;
    if (useAlpha && alpha < 0 && n > colours) alpha = n - 1;
    if (!JpxToRgba(&parser, picture, cs, colours, alpha, useAlpha, pixels)) return false;
    *width = picture.width;
    *height = picture.height;
    return true;
}

// Names, numbers, booleans and arrays of them: values that mean the same in any file.
bool SelfContained(const VPdfObject* value) {
    if (value == nullptr) return true;
    if (value->IsArray()) {
        for (int32_t i = 0; i < value->itemCount; ++i)
            if (!SelfContained(value->Item(i)) || value->Item(i)->IsArray()) return false;
        return true;
    }
    return value->IsName() || value->IsNumber() || value->kind == kVPdfBoolean;
}

void KeepCoded(VPdfParser& parser, const VPdfObject& image, const VPdfObject* filter,
               const VPdfObject* params, const VPdfSharedBytes& data, const VByteBuffer& pixels,
               VPdfImageCoded* coded) {
    VPdfImageCoded out;
    static const char* const kKeys[] = {"Width",  "Height",    "BitsPerComponent", "ColorSpace",
                                        "Decode", "ImageMask", "SMaskInData"};
    for (const char* key : kKeys) {
        const VPdfObject* value = image.DictFind(key);
        if (value == nullptr) continue;
        if (!SelfContained(value)) return;
        out.dictionary += "/";
        out.dictionary += key;
        out.dictionary += " ";
        out.dictionary += value->Serialize();
        out.dictionary += " ";
    }
    if (params != nullptr) {
        VPdfObject own = VPdfObject::MakeDictionary();
        for (int32_t k = 0; k < params->entryCount; ++k) {
            const VString& key = params->keys[k];
            if (key == "JBIG2Globals") {
                const VPdfObject* shared = parser.Resolve(&params->values[k]);
                if (shared != nullptr && shared->IsStream())
                    out.globals = VPdfSharedBytes(parser.LoadStreamData(*shared));
                continue;
            }
            if (!SelfContained(&params->values[k])) return;
            own.DictSet(key, params->values[k]);
        }
        out.parameters = own.Serialize();
    }
    out.filter = filter->name;
    out.data = data;
    out.pixelsAt = pixels.Data();
    out.pixelsSize = pixels.Size();
    out.pixelsCrc = VCrc32Update(pixels.Data(), int32_t(pixels.Size()), 0);
    *coded = out;
}

// The [min, max] ranges of a colour key, one pair a component; false when one is not numbers.
bool ReadKeyRanges(VPdfParser& parser, const VPdfObject& ranges, int32_t components, int32_t* low,
                   int32_t* high) {
    for (int32_t c = 0; c < components; ++c) {
        const VPdfObject* a = parser.Resolve(ranges.Item(2 * c));
        const VPdfObject* b = parser.Resolve(ranges.Item(2 * c + 1));
        if (a == nullptr || b == nullptr || !a->IsNumber() || !b->IsNumber()) return false;
        low[c] = VPdfNumberToInt32(a->number);
        high[c] = VPdfNumberToInt32(b->number);
    }
    return true;
}

// Colour-key masking (ISO 32000-1 §8.9.6.4): a pixel whose every component sample lies in its
// [min, max] range of /Mask is not painted. The samples are read from the rows as coded (before
// /Decode), components per pixel, bits each, rows byte-aligned.
void ApplyColorKey(VPdfParser& parser, const VPdfObject& ranges, const uint8_t* rows, int64_t size,
                   int32_t components, int32_t bits, int32_t width, int32_t height, uint8_t* rgba) {
    if (components < 1 || components > kMaxComponents || ranges.itemCount != 2 * components) return;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return;
    int32_t low[kMaxComponents], high[kMaxComponents];
    if (!ReadKeyRanges(parser, ranges, components, low, high)) return;
    const int64_t rowBytes = (int64_t(width) * components * bits + 7) / 8;
    for (int32_t y = 0; y < height; ++y) {
        if ((int64_t(y) + 1) * rowBytes > size) return;
        const uint8_t* row = rows + int64_t(y) * rowBytes;
        for (int32_t x = 0; x < width; ++x) {
            bool inside = true;
            for (int32_t c = 0; c < components && inside; ++c) {
                const int64_t index = int64_t(x) * components + c;
                int32_t sample;
                if (bits == 16) sample = (row[2 * index] << 8) | row[2 * index + 1];
                else if (bits == 8) sample = row[index];
                else {
                    const int64_t bit = index * bits;
                    sample = (row[bit / 8] >> (8 - bits - int32_t(bit % 8))) & ((1 << bits) - 1);
                }
                inside = sample >= low[c] && sample <= high[c];
            }
            if (inside) rgba[(int64_t(y) * width + x) * 4 + 3] = 0;
        }
    }
}

// Colour-key masking of a picture its codec decoded (JPEG, JPEG 2000): the key's ranges are compared
// with the decoded 8-bit samples, one range for gray (read from red) or three for RGB. Keys of other
// component counts (CMYK) are not applied, as the picture's own samples are gone by then.
void ApplyDecodedColorKey(VPdfParser& parser, const VPdfObject& ranges, int32_t width, int32_t height,
                          VByteBuffer& pixels) {
    const int32_t components = ranges.itemCount / 2;
    if ((components != 1 && components != 3) || ranges.itemCount != 2 * components) return;
    int32_t low[3], high[3];
    if (!ReadKeyRanges(parser, ranges, components, low, high)) return;
    const int64_t count = int64_t(width) * height;
    if (int64_t(pixels.Size()) < count * 4) return;
    uint8_t* p = pixels.MutableData();
    if (p == nullptr) return;
    for (int64_t i = 0; i < count; ++i, p += 4) {
        bool inside = true;
        for (int32_t c = 0; c < components && inside; ++c) inside = p[c] >= low[c] && p[c] <= high[c];
        if (inside) p[3] = 0;
    }
}

}  // namespace

bool VPdfImageSourceMatches(const VPdfImage& image) {
    const VPdfImageSource& s = image.source;
    if (s.data.IsEmpty() || s.pixelsAt == nullptr || image.pixels.Data() != s.pixelsAt ||
        image.pixels.Size() != s.pixelsSize || image.pixelWidth != s.pixelWidth ||
        image.pixelHeight != s.pixelHeight)
        return false;
    return VCrc32Update(image.pixels.Data(), int32_t(image.pixels.Size()), 0) == s.pixelsCrc;
}

bool VPdfImageCodedMatches(const VPdfImage& image) {
    const VPdfImageCoded& c = image.coded;
    if (c.data.IsEmpty() || c.pixelsAt == nullptr || image.pixels.Data() != c.pixelsAt ||
        image.pixels.Size() != c.pixelsSize)
        return false;
    return VCrc32Update(image.pixels.Data(), int32_t(image.pixels.Size()), 0) == c.pixelsCrc;
}

bool VPdfParser::DecodeImage(const VPdfObject& image, int32_t* width, int32_t* height, VByteBuffer& pixels,
                             VPdfSharedBytes* jpeg, bool softMask, VPdfImageSource* source,
                             const VPdfSharedBytes* samples, VPdfImageCoded* coded) {
    if (jpeg != nullptr) jpeg->Reset();
    if (source != nullptr) *source = VPdfImageSource();
    if (coded != nullptr) *coded = VPdfImageCoded();
    if (!image.IsDictionary()) return false;
    const VPdfObject* w = Entry(*this, image, "Width", "W");
    const VPdfObject* h = Entry(*this, image, "Height", "H");
    if (w == nullptr || h == nullptr || !w->IsNumber() || !h->IsNumber()) return false;
    if (!(w->number >= 1 && w->number <= VPdfLimits::kMaxImageSide && h->number >= 1 &&
          h->number <= VPdfLimits::kMaxImageSide)) {
        if ((w->number > VPdfLimits::kMaxImageSide || h->number > VPdfLimits::kMaxImageSide) &&
            imageBudget != nullptr)
            ++imageBudget->oversized;
        return false;
    }
    const int32_t imageWidth = int32_t(w->number);
    const int32_t imageHeight = int32_t(h->number);

    int32_t bits = 8;
    if (const VPdfObject* bpc = Entry(*this, image, "BitsPerComponent", "BPC");
        bpc != nullptr && bpc->IsNumber())
        bits = VPdfNumberToInt32(bpc->number);
    const VPdfObject* imageMask = Entry(*this, image, "ImageMask", "IM");
    if (imageMask != nullptr && imageMask->kind == kVPdfBoolean && imageMask->boolean) bits = 1;

    bool invert = false;
    if (const VPdfObject* decode = Entry(*this, image, "Decode", "D");
        decode != nullptr && decode->IsArray() && decode->itemCount >= 2) {
        const VPdfObject* d0 = Resolve(decode->Item(0));
        const VPdfObject* d1 = Resolve(decode->Item(1));
        const double a = d0 != nullptr && d0->IsNumber() ? d0->number : 0;
        const double b = d1 != nullptr && d1->IsNumber() ? d1->number : 1;
        invert = a > b;
    }
    // The last filter tells how the picture is coded; a picture coding before it cannot be undone.
    const VPdfObject* filter = Entry(*this, image, "Filter", "F");
    const VPdfObject* filterParams = Entry(*this, image, "DecodeParms", "DP");
    const VPdfObject* last = filter;
    const VPdfObject* lastParams = filterParams;
    if (filter != nullptr && filter->IsArray()) {
        const int32_t count = filter->itemCount;
        for (int32_t i = 0; i + 1 < count; ++i)
            if (CodingOf(Resolve(filter->Item(i))) != Coding::kSamples) return false;
        last = count > 0 ? Resolve(filter->Item(count - 1)) : nullptr;
        lastParams =
            filterParams != nullptr && filterParams->IsArray()
                ? (filterParams->itemCount >= count && count > 0 ? Resolve(filterParams->Item(count - 1))
                                                                 : nullptr)
                : (count == 1 ? filterParams : nullptr);
    } else if (filterParams != nullptr && filterParams->IsArray()) {
        lastParams = filterParams->itemCount > 0 ? Resolve(filterParams->Item(0)) : nullptr;
    }
    if (lastParams != nullptr && !lastParams->IsDictionary()) lastParams = nullptr;
    const Coding coding = CodingOf(last);

    // Flate samples: their colour space is read first, so that the inflate output is sized once.
    const VPdfObject* flateParams = nullptr;
    const bool flate = samples == nullptr && SingleFlate(*this, image, &flateParams);
    ColorSpace cs;
    if (flate) {
        cs = ReadColorSpace(*this, image);
        const int64_t rowBytes = (int64_t(imageWidth) * ComponentsOf(cs) * bits + 7) / 8;
        flateHint_ = int64_t(imageHeight) * (rowBytes + (ParamOf(*this, flateParams, "Predictor", 1) >= 10));
    }
    // JPEG data stays where it lies in the file: the image keeps a share of the file's bytes.
    const VPdfSharedBytes data = samples != nullptr ? *samples : LoadStreamBytes(image);
    flateHint_ = 0;
    if (data.IsEmpty()) return false;

    int32_t outWidth = 0;
    int32_t outHeight = 0;
    VByteBuffer decoded;
    // Bilevel codings give packed rows, read below as 1-bit samples; JPEG 2000 gives pixels.
    VPdfSharedBytes rows = data;
    bool codecPixels = false;  // a codec gave the pixels (JPEG, JPEG 2000), not the sample reader
    if (coding == Coding::kCcitt || coding == Coding::kJbig2) {
        bool overLimit = false;
        if (!DecodeBilevel(*this, coding, lastParams, data, imageWidth, imageHeight, rows, &overLimit)) {
            if (overLimit && imageBudget != nullptr) ++imageBudget->oversized;
            return false;
        }
        bits = 1;
    }
    if (coding == Coding::kJpx) {
        bool overLimit = false;
        if (!DecodeJpx(*this, image, data, &outWidth, &outHeight, pixels, &overLimit)) {
            if (overLimit && imageBudget != nullptr) ++imageBudget->oversized;
            return false;
        }
        codecPixels = true;
    } else if (coding != Coding::kCcitt && coding != Coding::kJbig2 &&
               VImageDecoder::Decode(data.Data(), int32_t(data.Size()), VString(), &outWidth, &outHeight,
                                     &decoded) &&
               outWidth > 0 && outHeight > 0 &&
               int64_t(decoded.Size()) >= int64_t(outWidth) * outHeight * 4) {
        pixels = decoded;
        codecPixels = true;
    } else {
        if (!flate) cs = ReadColorSpace(*this, image);
        outWidth = imageWidth;
        outHeight = imageHeight;
        VByteBuffer raw;
        if (!raw.Allocate(uint32_t(int64_t(outWidth) * outHeight * 4))) return false;
        // Spaces and /Decode ranges the raw reader does not take go through the mapped one; a
        // stencil's samples stay with the raw reader, which reads them as gray.
        float decode[2 * kMaxComponents];
        const bool stencil = imageMask != nullptr && imageMask->kind == kVPdfBoolean && imageMask->boolean;
        const bool decodeGiven =
            !stencil && ReadDecode(*this, Entry(*this, image, "Decode", "D"), cs, bits, decode);
        const bool plainIndexed = cs.space != kIndexed || cs.paletteBase == kGray || cs.paletteBase == kRgb;
        const bool oneBitGray = bits == 1 && cs.components == 1 && cs.space != kIndexed;
        const bool mapped =
            !stencil && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16) &&
            (cs.space == kLab || cs.space == kTint || !plainIndexed || (decodeGiven && !oneBitGray));
        if (mapped) ReadMapped(rows, cs, decode, outWidth, outHeight, bits, raw.MutableData());
        else ReadRaw(rows, cs, outWidth, outHeight, bits, invert, raw.MutableData());
        const VPdfObject* keyMask = softMask || stencil ? nullptr : Resolve(image.DictFind("Mask"));
        if (keyMask != nullptr && keyMask->IsArray())
            ApplyColorKey(*this, *keyMask, rows.Data(), int64_t(rows.Size()), ComponentsOf(cs), bits,
                          outWidth, outHeight, raw.MutableData());
        pixels = raw;
        // Plain 8-bit gray or RGB samples, all present, from a stream stored as is: a save may write
        // the same stream again while the pixels stay these.
        const VPdfObject* space = Entry(*this, image, "ColorSpace", "CS");
        const bool plainSpace = space != nullptr && space->IsName() &&
                                (space->IsName("DeviceRGB") || space->IsName("DeviceGray") ||
                                 space->IsName("RGB") || space->IsName("G"));
        const int32_t components = cs.space == kGray ? 1 : 3;
        bool crossReference = false;
        if (source != nullptr && !softMask && flate && plainSpace && bits == 8 &&
            (imageMask == nullptr || imageMask->kind != kVPdfBoolean || !imageMask->boolean) &&
            Entry(*this, image, "Decode", "D") == nullptr && Resolve(image.DictFind("SMask")) == nullptr &&
            Resolve(image.DictFind("Mask")) == nullptr &&
            int64_t(data.Size()) >= int64_t(outWidth) * outHeight * components && image.IsStream() &&
            !shared_.IsEmpty() && StreamLimit(image, &crossReference) >= 0 &&
            !DecryptsStream(image, crossReference)) {
            source->data =
                VPdfSharedBytes::Slice(shared_, uint32_t(image.streamOffset), uint32_t(image.streamLength));
            if (!ZlibFramed(source->data)) source->data.Reset();
            source->components = components;
            // The parameters as the predictor step reads them (VPdfApplyPredictor), so that they are
            // written as they were applied.
            const int32_t predictor = ParamOf(*this, flateParams, "Predictor", 1);
            const int32_t columns = ParamOf(*this, flateParams, "Columns", 1);
            const int32_t colors = ParamOf(*this, flateParams, "Colors", 1);
            const int32_t bitsPerComponent = ParamOf(*this, flateParams, "BitsPerComponent", 8);
            source->predictor = predictor == 2 || (predictor >= 10 && predictor <= 15) ? predictor : 1;
            source->columns = columns <= 0 ? 1 : columns;
            source->colors = colors < 1 ? 1 : colors;
            source->bitsPerComponent = bitsPerComponent <= 0 ? 8 : bitsPerComponent;
            source->pixelsAt = pixels.Data();
            source->pixelsSize = pixels.Size();
            source->pixelWidth = outWidth;
            source->pixelHeight = outHeight;
            source->pixelsCrc = VCrc32Update(pixels.Data(), int32_t(pixels.Size()), 0);
        }
    }
    // A colour key takes pixels out, which the JPEG bytes would put back: such a picture keeps none.
    bool keyed = false;
    if (codecPixels && !softMask) {
        const VPdfObject* keyMask = Resolve(image.DictFind("Mask"));
        keyed = keyMask != nullptr && keyMask->IsArray();
        if (keyed) ApplyDecodedColorKey(*this, *keyMask, outWidth, outHeight, pixels);
    }
    *width = outWidth;
    *height = outHeight;
    // Without a soft mask the pixels are final here; with one they change below, and no rewrite
    // could carry the mask's own coding anyway.
    if (coded != nullptr && !softMask && coding != Coding::kSamples && coding != Coding::kDct &&
        Resolve(image.DictFind("SMask")) == nullptr && Resolve(image.DictFind("Mask")) == nullptr)
        KeepCoded(*this, image, last, lastParams, data, pixels, coded);

    if (!softMask) {
        // The picture with its alpha set from a mask image scaled onto it: apply(alpha, sample) for
        // each pixel, the sample the mask's first channel. False when the mask cannot be decoded or
        // memory runs out (the picture stays unmasked).
        int32_t maskWidth = 0;
        int32_t maskHeight = 0;
        VByteBuffer maskPixels;
        const auto masked = [&](const VPdfObject* mask, bool matte, auto apply) {
            if (mask == nullptr || !mask->IsStream() ||
                !DecodeImage(*mask, &maskWidth, &maskHeight, maskPixels, nullptr, true) || maskWidth <= 0 ||
                maskHeight <= 0 || int64_t(maskPixels.Size()) < int64_t(maskWidth) * maskHeight * 4)
                return false;
            VByteBuffer own;
            if (!own.Allocate(pixels.Size())) return false;
            memcpy(own.MutableData(), pixels.Data(), pixels.Size());
            uint8_t* p = own.MutableData();
            const uint8_t* m = maskPixels.Data();
            float colour[3];
            if (matte && maskWidth == outWidth && maskHeight == outHeight && ReadMatte(*this, *mask, colour))
                RemoveMatte(p, m, int64_t(outWidth) * outHeight, colour);
            for (int32_t y = 0; y < outHeight; ++y) {
                const int64_t my = std::min<int64_t>(int64_t(y) * maskHeight / outHeight, maskHeight - 1);
                for (int32_t x = 0; x < outWidth; ++x) {
                    const int64_t mx = std::min<int64_t>(int64_t(x) * maskWidth / outWidth, maskWidth - 1);
                    apply(p[(int64_t(y) * outWidth + x) * 4 + 3], m[(my * maskWidth + mx) * 4]);
                }
            }
            pixels = own;
            return true;
        };
        // A soft mask gives the alpha (after its /Matte is taken out of the colours).
        const VPdfObject* mask = Resolve(image.DictFind("SMask"));
        if (masked(mask, true, [](uint8_t& alpha, uint8_t sample) { alpha = sample; })) return true;
        // A stencil mask (§8.9.6.3): an image mask whose samples of 1 (as its /Decode reads them,
        // which the raw reader turns to white) are not painted, scaled onto the picture.
        const VPdfObject* stencil = mask == nullptr ? Resolve(image.DictFind("Mask")) : nullptr;
        if (stencil == &image) stencil = nullptr;
        if (masked(stencil, false, [](uint8_t& alpha, uint8_t sample) {
                if (sample >= 128) alpha = 0;
            }))
            return true;
    }
    if (jpeg != nullptr && !keyed && data.Size() > 3 && data.Data()[0] == 0xFF && data.Data()[1] == 0xD8 &&
        data.Data()[2] == 0xFF)
        *jpeg = data;
    return true;
}

bool VPdfParser::KeepJpegUndecoded(const VPdfObject& image, VPdfImage& out) {
    if (!image.IsStream()) return false;
    // Only a stream whose last filter is DCTDecode can yield JPEG bytes: anything else goes to
    // DecodeImage without its data being read twice.
    const VPdfObject* filter = Entry(*this, image, "Filter", "F");
    if (filter != nullptr && filter->IsArray())
        filter = filter->itemCount > 0 ? Resolve(filter->Item(filter->itemCount - 1)) : nullptr;
    if (filter == nullptr || !(filter->IsName("DCTDecode") || filter->IsName("DCT"))) return false;
    const VPdfObject* w = Entry(*this, image, "Width", "W");
    const VPdfObject* h = Entry(*this, image, "Height", "H");
    if (w == nullptr || h == nullptr || !w->IsNumber() || !h->IsNumber()) return false;
    if (!(w->number >= 1 && w->number <= VPdfLimits::kMaxImageSide && h->number >= 1 &&
          h->number <= VPdfLimits::kMaxImageSide))
        return false;
    // A soft or stencil mask is applied to decoded pixels, and such an image keeps no JPEG bytes.
    if (Resolve(image.DictFind("SMask")) != nullptr || Resolve(image.DictFind("Mask")) != nullptr)
        return false;
    const VPdfSharedBytes data = LoadStreamBytes(image);
    if (data.Size() <= 3 || data.Data()[0] != 0xFF || data.Data()[1] != 0xD8 || data.Data()[2] != 0xFF)
        return false;
    // The size the decoder will give is the frame's, which may differ from the dictionary's.
    VPdfJpegFacts facts;
    if (!VPdfReadJpegFacts(data, &facts) || facts.width > VPdfLimits::kMaxImageSide ||
        facts.height > VPdfLimits::kMaxImageSide)
        return false;
    out.jpeg = data;
    out.pixels.Reset();
    out.pixelWidth = facts.width;
    out.pixelHeight = facts.height;
    return true;
}

bool VPdfParser::KeepJpxUndecoded(const VPdfObject& image, VPdfImage& out) {
    if (!image.IsStream()) return false;
    // A single JPXDecode filter, nothing the decoded picture needs besides a device space: soft,
    // stencil and colour-key masks, /Decode, /SMaskInData and other spaces are applied at import.
    const VPdfObject* filter = Entry(*this, image, "Filter", "F");
    if (filter != nullptr && filter->IsArray())
        filter = filter->itemCount == 1 ? Resolve(filter->Item(0)) : nullptr;
    if (filter == nullptr || !filter->IsName("JPXDecode")) return false;
    if (Resolve(image.DictFind("SMask")) != nullptr || Resolve(image.DictFind("Mask")) != nullptr ||
        Entry(*this, image, "Decode", "D") != nullptr || Entry(*this, image, "ImageMask", "IM") != nullptr)
        return false;
    const VPdfObject* inData = Entry(*this, image, "SMaskInData", nullptr);
    if (inData != nullptr && !(inData->IsNumber() && inData->number == 0)) return false;
    int32_t colours = 0;
    if (const VPdfObject* space = Entry(*this, image, "ColorSpace", "CS"); space != nullptr) {
        if (space->IsName("DeviceGray") || space->IsName("G")) colours = 1;
        else if (space->IsName("DeviceRGB") || space->IsName("RGB")) colours = 3;
        else if (space->IsName("DeviceCMYK") || space->IsName("CMYK")) colours = 4;
        else return false;
    }
    const VPdfSharedBytes data = LoadStreamBytes(image);
    int32_t width = 0, height = 0;
    if (data.IsEmpty() ||
        !VPdfJpxReadSize(data.Data(), int32_t(data.Size()), ImageDecodeLimit(), &width, &height))
        return false;
    out.jpx = data;
    out.jpxColours = colours;
    out.pixels.Reset();
    out.pixelWidth = width;
    out.pixelHeight = height;
    return true;
}

namespace {

// The low band reduce levels down holds the picture filtered around every 2^reduce-th sample
// (ISO/IEC 15444-1 §F.3.8: the band's sample k stands at k * 2^reduce), while a drawing reads
// pixel u for the cell from u * 2^reduce to (u + 1) * 2^reduce, whose middle lies (2^reduce - 1)
// / 2 samples further on. Each pixel is moved there, read between itself and its next neighbour
// (the last row and column keep theirs), so that it stands for its cell's mean as a reduced
// JPEG's does.
void CentreReduced(uint8_t* rgba, int32_t width, int32_t height, int32_t reduce) {
    const int32_t side = 1 << reduce;
    const uint32_t next = uint32_t((side - 1) * 256 / (2 * side)), own = 256 - next;  // 1/256ths
    const int64_t stride = int64_t(width) * 4;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = rgba + y * stride;
        const uint8_t* below = y + 1 < height ? row + stride : row;
        for (int32_t x = 0; x < width; ++x) {
            const int64_t right = x + 1 < width ? 4 : 0;
            for (int32_t c = 0; c < 4; ++c) {
                uint8_t* p = row + int64_t(x) * 4 + c;
                // Every sample read here is still the band's: rows and columns are written in
                // order and each pixel reads only itself, the next column and the next row.
                const uint32_t top = p[0] * own + p[right] * next;
                const uint32_t bottom =
                    below[int64_t(x) * 4 + c] * own + below[int64_t(x) * 4 + c + right] * next;
                *p = uint8_t((top * own + bottom * next + 32768) >> 16);
            }
        }
    }
}

}  // namespace

bool VPdfJpxPixels(const VPdfSharedBytes& jpx, int32_t colours, int32_t reduce, VByteBuffer& pixels,
                   int32_t* width, int32_t* height) {
    VPdfJpxPicture picture;
    // The limits were checked when the bytes were kept.
    const int64_t limit = int64_t(VPdfLimits::kMaxImageSide) * VPdfLimits::kMaxImageSide * 5;
    if (!VPdfJpxDecode(jpx.Data(), int32_t(jpx.Size()), limit, &picture, nullptr, reduce)) return false;
    const int32_t alpha = picture.alphaComponent;
    const int32_t own = alpha >= 0 ? picture.components - 1 : picture.components;
    ColorSpace cs;
    if (colours == 0 || colours > own) {
        JpxOwnSpace(picture, own, &cs, &colours);
    } else {
        cs.space = colours == 4 ? kCmyk : colours == 3 ? kRgb : kGray;
        cs.components = colours;
    }
    if (!JpxToRgba(nullptr, picture, cs, colours, alpha, false, pixels)) return false;
    if (reduce > 0) CentreReduced(pixels.MutableData(), picture.width, picture.height, reduce);
    *width = picture.width;
    *height = picture.height;
    return true;
}

struct VPdfColorReader::Space {
    ColorSpace cs;
};

VPdfColorReader::VPdfColorReader() = default;
VPdfColorReader::~VPdfColorReader() { delete space_; }

bool VPdfColorReader::Read(VPdfParser& parser, const VPdfObject& dictionary) {
    delete space_;
    space_ = new (std::nothrow) Space;
    if (space_ == nullptr) return false;
    space_->cs = ReadColorSpace(parser, dictionary);
    return true;
}

int32_t VPdfColorReader::Components() const { return space_ != nullptr ? space_->cs.components : 3; }

void VPdfColorReader::ToRgb(const float* components, uint8_t* rgb) const {
    if (space_ == nullptr) {
        for (int32_t i = 0; i < 3; ++i) rgb[i] = ToByte(components[i]);
        return;
    }
    PixelToRgb(space_->cs, components, rgb);
}

bool VPdfColorReader::WhiteSamples(VPdfParser& parser, const VPdfObject& image, int32_t bits,
                                   uint32_t* samples) const {
    if (space_ == nullptr || !(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) return false;
    const ColorSpace& cs = space_->cs;
    const int32_t n = cs.components;
    if (n < 1 || n > 4 || (cs.space == kIndexed && bits > 8)) return false;
    float decode[2 * kMaxComponents];
    (void)ReadDecode(parser, image.DictFind("Decode"), cs, bits, decode);
    const uint32_t top = (1u << bits) - 1;
    const auto value = [&](int32_t k, uint32_t sample) {
        return decode[2 * k] + float(sample) / float(top) * (decode[2 * k + 1] - decode[2 * k]);
    };
    // Candidate samples per component: every value of an index, else both ends and the value
    // nearest zero.
    uint32_t options[4][3];
    int32_t optionCount[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < n && cs.space != kIndexed; ++k) {
        const float span = decode[2 * k + 1] - decode[2 * k];
        const float at = span != 0 ? -decode[2 * k] / span * float(top) : 0;
        const float zero = std::isfinite(at) ? at : 0;
        options[k][0] = 0;
        options[k][1] = top;
        options[k][2] = uint32_t(Clamp(std::round(zero), 0, float(top)));
        optionCount[k] = 3;
    }
    const int32_t paletteEntry = cs.paletteBase == kLab ? 3 : CountOf(cs.paletteBase);
    const int64_t tries = cs.space == kIndexed ? int64_t(top) + 1 : int64_t(std::pow(3, n));
    int64_t best = -1;
    for (int64_t t = 0; t < tries; ++t) {
        uint32_t sample[4];
        float c[4];
        int64_t rest = t;
        for (int32_t k = 0; k < n; ++k) {
            sample[k] = cs.space == kIndexed ? uint32_t(t) : options[k][rest % optionCount[k]];
            if (cs.space != kIndexed) rest /= optionCount[k];
            c[k] = value(k, sample[k]);
        }
        // An index past the palette names no colour (nor one a /Decode throws far off).
        if (cs.space == kIndexed && (!(c[0] >= -0.5f && c[0] < 65536.0f) ||
                                     (int64_t(c[0] + 0.5f) + 1) * paletteEntry > int64_t(cs.palette.Size())))
            continue;
        uint8_t rgb[3];
        PixelToRgb(cs, c, rgb);
        int64_t distance = 0;
        for (int32_t i = 0; i < 3; ++i) distance += int64_t(255 - rgb[i]) * (255 - rgb[i]);
        if (best >= 0 && distance >= best) continue;
        best = distance;
        for (int32_t k = 0; k < n; ++k) samples[k] = sample[k];
    }
    return best >= 0;
}

// ---- Inline images ----------------------------------------------------------------------------

namespace {

// The abbreviation of an inline image's key (ISO 32000-1 Table 93), or null.
const char* InlineAbbreviation(const VString& key) {
    static constexpr const char* kPairs[][2] = {
        {"BitsPerComponent", "BPC"}, {"ColorSpace", "CS"}, {"Decode", "D"}, {"Height", "H"},
        {"ImageMask", "IM"},         {"Interpolate", "I"}, {"Width", "W"},
    };
    for (const auto& pair : kPairs)
        if (key == pair[0]) return pair[1];
    return nullptr;
}

// A colour space resources' /ColorSpace holds under name; null for the device spaces and their
// abbreviations, which need no lookup.
const VPdfObject* NamedColorSpace(VPdfParser& parser, const VPdfObject* resources, const VString& name) {
    if (name == "G" || name == "RGB" || name == "CMYK" || name == "I" || name == "DeviceGray" ||
        name == "DeviceRGB" || name == "DeviceCMYK" || name == "Indexed" || resources == nullptr ||
        !resources->IsDictionary())
        return nullptr;
    const VPdfObject* spaces = parser.Resolve(resources->DictFind("ColorSpace"));
    if (spaces == nullptr || !spaces->IsDictionary()) return nullptr;
    return parser.Resolve(spaces->DictFind(name.Data()));
}

// The byte length of unfiltered inline data, or -1 when it cannot be known.
int64_t InlineDataLength(const VPdfObject& d) {
    if (VPdfInlineEntry(d, "Filter", "F") != nullptr) return -1;
    const VPdfObject* w = VPdfInlineEntry(d, "Width", "W");
    const VPdfObject* h = VPdfInlineEntry(d, "Height", "H");
    if (w == nullptr || h == nullptr || !w->IsNumber() || !h->IsNumber()) return -1;
    if (!(w->number >= 1 && w->number <= VPdfLimits::kMaxImageSide && h->number >= 1 &&
          h->number <= VPdfLimits::kMaxImageSide))
        return -1;
    const VPdfObject* mask = VPdfInlineEntry(d, "ImageMask", "IM");
    const bool isMask = mask != nullptr && mask->kind == kVPdfBoolean && mask->boolean;
    int64_t bits = 8;
    if (const VPdfObject* bpc = VPdfInlineEntry(d, "BitsPerComponent", "BPC");
        bpc != nullptr && bpc->IsNumber())
        bits = int64_t(bpc->number);
    if (isMask) bits = 1;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return -1;
    int64_t components = 1;
    if (!isMask) {
        const VPdfObject* cs = VPdfInlineEntry(d, "ColorSpace", "CS");
        if (cs == nullptr) return -1;
        const VPdfObject* first = cs->IsArray() ? cs->Item(0) : cs;
        if (first == nullptr || !first->IsName()) return -1;
        const VString& n = first->name;
        if (n == "G" || n == "DeviceGray" || n == "I" || n == "Indexed") components = 1;
        else if (n == "RGB" || n == "DeviceRGB") components = 3;
        else if (n == "CMYK" || n == "DeviceCMYK") components = 4;
        else return -1;
    }
    const int64_t rowBytes = (int64_t(w->number) * components * bits + 7) / 8;
    return rowBytes * int64_t(h->number);
}

}  // namespace

const VPdfObject* VPdfInlineEntry(const VPdfObject& dictionary, const char* full, const char* brief) {
    const VPdfObject* v = dictionary.DictFind(brief);
    return v != nullptr ? v : dictionary.DictFind(full);
}

bool VPdfReadInlineImage(VPdfLexer& lexer, VPdfInlineImage* image) {
    image->dictionary = VPdfObject::MakeDictionary();
    for (;;) {
        lexer.SkipWhitespace();
        if (lexer.AtEnd()) return false;
        if (lexer.Peek() == '/') {
            VPdfObject key = VPdfObject::Parse(lexer, 0, 0, 0);
            lexer.SkipWhitespace();
            VPdfObject value = VPdfObject::Parse(lexer, 0, 0, 0);
            if (key.IsName()) image->dictionary.DictSet(key.name, std::move(value));
            continue;
        }
        const VPdfTokenSpan token = lexer.NextTokenSpan();
        if (token.IsEmpty()) return false;
        if (token.Equals("ID")) break;
    }
    if (lexer.position < lexer.length && VPdfIsWhitespace(lexer.data[lexer.position])) ++lexer.position;
    const int64_t known = InlineDataLength(image->dictionary);
    int64_t from = lexer.position;
    const int64_t start = from;
    if (known >= 0 && known <= int64_t(lexer.length - lexer.position)) from += known;
    for (int64_t i = from; i + 1 < lexer.length; ++i) {
        if (lexer.data[i] != 'E' || lexer.data[i + 1] != 'I') continue;
        const bool before = i == from || VPdfIsWhitespace(lexer.data[i - 1]);
        const bool after = i + 2 >= lexer.length || VPdfIsWhitespace(lexer.data[i + 2]);
        if (before && after) {
            // The white space before "EI" ends the data; it is not part of it.
            const int64_t end = known >= 0 && start + known <= i ? start + known : (i > start ? i - 1 : i);
            image->dataFrom = int32_t(start);
            image->dataTo = int32_t(end);
            image->end = int32_t(i + 2);
            lexer.position = image->end;
            return true;
        }
    }
    lexer.position = lexer.length;
    return false;
}

bool VPdfDecodeInlineImage(VPdfParser& parser, const VPdfObject& dictionary, const VPdfObject* resources,
                           const uint8_t* bytes, int64_t length, int32_t* width, int32_t* height,
                           VByteBuffer& pixels, VPdfSharedBytes* jpeg) {
    if (length <= 0 || length > INT32_MAX) return false;
    const VPdfObject* filter = VPdfInlineEntry(dictionary, "Filter", "F");
    const VPdfObject* params = VPdfInlineEntry(dictionary, "DecodeParms", "DP");
    const int32_t filterCount = filter == nullptr ? 0 : filter->IsArray() ? filter->itemCount : 1;
    VByteBuffer data;
    if (!data.Allocate(uint32_t(length))) return false;
    memcpy(data.MutableData(), bytes, size_t(length));
    // A picture coding (CCITT, JBIG2, JPEG 2000) may only come last: it stays on the data, with
    // its parameters, for the image reader.
    const VPdfObject* coding = nullptr;
    const VPdfObject* codingParams = nullptr;
    for (int32_t k = 0; k < filterCount; ++k) {
        const VPdfObject* name = filter->IsArray() ? filter->Item(k) : filter;
        if (name == nullptr || !name->IsName()) return false;
        const VString& n = name->name;
        const VPdfObject* own = params != nullptr && params->IsArray() ? params->Item(k) : params;
        if (n == "CCF" || n == "CCITTFaxDecode" || n == "JBIG2Decode" || n == "JPXDecode") {
            if (k + 1 != filterCount) return false;
            coding = name;
            codingParams = own != nullptr && own->IsDictionary() ? own : nullptr;
            break;
        }
        data = parser.DecodeFilters(n, own != nullptr && own->IsDictionary() ? own : nullptr, data);
        if (data.IsEmpty()) return false;
    }
    VPdfObject clean = VPdfObject::MakeDictionary();
    if (coding != nullptr) {
        clean.DictSet(VString("Filter"), *coding);
        if (codingParams != nullptr) clean.DictSet(VString("DecodeParms"), *codingParams);
    }
    for (int32_t k = 0; k < dictionary.entryCount; ++k) {
        const VString& key = dictionary.keys[k];
        if (key == "F" || key == "Filter" || key == "DP" || key == "DecodeParms") continue;
        // The image reader looks for a key's full name first, so a full key that its
        // abbreviation overrides is left out of the dictionary it is given.
        if (const char* brief = InlineAbbreviation(key);
            brief != nullptr && dictionary.DictFind(brief) != nullptr)
            continue;
        const VPdfObject& value = dictionary.values[k];
        const bool space = key == "CS" || key == "ColorSpace";
        const VPdfObject* named =
            space && value.IsName() ? NamedColorSpace(parser, resources, value.name) : nullptr;
        clean.DictSet(key, named != nullptr ? *named : value);
    }
    const VPdfSharedBytes samples(data);
    return parser.DecodeImage(clean, width, height, pixels, jpeg, false, nullptr, &samples);
}
