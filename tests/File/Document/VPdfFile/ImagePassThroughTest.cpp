// Saving images read from Flate-encoded gray and RGB samples: an unchanged image is written with
// its stored stream (no new compression), a changed one from its pixels; either way the saved file
// renders (pdftoppm) as the input does, or as the edit says.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using pdftest::kScripts;

// The stored bytes of the first image XObject in a file whose image dictionary has a direct /Length.
vtest::Bytes StoredImageStream(const vtest::Bytes& file) {
    const std::string text(file.begin(), file.end());
    const size_t image = text.find("/Subtype /Image");
    if (image == std::string::npos) return {};
    const size_t dictStart = text.rfind("<<", image);
    const size_t length = text.find("/Length ", dictStart);
    const size_t stream = text.find("stream", image);
    if (length == std::string::npos || stream == std::string::npos || length > stream) return {};
    const size_t size = size_t(std::stoul(text.substr(length + 8, 12)));
    size_t at = stream + 6;
    if (text[at] == '\r') ++at;
    if (text[at] == '\n') ++at;
    if (at + size > file.size()) return {};
    return vtest::Bytes(file.begin() + long(at), file.begin() + long(at + size));
}

bool Contains(const vtest::Bytes& haystack, const vtest::Bytes& needle) {
    return !needle.empty() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

vtest::Bytes Render(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", pdf});
    EXPECT_EQ(r.exitCode, 0) << pdf << ": " << r.err;
    return r.out;
}

class ImagePassThrough : public ::testing::Test {
protected:
    void SetUp() override {
        VTEST_REQUIRE_TOOL("pdftoppm");
        if (vtest::RunTool({"/usr/bin/python3", "-c", "import img2pdf, PIL"}).exitCode != 0)
            GTEST_SKIP() << "img2pdf or python3-pil is not installed";
        ASSERT_EQ(
            vtest::RunTool({"/usr/bin/python3", kScripts + "make_image_fixtures.py", dir.Path()}).exitCode,
            0);
    }
    vtest::Bytes Load(const char* name, VPdfFile& doc) {
        vtest::Bytes bytes;
        EXPECT_TRUE(vtest::ReadFile(dir.File(std::string(name) + ".pdf"), bytes));
        EXPECT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), ""));
        return bytes;
    }
    // Saves doc beside the input and returns the saved bytes.
    vtest::Bytes Save(VPdfFile& doc, const std::string& name) {
        const VByteBuffer saved = doc.Serialize();
        EXPECT_FALSE(saved.IsEmpty());
        EXPECT_TRUE(vtest::WriteFile(dir.File(name), saved.Data(), saved.Size()));
        return vtest::Bytes(saved.Data(), saved.Data() + saved.Size());
    }
    vtest::TempDir dir;
};

// img2pdf stores gray and RGB PNG data as Flate with PNG predictors (/Predictor 15); the 4-bit
// palette image is Indexed and is written from its pixels as before.
TEST_F(ImagePassThrough, UnchangedImagesKeepTheirStreamAndRenderTheSame) {
    struct Case {
        const char* name;
        bool passedThrough;
    };
    for (const Case& c : {Case{"gray", true}, Case{"rgb", true}, Case{"pal4", false}}) {
        SCOPED_TRACE(c.name);
        VPdfFile doc;
        const vtest::Bytes input = Load(c.name, doc);
        const vtest::Bytes stored = StoredImageStream(input);
        ASSERT_FALSE(stored.empty());
        const vtest::Bytes saved = Save(doc, std::string("saved-") + c.name + ".pdf");
        EXPECT_EQ(Contains(saved, stored), c.passedThrough);
        EXPECT_EQ(Render(dir.File(std::string("saved-") + c.name + ".pdf")),
                  Render(dir.File(std::string(c.name) + ".pdf")));
        // And it reads back to the same pixels.
        VPdfFile again;
        ASSERT_TRUE(again.LoadFromBuffer(saved.data(), int32_t(saved.size()), ""));
        const VPdfImage& before = doc.pages[0].images[0];
        const VPdfImage& after = again.pages[0].images[0];
        ASSERT_EQ(before.pixels.Size(), after.pixels.Size());
        EXPECT_EQ(0, memcmp(before.pixels.Data(), after.pixels.Data(), before.pixels.Size()));
    }
}

// Pixels changed in place (same block) or replaced by another block are written from the pixels.
TEST_F(ImagePassThrough, ChangedPixelsAreWrittenFromThePixels) {
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "replaced");
        VPdfFile doc;
        const vtest::Bytes stored = StoredImageStream(Load("rgb", doc));
        VPdfImage& image = doc.pages[0].images[0];
        if (inPlace) {
            image.pixels.MutableData()[0] ^= 0xFF;
        } else {
            VByteBuffer copy = VByteBuffer::FromBytes(image.pixels.Data(), image.pixels.Size());
            copy.MutableData()[0] ^= 0xFF;
            image.pixels = copy;
        }
        const vtest::Bytes saved = Save(doc, "edited.pdf");
        EXPECT_FALSE(Contains(saved, stored));
        VPdfFile again;
        ASSERT_TRUE(again.LoadFromBuffer(saved.data(), int32_t(saved.size()), ""));
        const VByteBuffer& pixels = again.pages[0].images[0].pixels;
        ASSERT_EQ(pixels.Size(), image.pixels.Size());
        EXPECT_EQ(0, memcmp(pixels.Data(), image.pixels.Data(), pixels.Size()));
        EXPECT_NE(Render(dir.File("edited.pdf")), Render(dir.File("rgb.pdf")));
    }
}

}  // namespace
