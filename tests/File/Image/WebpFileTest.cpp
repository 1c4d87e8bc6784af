// The WebP file as a whole: container probing, still pictures, alpha planes and the first frame of
// an animation, each compared with libwebp (decoder and demuxer) on the same bytes.
#include "Base/Container/VVariantMap.h"
#include "File/Image/VColorManagement.h"
#include "File/Image/VImageDecoder.h"
#include "File/Image/VWebpFile.h"
#include "support/TestSupport.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes WebpFileFixture(const std::string& name) {
    Bytes b;
    EXPECT_TRUE(vtest::ReadFile(vtest::FixturePath("webp/" + name), b)) << name;
    return b;
}

// libwebp's RGBA with point-sampled chroma, the sampling our lossy path uses.
bool WebpFileReference(const uint8_t* data, size_t size, Bytes& rgba, int& width, int& height) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    config.options.no_fancy_upsampling = 1;
    config.output.colorspace = MODE_RGBA;
    if (WebPDecode(data, size, &config) != VP8_STATUS_OK) return false;
    width = config.output.width;
    height = config.output.height;
    const uint8_t* rows = config.output.u.RGBA.rgba;
    rgba.assign(rows, rows + size_t(width) * height * 4);
    WebPFreeDecBuffer(&config.output);
    return true;
}

// Decodes the loaded file and checks it against libwebp's picture: size, colour within the
// tolerance, alpha exact. Reports the first difference only; gives the decoded pixels.
VByteBuffer WebpFileExpectDecode(VWebpFile& file, const Bytes& want, int width, int height, int tolerance,
                                 const std::string& what) {
    VByteBuffer pixels;
    int32_t ow = 0, oh = 0;
    if (!file.DecodeRgba(pixels, ow, oh) || ow != width || oh != height || pixels.Size() != want.size()) {
        ADD_FAILURE() << what << ": no decode at " << width << "x" << height;
        return VByteBuffer();
    }
    const uint8_t* ours = pixels.Data();
    for (size_t i = 0; i < want.size(); ++i) {
        const int limit = (i % 4 == 3) ? 0 : tolerance;
        if (std::abs(int(ours[i]) - int(want[i])) > limit) {
            ADD_FAILURE() << what << ": byte " << i << " is " << int(ours[i]) << ", libwebp " << int(want[i]);
            break;
        }
    }
    return pixels;
}

// Synthetic RGBA with smooth ramps, edges and every alpha class (0, 255 and between).
Bytes WebpFilePicture(int width, int height) {
    Bytes p(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* q = &p[(size_t(y) * width + x) * 4];
            q[0] = uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
            q[1] = uint8_t((x / 5 + y / 3) % 2 ? 220 : 30);
            q[2] = uint8_t((x * 7 + y * 13) & 255);
            q[3] = uint8_t(x % 7 == 0 ? 0 : (y % 5 == 0 ? 255 : (x * 31 + y * 17) & 255));
        }
    return p;
}

Bytes WebpFileEncode(const Bytes& rgba, int width, int height, bool lossless, bool keepAlpha) {
    uint8_t* out = nullptr;
    size_t size = 0;
    if (keepAlpha)
        size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out)
                        : WebPEncodeRGBA(rgba.data(), width, height, width * 4, 70, &out);
    else {
        Bytes rgb;
        for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i] + 3);
        size = lossless ? WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &out)
                        : WebPEncodeRGB(rgb.data(), width, height, width * 3, 70, &out);
    }
    Bytes file(out, out + size);
    WebPFree(out);
    return file;
}

struct WebpFileDecoded {
    bool ok = false;
    VByteBuffer pixels;
    int32_t width = 0, height = 0;
};

WebpFileDecoded WebpFileDecode(const Bytes& file) {
    WebpFileDecoded d;
    VWebpFile w;
    d.ok = w.Parse(file.data(), int32_t(file.size())) && w.DecodeRgba(d.pixels, d.width, d.height);
    return d;
}

// A byte sequence's first occurrence, for patching chunk fields.
size_t WebpFileFind(const Bytes& file, const char* text) {
    const size_t n = std::strlen(text);
    for (size_t i = 0; i + n <= file.size(); ++i)
        if (std::memcmp(&file[i], text, n) == 0) return i;
    ADD_FAILURE() << text << " not found";
    return 0;
}

}  // namespace

