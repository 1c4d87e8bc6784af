// Content redaction on hand-made content: which glyphs a box takes at its edges, and inline
// images partly under a box.
#include "File/Document/VPdfFile/VPdfRedact.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Redacted {
    VPdfParser parser{reinterpret_cast<const uint8_t*>(""), 0};
    VPdfRedactResult result;
    bool ok = false;
    Redacted(const std::string& content, const VPdfRedactBox& box) {
        ok = VPdfRedactContent(parser, nullptr, reinterpret_cast<const uint8_t*>(content.data()),
                               int32_t(content.size()), &box, 1, &result, false, 0x000000);
    }
    std::string Content() const {
        return std::string(reinterpret_cast<const char*>(result.content.Data()), result.content.Size());
    }
};

// A glyph of a line beside a box (a neighbouring line at a cover's edge) stays when the box only
// grazes its box and goes once the box reaches in by more than a sliver: a glyph half under a
// cover is never left readable under it. The glyph: 0.5 em wide (no font), 100 points high from
// 0.2 em below the baseline, so its box is 100..150 x 80..180.
TEST(RedactContent, GlyphAtABoxEdgeGoesOnceTheBoxReachesIn) {
    const std::string content = "BT /F1 100 Tf 100 100 Td (A) Tj ET";
    struct Case {
        const char* side;
        float share;  // of the glyph's box under the box, across that side
        int32_t removed;
    };
    const Case cases[] = {
        {"top", 0.05f, 0},    {"top", 0.15f, 1},  {"top", 0.51f, 1},  {"bottom", 0.05f, 0},
        {"bottom", 0.51f, 1}, {"left", 0.05f, 0}, {"left", 0.51f, 1}, {"right", 0.05f, 0},
        {"right", 0.51f, 1},  {"top", 1.0f, 1},
    };
    for (const Case& c : cases) {
        VPdfRedactBox box{0, 0, 300, 300};
        const std::string side = c.side;
        if (side == "top") box.y0 = 180 - c.share * 100;
        if (side == "bottom") box.y1 = 80 + c.share * 100;
        if (side == "left") box.x1 = 100 + c.share * 50;
        if (side == "right") box.x0 = 150 - c.share * 50;
        const Redacted r(content, box);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.result.glyphs, c.removed) << c.side << " " << c.share;
        EXPECT_EQ(r.Content().find("(A)") != std::string::npos, c.removed == 0) << r.Content();
    }
}

// An inline image partly under a box is taken out of the content, its pixels decoded (hex and
// run-length coded) and blanked under the box, to be drawn from a new image XObject in its
// place; wholly under the box it is dropped; clear of it, it stays byte for byte.
TEST(RedactContent, InlineImagePartlyUnderABoxIsBlankedThere) {
    // 4 x 1 gray samples 0x80, run-length coded (a run of 4 copies: 253 0x80, then EOD), in hex.
    const std::string image = "BI /W 4 /H 1 /CS /G /BPC 8 /F [/AHx /RL] ID\nFD80 80>\nEI";
    const std::string content = "q 40 0 0 10 100 100 cm " + image + " Q";
    {
        const Redacted r(content, VPdfRedactBox{0, 0, 115, 200});  // the first two columns
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.result.made.Count(), 1);
        const VPdfRedactMadePicture& made = r.result.made[0];
        EXPECT_EQ(r.Content(), "q 40 0 0 10 100 100 cm  /" + std::string(made.name.Data()) + " Do  Q");
        EXPECT_FALSE(made.stencil);
        ASSERT_EQ(made.width, 4);
        ASSERT_EQ(made.height, 1);
        ASSERT_EQ(made.samples.Size(), 12u);
        const uint8_t* s = made.samples.Data();
        for (int x = 0; x < 4; ++x)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(s[x * 3 + k], x < 2 ? 0 : 0x80) << x;
        EXPECT_EQ(r.result.blankedInline, 1);
    }
    {
        const Redacted r(content, VPdfRedactBox{0, 0, 300, 300});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.result.made.Count(), 0);
        EXPECT_EQ(r.result.images, 1);
        EXPECT_EQ(r.Content().find("BI"), std::string::npos);
    }
    {
        const Redacted r(content, VPdfRedactBox{300, 300, 400, 400});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.Content(), content);
    }
}

}  // namespace
