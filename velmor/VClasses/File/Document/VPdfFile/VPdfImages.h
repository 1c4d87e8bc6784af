// Image XObjects (ISO 32000-1 §8.9) as RGBA8 pixels: VPdfParser::DecodeImage.
//
// The last filter names the picture's coding. CCITT fax data (VCcittFaxDecode) and JBIG2 data
// (VPdfJbig2) become rows of 1-bit samples; JPEG 2000 data (VPdfJpx) becomes pixels in the image's
// /ColorSpace or, without one, its own, with /SMaskInData taking its opacity. Other data is first
// offered to the image decoders (VImageDecoder), which take complete image files such as the JPEG
// data DCTDecode leaves as it is. Otherwise the data is read as raw samples by the image
// dictionary: DeviceGray, CalGray, DeviceRGB, DeviceCMYK, ICCBased (by its /N) and Indexed over
// gray or RGB, at 1, 2, 4, 8 or 16 bits. A picture coding before the last filter gives no image.
// A soft mask (/SMask) becomes the alpha channel, stretched by nearest neighbour. /Mask, /Matte,
// /Interpolate and /Intent are not applied; an image mask becomes black and white pixels, which
// the interpreter turns into the fill colour and transparency.
//
// Bounds: /Width and /Height 1 .. VPdfLimits::kMaxImageSide; short data is never an error (missing
// samples take fixed values), so the result is width x height x 4 bytes whenever it succeeds.
#pragma once

#include "File/Document/VPdfFile/VPdfXref.h"

struct VPdfLexer;

// A colour space read as pictures read theirs (device spaces, ICCBased by /N, Lab, Indexed,
// Separation and DeviceN through their tint transforms), for other readers of colours: shadings.
class VPdfColorReader {
public:
    VPdfColorReader();
    ~VPdfColorReader();
    VPdfColorReader(const VPdfColorReader&) = delete;
    VPdfColorReader& operator=(const VPdfColorReader&) = delete;

    // Reads the dictionary's /ColorSpace (DeviceRGB when it has none or one not known); false
    // without memory.
    [[nodiscard]] bool Read(VPdfParser& parser, const VPdfObject& dictionary);
    // Components a colour of the space has (1 .. 32).
    int32_t Components() const;
    // A colour (components in the space's own ranges) as 8-bit sRGB.
    void ToRgb(const float* components, uint8_t* rgb) const;
    // The samples (one per component, of bits each: 1, 2, 4, 8 or 16) of a picture in this
    // space whose colour, read through image's /Decode, comes nearest to white: for Indexed the
    // palette entry nearest to white, else each component at an end of its range or at zero (no
    // ink for CMYK and tints, a* = b* = 0 for Lab). False for more than four components (DeviceN)
    // or another depth.
    [[nodiscard]] bool WhiteSamples(VPdfParser& parser, const VPdfObject& image, int32_t bits,
                                    uint32_t* samples) const;

private:
    struct Space;
    Space* space_ = nullptr;
};

// ---- Inline images (ISO 32000-1 §8.9.7) -----------------------------------------------------

// An inline image as a content stream holds it.
struct VPdfInlineImage {
    VPdfObject dictionary;  // the entries between "BI" and "ID", as written (abbreviations kept)
    int32_t dataFrom = 0;   // the image data, still filtered: [dataFrom, dataTo) of the content
    int32_t dataTo = 0;
    int32_t end = 0;  // just past its "EI"
};

// Reads an inline image with the lexer just after its "BI": the entries up to "ID", then the data
// up to its "EI". Unfiltered data has a known length; otherwise the data ends at the first "EI"
// with white space before it and white space or the end after it. False when nothing ends it
// (the lexer is then at the end).
[[nodiscard]] bool VPdfReadInlineImage(VPdfLexer& lexer, VPdfInlineImage* image);

// An inline image's value of a key written in full or abbreviated (ISO 32000-1 Table 93); where
// it is given both ways, the abbreviation counts (ISO 32000-2 §8.9.7).
const VPdfObject* VPdfInlineEntry(const VPdfObject& dictionary, const char* full, const char* brief);

// An inline image's pixels, as VPdfParser::DecodeImage gives them, from its dictionary and its
// still filtered data. Filters and their parameters may be abbreviated, and a colour space may
// name an entry of resources' /ColorSpace (resources: a dictionary or null). jpeg as for
// DecodeImage (may be null). False for data no image reader takes.
[[nodiscard]] bool VPdfDecodeInlineImage(VPdfParser& parser, const VPdfObject& dictionary,
                                         const VPdfObject* resources, const uint8_t* bytes, int64_t length,
                                         int32_t* width, int32_t* height, VByteBuffer& pixels,
                                         VPdfSharedBytes* jpeg);

// The RGBA pixels of JPEG 2000 bytes an image keeps undecoded (VPdfParser::KeepJpxUndecoded),
// colours the samples of the device space its dictionary names (0: none, the picture's own
// space), with reduce resolution levels left out (VPdfJpxDecode): pixel u then stands for the
// picture's pixels u * 2^reduce to (u + 1) * 2^reduce - 1 in each side, near their mean. False
// when they do not decode so.
[[nodiscard]] bool VPdfJpxPixels(const VPdfSharedBytes& jpx, int32_t colours, int32_t reduce,
                                 VByteBuffer& pixels, int32_t* width, int32_t* height);