// Still files of every kind: the probe agrees with WebPGetFeatures, the pixels with libwebp
// (lossless and alpha exact, lossy colour within the sampling's rounding), the front end gives
// the direct decode, and a second decode or a parse of the object's own bytes changes nothing.
TEST(WebpFileTest, StillFilesAgainstLibwebp) {
    struct Case {
        std::string name;
        Bytes file;
        int tolerance;
    };
    std::vector<Case> cases;
    for (const char* name : {"photo-lossless.webp", "palette-lossless.webp", "near-lossless.webp"})
        cases.push_back({name, WebpFileFixture(name), 0});
    for (const char* name : {"alpha-lossy.webp", "alpha-raw.webp"})
        cases.push_back({name, WebpFileFixture(name), 2});
    for (int size : {1, 17, 40}) {
        const Bytes picture = WebpFilePicture(size, size * 2 - 1);
        const std::string tag = std::to_string(size);
        cases.push_back({"lossy " + tag, WebpFileEncode(picture, size, size * 2 - 1, false, false), 2});
        cases.push_back({"lossy+alpha " + tag, WebpFileEncode(picture, size, size * 2 - 1, false, true), 2});
        cases.push_back({"lossless " + tag, WebpFileEncode(picture, size, size * 2 - 1, true, true), 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        WebPBitstreamFeatures features;
        ASSERT_EQ(WebPGetFeatures(c.file.data(), c.file.size(), &features), VP8_STATUS_OK);
        VWebpFile w;
        ASSERT_TRUE(w.Parse(c.file.data(), int32_t(c.file.size())));
        EXPECT_EQ(w.CanvasWidth(), features.width);
        EXPECT_EQ(w.CanvasHeight(), features.height);
        EXPECT_EQ(w.Info().alpha, features.has_alpha ? 1 : 0);
        EXPECT_EQ(w.Info().animation, 0);
        const VWebpFile::Kind kind = features.format == 2 ? VWebpFile::kKindVp8L
                                     : features.has_alpha ? VWebpFile::kKindVp8X
                                                          : VWebpFile::kKindVp8;
        EXPECT_EQ(w.ChunkKind(), kind);

        VVariantMap* fields = w.HeaderFields();
        ASSERT_NE(fields, nullptr);
        EXPECT_EQ(fields->Count(), 9);
        EXPECT_EQ(fields->GetBytes(9).Size(), c.file.size());
        VVariantMap::Release(fields);

        Bytes want;
        int width = 0, height = 0;
        ASSERT_TRUE(WebpFileReference(c.file.data(), c.file.size(), want, width, height));
        const VByteBuffer pixels = WebpFileExpectDecode(w, want, width, height, c.tolerance, c.name);
        ASSERT_EQ(pixels.Size(), want.size());
        int32_t ow = 0, oh = 0;

        VByteBuffer again;
        ASSERT_TRUE(w.DecodeRgba(again, ow, oh));
        EXPECT_TRUE(again == pixels);
        const VByteBuffer own = w.Bytes();
        ASSERT_TRUE(w.Parse(own.Data(), int32_t(own.Size())));
        EXPECT_EQ(w.CanvasWidth(), width);

        VByteBuffer front;
        int32_t fw = 0, fh = 0;
        ASSERT_TRUE(
            VImageDecoder::Decode(c.file.data(), int32_t(c.file.size()), VString(".webp"), &fw, &fh, &front));
        EXPECT_TRUE(front == pixels);
    }
}

// The first frame of each animation equals libwebp's decode of the frame the demuxer hands out,
// placed on the background colour it reports: copied, or blended by the non-premultiplied rule.
TEST(WebpFileTest, FirstAnimationFrameAgainstDemux) {
    for (const char* name : {"anim-lossy.webp", "anim-lossless.webp", "anim-mixed.webp",
                             "anim-offset-blend.webp", "anim-offset-copy.webp"}) {
        SCOPED_TRACE(name);
        const Bytes file = WebpFileFixture(name);
        WebPData data = {file.data(), file.size()};
        WebPDemuxer* demux = WebPDemux(&data);
        ASSERT_NE(demux, nullptr);
        const int canvasWidth = int(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
        const int canvasHeight = int(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
        const uint32_t background = WebPDemuxGetI(demux, WEBP_FF_BACKGROUND_COLOR);
        const uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
        WebPIterator frame;
        ASSERT_TRUE(WebPDemuxGetFrame(demux, 1, &frame));
        Bytes framePixels;
        int fw = 0, fh = 0;
        ASSERT_TRUE(WebpFileReference(frame.fragment.bytes, frame.fragment.size, framePixels, fw, fh));
        const int x0 = frame.x_offset, y0 = frame.y_offset;
        const bool blend = frame.blend_method == WEBP_MUX_BLEND;
        const std::string fragment(reinterpret_cast<const char*>(frame.fragment.bytes), frame.fragment.size);
        const bool lossy = fragment.find("VP8 ") != std::string::npos;
        WebPDemuxReleaseIterator(&frame);
        WebPDemuxDelete(demux);

        VWebpFile w;
        ASSERT_TRUE(w.Parse(file.data(), int32_t(file.size())));
        EXPECT_EQ(w.Info().animation, (flags & ANIMATION_FLAG) ? 1 : 0);
        EXPECT_EQ(w.Info().alpha, (flags & ALPHA_FLAG) ? 1 : 0);
        EXPECT_EQ(w.CanvasWidth(), canvasWidth);

        Bytes want(size_t(canvasWidth) * canvasHeight * 4);
        for (size_t i = 0; i < want.size(); i += 4) {
            want[i] = uint8_t(background >> 16);
            want[i + 1] = uint8_t(background >> 8);
            want[i + 2] = uint8_t(background);
            want[i + 3] = uint8_t(background >> 24);
        }
        for (int y = 0; y < fh; ++y)
            for (int x = 0; x < fw; ++x) {
                const uint8_t* s = &framePixels[(size_t(y) * fw + x) * 4];
                uint8_t* d = &want[(size_t(y0 + y) * canvasWidth + x0 + x) * 4];
                const uint32_t sa = s[3], da = d[3];
                if (!blend || sa == 255) {
                    std::memcpy(d, s, 4);
                } else if (sa != 0) {
                    const uint32_t v = da * (255 - sa), total = sa * 255 + v;
                    for (int k = 0; k < 3; ++k)
                        d[k] = uint8_t((v * d[k] + total / 2 + sa * s[k] * 255) / total);
                    d[3] = uint8_t((total + 127) / 255);
                }
            }
        (void)WebpFileExpectDecode(w, want, canvasWidth, canvasHeight, lossy ? 2 : 0, name);
    }
}

// Container cases built from real files by patching chunk identifiers and fields.
TEST(WebpFileTest, ContainerCases) {
    const Bytes lossy = WebpFileEncode(WebpFilePicture(9, 7), 9, 7, false, false);
    const Bytes lossless = WebpFileEncode(WebpFilePicture(5, 4), 5, 4, true, true);
    const Bytes withAlpha = WebpFileEncode(WebpFilePicture(9, 7), 9, 7, false, true);
    const Bytes animation = WebpFileFixture("anim-offset-copy.webp");
    auto body = [](const Bytes& file) { return Bytes(file.begin() + 12, file.end()); };
    auto riff = [](const Bytes& chunks) {
        Bytes f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
        f.insert(f.end(), chunks.begin(), chunks.end());
        const uint32_t size = uint32_t(f.size() - 8);
        std::memcpy(&f[4], &size, 4);
        return f;
    };

    // A 9-byte "VP8X" payload refuses the file although a good "VP8 " chunk follows.
    Bytes shortVp8x = {'V', 'P', '8', 'X', 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes lossyBody = body(lossy);
    shortVp8x.insert(shortVp8x.end(), lossyBody.begin(), lossyBody.end());
    VWebpFile w;
    EXPECT_FALSE(w.Parse(riff(shortVp8x).data(), int32_t(riff(shortVp8x).size())));
    EXPECT_EQ(w.ErrorCode(), VFormatFile::kErrorCorrupt);

    // "VP8L" beside "VP8 ": the lossless picture is the one decoded.
    Bytes both = body(lossy);
    const Bytes losslessBody = body(lossless);
    both.insert(both.end(), losslessBody.begin(), losslessBody.end());
    WebpFileDecoded d = WebpFileDecode(riff(both));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 5);

    // An empty "ALPH" chunk leaves the lossy picture opaque.
    Bytes emptyAlpha = withAlpha;
    const size_t alph = WebpFileFind(emptyAlpha, "ALPH");
    const size_t vp8 = WebpFileFind(emptyAlpha, "VP8 ");
    emptyAlpha.erase(emptyAlpha.begin() + std::ptrdiff_t(alph + 8), emptyAlpha.begin() + std::ptrdiff_t(vp8));
    std::memset(&emptyAlpha[alph + 4], 0, 4);
    const uint32_t riffSize = uint32_t(emptyAlpha.size() - 8);
    std::memcpy(&emptyAlpha[4], &riffSize, 4);
    d = WebpFileDecode(emptyAlpha);
    ASSERT_TRUE(d.ok);
    for (int32_t i = 0; i < d.width * d.height; ++i) ASSERT_EQ(d.pixels.Data()[4 * i + 3], 255) << i;

    // Animations: a canvas too narrow for the first frame, no "ANIM", no bitstream in frame one.
    Bytes narrow = animation;
    narrow[WebpFileFind(narrow, "VP8X") + 12] = 10;  // canvas width 11; the frame spans x 2..11
    EXPECT_FALSE(WebpFileDecode(narrow).ok);
    Bytes noAnim = animation;
    noAnim[WebpFileFind(noAnim, "ANIM") + 3] = 'X';
    EXPECT_FALSE(WebpFileDecode(noAnim).ok);
    Bytes noBitstream = animation;
    noBitstream[WebpFileFind(noBitstream, "VP8 ") + 3] = 'Z';
    EXPECT_FALSE(WebpFileDecode(noBitstream).ok);
    EXPECT_TRUE(WebpFileDecode(animation).ok);
}

// An ICC profile added through the mux API is handled by the front end as for the other codecs:
// the result is the direct decode passed through the same conversion (which leaves the pixels
// alone for a profile it does not understand, such as a CMYK one).
TEST(WebpFileTest, FrontEndAppliesTheIccProfile) {
    VTEST_REQUIRE_SHARED(folder, "corpus/jpeg");
    for (const char* name : {"test1.icc", "test3.icc"})
        for (bool lossless : {false, true}) {
            SCOPED_TRACE(std::string(name) + (lossless ? " lossless" : " lossy"));
            Bytes profile;
            ASSERT_TRUE(vtest::ReadFile(folder + "/" + name, profile));
            const Bytes plain = WebpFileEncode(WebpFilePicture(21, 13), 21, 13, lossless, true);
            WebPMux* mux = WebPMuxNew();
            ASSERT_NE(mux, nullptr);
            const WebPData image = {plain.data(), plain.size()};
            const WebPData icc = {profile.data(), profile.size()};
            WebPData assembled = {nullptr, 0};
            const bool made = WebPMuxSetImage(mux, &image, 1) == WEBP_MUX_OK &&
                              WebPMuxSetChunk(mux, "ICCP", &icc, 1) == WEBP_MUX_OK &&
                              WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
            WebPMuxDelete(mux);
            ASSERT_TRUE(made);
            const Bytes file(assembled.bytes, assembled.bytes + assembled.size);
            WebPDataClear(&assembled);

            VWebpFile w;
            ASSERT_TRUE(w.Parse(file.data(), int32_t(file.size())));
            EXPECT_EQ(w.Info().icc, 1);
            VByteBuffer direct;
            int32_t width = 0, height = 0;
            ASSERT_TRUE(w.DecodeRgba(direct, width, height));
            Bytes want(direct.Data(), direct.Data() + direct.Size());
            const bool converted =
                VIccConvertToSrgb(profile.data(), int32_t(profile.size()), want.data(), width * height);
            EXPECT_EQ(std::memcmp(want.data(), direct.Data(), want.size()) != 0, converted);

            VByteBuffer front;
            int32_t fw = 0, fh = 0;
            ASSERT_TRUE(
                VImageDecoder::Decode(file.data(), int32_t(file.size()), VString(), &fw, &fh, &front));
            ASSERT_EQ(front.Size(), want.size());
            EXPECT_EQ(std::memcmp(front.Data(), want.data(), want.size()), 0);
        }
}
