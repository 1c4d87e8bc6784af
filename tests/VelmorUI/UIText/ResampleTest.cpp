// Box resampling of colour bitmaps against two references run in Debian's python: an exact-overlap
// box filter written with numpy (weights = overlap areas; colours weighted by alpha), and PIL's
// BOX resize at integer ratios.
#include "Base/Memory/VMemory.h"
#include "UITextTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// argv: one "mode,sw,sh,dw,dh" per image (mode numpy or pil); stdin: the source images' RGBA
// bytes one after another; stdout: the resampled images one after another.
const char* const kReference = R"PY(
import sys
try:
    import numpy as np
    from PIL import Image
except ImportError:
    sys.exit(3)
def weights(s, d):
    w = np.zeros((d, s))
    for i in range(d):
        lo, hi = i * s / d, (i + 1) * s / d
        for j in range(int(np.floor(lo)), min(s, int(np.ceil(hi)))):
            w[i, j] = max(0.0, min(j + 1, hi) - max(j, lo))
    return w
def exact(data, sw, sh, dw, dh):
  img = np.frombuffer(data, dtype=np.uint8).reshape(sh, sw, 4).astype(np.float64)
  wy, wx = weights(sh, dh), weights(sw, dw)
  area = wy.sum(axis=1)[:, None] * wx.sum(axis=1)[None, :]
  alpha = wy @ img[:, :, 3] @ wx.T
  out = np.zeros((dh, dw, 4))
  with np.errstate(invalid="ignore", divide="ignore"):
    for c in range(3):
      out[:, :, c] = np.where(alpha > 0, (wy @ (img[:, :, c] * img[:, :, 3]) @ wx.T) / alpha, 0)
    out[:, :, 3] = np.where(alpha > 0, alpha / area, 0)
  out = np.minimum(np.floor(out + 0.5), 255)
  return out.astype(np.uint8).tobytes()
data = sys.stdin.buffer.read()
at = 0
for item in sys.argv[1:]:
    mode, sw, sh, dw, dh = item.split(",")
    sw, sh, dw, dh = int(sw), int(sh), int(dw), int(dh)
    src = data[at:at + sw * sh * 4]
    at += sw * sh * 4
    if mode == "pil":
        sys.stdout.buffer.write(Image.frombytes("RGBA", (sw, sh), src).resize((dw, dh), Image.BOX).tobytes())
    else:
        sys.stdout.buffer.write(exact(src, sw, sh, dw, dh))
)PY";

// One resize from sw x sh to dw x dh. The two flags decide whether PIL checks it as well as numpy.
struct Case {
    int sw, sh, dw, dh;
    // Set by hand, not computed: integerRatio may be true only when sw divides by dw and sh by dh,
    // as in 136x128 to 34x32, which is 4:1 both ways.
    bool opaque, integerRatio;
};

// The references' images for every case in one run: numpy for each, then PIL for the opaque ones
// at integer ratios. Empty when python cannot run them; *missing when a module is not installed.
vtest::Bytes References(const std::vector<Case>& cases, const std::vector<vtest::Bytes>& images,
                        bool* missing) {
    // After "-c" and the script, each further argument lands in sys.argv[1:], so the image items
    // must come last.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kReference};
    vtest::Bytes input;
    // The script walks stdin with one running offset, so the bytes go in the order of the items,
    // and an image checked by both references is sent twice.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            // The test below repeats this condition and loop order to find each image in the
            // output; change both together.
            if (pass == 1 && (!c.opaque || !c.integerRatio)) continue;
            argv.push_back(std::string(pass ? "pil" : "numpy") + "," + std::to_string(c.sw) + "," +
                           std::to_string(c.sh) + "," + std::to_string(c.dw) + "," + std::to_string(c.dh));
            input.insert(input.end(), images[i].begin(), images[i].end());
        }
    }
    const vtest::ToolResult r = vtest::RunTool(argv, input);
    *missing = r.exitCode == 3;
    // Exit code 3 is the script's own sign for a failed import. EXPECT is used because ASSERT
    // cannot return from a function with a result.
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.err;
    return r.out;
}

vtest::Bytes Image(int w, int h, uint64_t seed, bool opaque) {
    vtest::Bytes px = vtest::RandomBytes(size_t(w) * h * 4, seed);
    for (size_t i = 3; i < px.size(); i += 4) {
        // Alpha values 0 to 39 all become 0 while the colour bytes stay random, so a filter that
        // ignores alpha would let hidden colours leak into the result.
        if (opaque) px[i] = 255;
        else if (px[i] < 40) px[i] = 0;  // some fully transparent pixels
    }
    return px;
}

// Largest difference of any single channel byte; b must hold at least a.size() bytes.
int MaxDifference(const vtest::Bytes& a, const uint8_t* b) {
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

}  // namespace

