// Image XObjects; see VPdfImages.h.
#include "File/Document/VPdfFile/VPdfImages.h"

#include "Data/Checksum/VChecksum.h"
#include "File/Image/VImageDecoder.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstring>

namespace {

// The image dictionary's value of a key, by its full name, else its inline abbreviation.
const VPdfObject* Entry(VPdfParser& parser, const VPdfObject& image, const char* full, const char* brief) {
    const VPdfObject* value = image.DictFind(full);
    if (value == nullptr && brief != nullptr) value = image.DictFind(brief);
    return parser.Resolve(value);
}

// Filters whose data neither road can read (ISO 32000-1 §7.4.7 to §7.4.9).
bool IsUnreadableFilter(const VPdfObject* name) {
    return name != nullptr && (name->IsName("JPXDecode") || name->IsName("CCITTFaxDecode") ||
                               name->IsName("JBIG2Decode") || name->IsName("CCF"));
}

enum Space { kGray, kRgb, kCmyk, kIndexed, kOther };

struct ColorSpace {
    Space space = kRgb;
    bool grayPalette = false;
    VByteBuffer palette;
};

Space SpaceNamed(const VString& name) {
    if (name == "DeviceGray" || name == "G" || name == "CalGray") return kGray;
    if (name == "DeviceRGB" || name == "RGB" || name == "CalRGB") return kRgb;
    if (name == "DeviceCMYK" || name == "CMYK") return kCmyk;
    return kOther;
}

// An ICCBased space reads as its component count says (ISO 32000-1 §8.6.5.5).
Space IccSpace(VPdfParser& parser, const VPdfObject* stream) {
    stream = parser.Resolve(stream);
    if (stream == nullptr || !stream->IsDictionary()) return kRgb;
    const VPdfObject* n = parser.Resolve(stream->DictFind("N"));
    if (n != nullptr && n->IsNumber()) {
        if (n->number == 1) return kGray;
        if (n->number == 4) return kCmyk;
    }
    return kRgb;
}

ColorSpace ReadColorSpace(VPdfParser& parser, const VPdfObject& image) {
    ColorSpace out;
    const VPdfObject* cs = Entry(parser, image, "ColorSpace", "CS");
    if (cs == nullptr) return out;
    if (cs->IsName()) {
        out.space = SpaceNamed(cs->name);
        return out;
    }
    if (!cs->IsArray() || cs->itemCount < 1) return out;
    const VPdfObject* first = parser.Resolve(cs->Item(0));
    if (first == nullptr || !first->IsName()) return out;
    if (first->IsName("ICCBased") && cs->itemCount >= 2) {
        out.space = IccSpace(parser, cs->Item(1));
        return out;
    }
    if ((first->IsName("Indexed") || first->IsName("I")) && cs->itemCount >= 4) {
        out.space = kIndexed;
        const VPdfObject* base = parser.Resolve(cs->Item(1));
        if (base != nullptr && base->IsName()) out.grayPalette = SpaceNamed(base->name) == kGray;
        else if (base != nullptr && base->IsArray() && base->itemCount >= 2) {
            const VPdfObject* baseName = parser.Resolve(base->Item(0));
            out.grayPalette = baseName != nullptr && baseName->IsName("ICCBased") &&
                              IccSpace(parser, base->Item(1)) == kGray;
        }
        const VPdfObject* lookup = parser.Resolve(cs->Item(3));
        if (lookup != nullptr && lookup->IsString()) out.palette = parser.GetStringBytes(*lookup);
        else if (lookup != nullptr && lookup->IsStream()) out.palette = parser.LoadStreamData(*lookup);
        if (out.palette.IsEmpty()) out.space = kRgb;
        return out;
    }
    out.space = SpaceNamed(first->name);
    if (out.space == kOther) out.space = kRgb;
    return out;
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

int32_t ComponentsOf(const ColorSpace& cs) {
    switch (cs.space) {
    case kGray:
    case kIndexed: return 1;
    case kCmyk: return 4;
    default: return 3;
    }
}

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

}  // namespace

bool VPdfImageSourceMatches(const VPdfImage& image) {
    const VPdfImageSource& s = image.source;
    if (s.data.IsEmpty() || s.pixelsAt == nullptr || image.pixels.Data() != s.pixelsAt ||
        image.pixels.Size() != s.pixelsSize || image.pixelWidth != s.pixelWidth ||
        image.pixelHeight != s.pixelHeight)
        return false;
    return VCrc32Update(image.pixels.Data(), int32_t(image.pixels.Size()), 0) == s.pixelsCrc;
}

bool VPdfParser::DecodeImage(const VPdfObject& image, int32_t* width, int32_t* height, VByteBuffer& pixels,
                             VPdfSharedBytes* jpeg, bool softMask, VPdfImageSource* source,
                             const VPdfSharedBytes* samples) {
    if (jpeg != nullptr) jpeg->Reset();
    if (source != nullptr) *source = VPdfImageSource();
    if (!image.IsDictionary()) return false;
    const VPdfObject* w = Entry(*this, image, "Width", "W");
    const VPdfObject* h = Entry(*this, image, "Height", "H");
    if (w == nullptr || h == nullptr || !w->IsNumber() || !h->IsNumber()) return false;
    if (!(w->number >= 1 && w->number <= VPdfLimits::kMaxImageSide && h->number >= 1 &&
          h->number <= VPdfLimits::kMaxImageSide))
        return false;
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
    if (const VPdfObject* parms = Entry(*this, image, "DecodeParms", nullptr);
        parms != nullptr && parms->IsDictionary()) {
        const VPdfObject* blackIs1 = Resolve(parms->DictFind("BlackIs1"));
        if (blackIs1 != nullptr && blackIs1->kind == kVPdfBoolean && blackIs1->boolean) invert = !invert;
    }

    // JPEG 2000, CCITT and JBIG2 data would be read as raw samples, that is as noise.
    const VPdfObject* filter = Entry(*this, image, "Filter", "F");
    if (filter != nullptr && filter->IsArray()) {
        for (int32_t i = 0; i < filter->itemCount; ++i)
            if (IsUnreadableFilter(Resolve(filter->Item(i)))) return false;
    } else if (IsUnreadableFilter(filter)) {
        return false;
    }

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
    if (VImageDecoder::Decode(data.Data(), int32_t(data.Size()), VString(), &outWidth, &outHeight,
                              &decoded) &&
        outWidth > 0 && outHeight > 0 && int64_t(decoded.Size()) >= int64_t(outWidth) * outHeight * 4) {
        pixels = decoded;
    } else {
        if (!flate) cs = ReadColorSpace(*this, image);
        outWidth = imageWidth;
        outHeight = imageHeight;
        VByteBuffer raw;
        if (!raw.Allocate(uint32_t(int64_t(outWidth) * outHeight * 4))) return false;
        ReadRaw(data, cs, outWidth, outHeight, bits, invert, raw.MutableData());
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
    *width = outWidth;
    *height = outHeight;

    if (!softMask) {
        const VPdfObject* mask = Resolve(image.DictFind("SMask"));
        int32_t maskWidth = 0;
        int32_t maskHeight = 0;
        VByteBuffer maskPixels;
        if (mask != nullptr && mask->IsStream() &&
            DecodeImage(*mask, &maskWidth, &maskHeight, maskPixels, nullptr, true) && maskWidth > 0 &&
            maskHeight > 0 && int64_t(maskPixels.Size()) >= int64_t(maskWidth) * maskHeight * 4) {
            VByteBuffer own;
            if (own.Allocate(pixels.Size())) {
                memcpy(own.MutableData(), pixels.Data(), pixels.Size());
                uint8_t* p = own.MutableData();
                const uint8_t* m = maskPixels.Data();
                float matte[3];
                if (maskWidth == outWidth && maskHeight == outHeight && ReadMatte(*this, *mask, matte))
                    RemoveMatte(p, m, int64_t(outWidth) * outHeight, matte);
                for (int32_t y = 0; y < outHeight; ++y) {
                    int64_t my = int64_t(y) * maskHeight / outHeight;
                    if (my >= maskHeight) my = maskHeight - 1;
                    for (int32_t x = 0; x < outWidth; ++x) {
                        int64_t mx = int64_t(x) * maskWidth / outWidth;
                        if (mx >= maskWidth) mx = maskWidth - 1;
                        p[(int64_t(y) * outWidth + x) * 4 + 3] = m[(my * maskWidth + mx) * 4];
                    }
                }
                pixels = own;
                return true;
            }
        }
    }
    if (jpeg != nullptr && data.Size() > 3 && data.Data()[0] == 0xFF && data.Data()[1] == 0xD8 &&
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
    // A soft mask is applied to decoded pixels, and such an image keeps no JPEG bytes.
    if (Resolve(image.DictFind("SMask")) != nullptr) return false;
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