TEST(ResampleRgbaBox, MatchesExactOverlapAndPilBox) {
    VTEST_REQUIRE_TOOL("python3");
    // Nine cases go to numpy and the first three also to PIL. At 136 to 40 each target pixel spans
    // 3.4 source pixels, so the first one weighs them 1, 1, 1 and 0.4. The 30x20 case enlarges.
    const std::vector<Case> cases = {
        {64, 64, 16, 16, true, true},    {136, 128, 34, 32, true, true}, {90, 60, 30, 20, true, true},
        {37, 23, 10, 7, true, false},    {100, 50, 33, 17, true, false}, {30, 20, 45, 31, true, false},
        {136, 128, 40, 38, true, false}, {41, 29, 13, 9, false, false},  {20, 20, 20, 20, false, true},
    };
    std::vector<vtest::Bytes> images;
    for (size_t i = 0; i < cases.size(); ++i)
        images.push_back(Image(cases[i].sw, cases[i].sh, i + 1, cases[i].opaque));
    bool missing = false;
    const vtest::Bytes reference = References(cases, images, &missing);
    // Has to come before the comparison: the script exits without output when a module is missing.
    if (missing) GTEST_SKIP() << "python3-numpy or python3-pil is not installed";
    size_t at = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            if (pass == 1 && (!c.opaque || !c.integerRatio)) continue;
            std::vector<uint8_t> ours(size_t(c.dw) * c.dh * 4);
            VResampleRgbaBox(images[i].data(), c.sw, c.sh, ours.data(), c.dw, c.dh);
            // Stops the test before the iterators below run past a short or empty reference.
            ASSERT_LE(at + ours.size(), reference.size());
            const vtest::Bytes theirs(reference.begin() + at, reference.begin() + at + ours.size());
            at += ours.size();
            // One step per channel is allowed for differences in rounding.
            EXPECT_LE(MaxDifference(theirs, ours.data()), 1)
                << (pass ? "PIL " : "numpy ") << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        }
    }
    // Bytes left over would mean that the two loops disagree about which images were requested.
    EXPECT_EQ(at, reference.size());
}

TEST(ResampleRgbaBox, TransparentPixelsBecomeTransparentBlack) {
    std::vector<uint8_t> src(4 * 4 * 4, 0);
    for (size_t i = 0; i < src.size(); i += 4) src[i] = 200;  // red but fully transparent
    src[0 * 4 + 3] = 255;                                     // one opaque red pixel, top-left
    // Filled with 7 so that a pixel the resampler never writes shows up.
    std::vector<uint8_t> dst(2 * 2 * 4, 7);
    VResampleRgbaBox(src.data(), 4, 4, dst.data(), 2, 2);
    // The top-left target pixel averages four source pixels: alpha is 255 / 4 = 63.75, rounded to
    // 64, and red stays 200 because only the opaque pixel carries weight.
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 4), (std::vector<uint8_t>{200, 0, 0, 64}));
    // The other three blocks have no alpha at all, so their red of 200 must be dropped too.
    EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 4, dst.end()), std::vector<uint8_t>(12, 0));
}

TEST(DecodeColorBitmap, ScalesAndRefusesBadSizes) {
    const uitext::LoadedFont sbix = uitext::LoadFont(uitext::TestFont("sbix.ttf"));
    ASSERT_TRUE(sbix.ok);
    int32_t length = 0, ppem = 0, x = 0, y = 0, w = 0, h = 0;
    const uint8_t* png = VFontFace::ChooseSbixStrike(&sbix.face, 1, 160, &length, &ppem, &x, &y);
    ASSERT_NE(png, nullptr);
    ASSERT_EQ(ppem, 160);
    // The bitmap is 160 pixels wide, so 0.25 gives 40 and 12.75 gives 2040. At 12.9 it would be
    // 2064, which is refused, and 0.005 gives 0.8, refused rather than raised to one pixel.
    struct Case {
        float scale;
        int32_t side;  // 0: refused
    } const cases[] = {{0.25f, 40}, {0.2f, 32},  {1.0f, 160}, {12.75f, 2040},
                       {12.9f, 0},  {0.005f, 0}, {0, 0},      {-1, 0}};
    for (const Case& c : cases) {
        uint8_t* rgba = VFontFace::DecodeColorBitmap(png, length, c.scale, &w, &h);
        EXPECT_EQ(rgba != nullptr, c.side != 0) << c.scale;
        // The size and pixels are checked only on success; a refusal is judged by the null pointer
        // alone.
        if (rgba) {
            EXPECT_EQ(w, c.side);
            EXPECT_EQ(h, c.side);
            EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
        }
        // The caller owns the decoded pixels and must release them with VFree.
        VFree(rgba);
    }
    // Scale 1.0 was accepted above with the full length, so only the missing 10 bytes can cause
    // this refusal; a cut-off image must not come back partly decoded.
    EXPECT_EQ(VFontFace::DecodeColorBitmap(png, length - 10, 1.0f, &w, &h), nullptr);
}
