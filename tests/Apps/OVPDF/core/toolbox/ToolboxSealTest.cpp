// Seals, the signature record and its check: the star seal against a Python reference, the image
// loader against Pillow, then "esign" and "verify_sig" end to end through the ovpdf-toolbox
// driver. Placements are read from the written files with mutool trace, images with pikepdf and
// pdfimages, the form field and Keywords with pypdf, the digest with hashlib.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"

#include "Base/Buffer/VByteBuffer.h"
#include "SealEditSupport.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;
using namespace sealtest;

vtest::Bytes Star(int32_t side) {
    const VByteBuffer pixels = PDFToolbox::DrawStarSeal(side);
    return vtest::Bytes(pixels.Data(), pixels.Data() + pixels.Size());
}

TEST(ToolboxSeal, StarSealMatchesReference) {
    vtest::TempDir dir;
    for (int side : {220, 37}) {
        const std::string reference = dir.File("star.rgba");
        const vtest::ToolResult r =
            vtest::RunTool({"/usr/bin/python3", Script(), "star", std::to_string(side), reference});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        vtest::Bytes expected;
        ASSERT_TRUE(vtest::ReadFile(reference, expected));
        const vtest::Bytes ours = Star(side);
        ASSERT_EQ(ours.size(), expected.size()) << side;
        size_t differ = 0, painted = 0;
        for (size_t i = 0; i < ours.size(); i += 4) {
            differ += !std::equal(ours.begin() + i, ours.begin() + i + 4, expected.begin() + i);
            painted += ours[i + 3] != 0;
        }
        EXPECT_EQ(differ, 0u) << "side " << side;
        EXPECT_GT(painted, size_t(side));  // rings and star were drawn at all
    }
    // The star's top point lies straight above the centre: its column is painted there.
    const vtest::Bytes star = Star(220);
    EXPECT_EQ(star[(80 * 220 + 110) * 4 + 3], 222);  // inside the top arm
    EXPECT_EQ(star[(110 * 220 + 110) * 4], 216);     // centre
    EXPECT_EQ(star[(0 * 220 + 0) * 4 + 3], 0);       // corner stays transparent
    for (int side : {0, -5, PDFToolbox::kMaxStarSealSide + 1}) EXPECT_TRUE(Star(side).empty()) << side;
}

TEST(ToolboxSeal, PerforationSliceColumns) {
    const struct {
        int32_t w, i, n;
        bool ok;
        int32_t start, width;
    } cases[] = {
        {220, 0, 3, true, 0, 73},
        {220, 1, 3, true, 73, 73},
        {220, 2, 3, true, 146, 74},
        {220, 0, 1, true, 0, 220},
        {3, 2, 5, true, 1, 2},  // at least two columns
        {1, 0, 3, true, 0, 1},  // ... but never past the right edge
        {1, 2, 3, true, 0, 1},
        // w x i passes 2^31: 32-bit products would give a negative start.
        {100000, 49999, 50000, true, 99998, 2},
        {2147483647, 65535, 65536, true, 2147450879, 32768},
        {220, 3, 3, false, 0, 0},
        {220, -1, 3, false, 0, 0},
        {0, 0, 3, false, 0, 0},
        {220, 0, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        int32_t start = -7, width = -7;
        const bool ok = PDFToolbox::PerforationSlice(c.w, c.i, c.n, &start, &width);
        EXPECT_EQ(ok, c.ok) << c.w << " " << c.i << "/" << c.n;
        if (!ok || !c.ok) continue;
        EXPECT_EQ(start, c.start) << c.w << " " << c.i << "/" << c.n;
        EXPECT_EQ(width, c.width) << c.w << " " << c.i << "/" << c.n;
    }
}

TEST(ToolboxSeal, LoadImageFileDecodesPngAndJpegOnly) {
    SEAL_REQUIRE_TOOLS();
    vtest::TempDir scratch;
    auto load = [](const std::string& path, int32_t& w, int32_t& h, VByteBuffer& jpeg) {
        VByteBuffer pixels;
        w = h = -1;
        jpeg = VByteBuffer::FromBytes("x", 1);
        const bool ok = PDFToolbox::LoadImageFile(VString(path.c_str()), pixels, &w, &h, &jpeg);
        return std::make_pair(ok, vtest::Bytes(pixels.Data(), pixels.Data() + pixels.Size()));
    };
    int32_t w = 0, h = 0;
    VByteBuffer jpeg;

    // PNG: exactly Pillow's pixels, no JPEG bytes.
    auto [pngOk, png] = load(Input("seal.png"), w, h, jpeg);
    ASSERT_TRUE(pngOk);
    EXPECT_EQ(w, 90);
    EXPECT_EQ(h, 70);
    EXPECT_EQ(png, PillowPixels(Input("seal.png"), scratch));
    EXPECT_EQ(jpeg.Size(), 0u);

    // JPEG: the file's own bytes, pixels within a few levels of Pillow's decoder.
    auto [jpegOk, jpg] = load(Input("seal.jpg"), w, h, jpeg);
    ASSERT_TRUE(jpegOk);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    vtest::Bytes file;
    ASSERT_TRUE(vtest::ReadFile(Input("seal.jpg"), file));
    EXPECT_EQ(vtest::Bytes(jpeg.Data(), jpeg.Data() + jpeg.Size()), file);
    const vtest::Bytes pillow = PillowPixels(Input("seal.jpg"), scratch);
    ASSERT_EQ(jpg.size(), pillow.size());
    int64_t total = 0;
    for (size_t i = 0; i < jpg.size(); ++i) total += std::abs(int(jpg[i]) - int(pillow[i]));
    EXPECT_LT(double(total) / double(jpg.size()), 2.0);

    // Everything else fails with no size: a BMP, an empty or cut file, a missing one, and paths
    // that name a share or a device although a file is there.
    ASSERT_TRUE(vtest::WriteFile(scratch.File("empty.png"), ""));
    vtest::Bytes cut(file.begin(), file.begin() + 300);
    ASSERT_TRUE(vtest::WriteFile(scratch.File("cut.jpg"), cut));
    std::filesystem::copy_file(Input("seal.png"), scratch.File("aux.png"));
    for (const std::string& path :
         {Input("seal.bmp"), scratch.File("empty.png"), scratch.File("cut.jpg"), scratch.File("missing.png"),
          "/" + Input("seal.png"), scratch.File("aux.png"), std::string()}) {
        auto [ok, pixels] = load(path, w, h, jpeg);
        EXPECT_FALSE(ok) << path;
        EXPECT_EQ(w, 0) << path;
        EXPECT_EQ(h, 0) << path;
        EXPECT_EQ(jpeg.Size(), 0u) << path;
    }
}

class ToolboxSealRun : public DriverTest {
protected:
    Reply Seal(const std::string& input, const std::string& mode, const std::string& extra,
               const std::string& output) {
        return Run("esign",
                   "{\"input_path\":\"" + JsonText(input) + "\",\"sign_mode\":\"" + JsonText(mode) + "\"" +
                       extra + "}",
                   output);
    }
    Reply Verify(const std::string& input) {
        return Run("verify_sig", "{\"input_path\":\"" + JsonText(input) + "\"}", "");
    }
    std::string Fields(const std::string& pdf) {
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", Script(), "fields", pdf});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Out(r);
    }
};

TEST_F(ToolboxSealRun, SealPlacementCaptionAndMask) {
    SEAL_REQUIRE_TOOLS();
    const bool embedded = std::filesystem::exists("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc");
    const struct {
        std::string input, mode;
        double x, y, captionX, captionBaseline;
    } cases[] = {
        // Baselines: caption y + 0.85 x 8.5, the writer's baseline rule.
        {Input("a4.pdf"), "", 439, 676, 427, 795.225},
        {Input("small.pdf"), "stamp", 24, 24, 12, 143.225},
        {Input("a4.pdf"), "Seal", 439, 676, 427, 795.225},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string label = c.input + " '" + c.mode + "'";
        const std::string out = dir.File("sealed-" + std::to_string(++k) + ".pdf");
        const Reply reply = Seal(c.input, c.mode, ",\"signer_name\":\"Bob\"", out);
        ASSERT_TRUE(reply.ok) << label << reply.raw;
        const Keys keys(reply.raw);
        std::string lower = c.mode.empty() ? "seal" : c.mode;
        for (char& ch : lower) ch = char(std::tolower(ch));
        EXPECT_EQ(keys.Text("mode"), lower) << label;
        EXPECT_EQ(keys.Number("stamped_pages"), 1) << label;
        EXPECT_EQ(keys.Text("signature_sha256").size(), 64u) << label;
        EXPECT_EQ(keys.Text("output_path"), out) << label;

        const std::vector<Drawn> drawn = Trace(out, 1);
        const std::vector<Drawn> images = Only(drawn, "image");
        ASSERT_EQ(images.size(), 1u) << label;
        EXPECT_NEAR(images[0].x, c.x, 0.01) << label;
        EXPECT_NEAR(images[0].y, c.y, 0.01) << label;
        EXPECT_NEAR(images[0].w, 108, 0.01) << label;
        EXPECT_NEAR(images[0].h, 108, 0.01) << label;
        EXPECT_EQ(images[0].pixelWidth, 220) << label;
        bool caption = false;
        std::string texts;
        for (const Drawn& d : Only(drawn, "text")) {
            texts += d.text + "\n";
            // mutool maps this font's spaces to U+00A0; the words are enough to find the caption.
            if (d.text.find("Bob") == std::string::npos) continue;
            caption = true;
            // The caption ("电子签章 · Bob (...)") is one piece in an embedded subset of the
            // installed CJK face; without it, the Latin piece follows the four CJK characters of
            // the standard CJK font, one em each. A caption too long for the page is made
            // smaller, its baseline moving up with its size.
            EXPECT_LE(d.size, 8.5 + 0.01) << label;
            EXPECT_NEAR(d.x, c.captionX + (embedded ? 0 : 4 * d.size), 0.01) << label;
            EXPECT_NEAR(d.y, c.captionBaseline - 0.85 * (8.5 - d.size), 0.01) << label;
        }
        EXPECT_TRUE(caption) << label << texts;
        // pdftotext leaves out text below the page's bottom edge, where the small page's caption is.
        if (c.y == 676) {
            EXPECT_NE(PageTexts(out)[0].find("电子签章 · Bob ("), std::string::npos) << label;
        }
        EXPECT_EQ(Fields(out).find("OVPDF_DigitalSignature"), std::string::npos) << label;  // no record

        // The star keeps its transparency: an RGB image with a soft mask equal to its alpha.
        const vtest::ToolResult list = vtest::RunTool({"pdfimages", "-list", out});
        std::istringstream rows(Out(list));
        std::string row, seen;
        while (std::getline(rows, row)) {
            std::istringstream columns(row);
            std::string page, num, type, width, height, color;
            if (columns >> page >> num >> type >> width >> height >> color && page == "1")
                seen += type + " " + width + "x" + height + " " + color + ";";
        }
        EXPECT_EQ(seen, "image 220x220 rgb;smask 220x220 gray;") << Out(list);
        vtest::TempDir scratch;
        const std::vector<ImageDump> dumps = Images(out, 1, scratch);
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(dumps[0].rgba, Star(220)) << label;
    }
}

TEST_F(ToolboxSealRun, CertSignWritesRecordOfTextSignerAndTime) {
    SEAL_REQUIRE_TOOLS();
    VTEST_REQUIRE_TOOL("pdfsig");
    // The time text is local time: a zone 14 hours east of UTC shows in it.
    const char* oldZone = getenv("TZ");
    const std::string savedZone = oldZone ? oldZone : "";
    ASSERT_EQ(setenv("TZ", "XYZ-14", 1), 0);
    const std::string out = dir.File("signed.pdf");
    const Reply reply =
        Seal(Input("three.pdf"), "CERT_SIGN",
             ",\"signer_name\":\"Alice \\\"A\\\"\",\"seal_text\":\"合同专用章\",\"page_range\":\"3,1\"", out);
    const time_t now = time(nullptr);
    if (oldZone) setenv("TZ", savedZone.c_str(), 1);
    else unsetenv("TZ");
    ASSERT_TRUE(reply.ok) << reply.raw;
    const Keys keys(reply.raw);
    EXPECT_EQ(keys.Text("mode"), "cert_sign");
    EXPECT_EQ(keys.Number("stamped_pages"), 2);
    const std::string hash = keys.Text("signature_sha256");
    ASSERT_EQ(hash.size(), 64u);

    // The field, on the page listed last (page 1), and the Keywords, as pypdf reads them.
    const Keys fields(Fields(out));
    ASSERT_TRUE(fields.parsed);
    const VJsonValue* list = VJsonValue::Find(fields.document.Root(), "fields");
    ASSERT_EQ(VJsonValue::ItemCount(list), 1u);
    const VJsonValue* field = VJsonValue::Item(list, 0);
    EXPECT_STREQ(VJsonValue::GetString(field, "name", "").Data(), "OVPDF_DigitalSignature");
    EXPECT_STREQ(VJsonValue::GetString(field, "type", "").Data(), "/Sig");
    EXPECT_EQ(VJsonValue::GetNumber(field, "flags", -1), 1);  // read-only
    EXPECT_EQ(VJsonValue::GetNumber(field, "page", -1), 0);
    const std::string value = VJsonValue::GetString(field, "value", "").Data();
    const std::string prefix = "VALID|signer=Alice \"A\"|time=";
    ASSERT_EQ(value.rfind(prefix, 0), 0u) << value;
    const std::string timeText = value.substr(prefix.size(), 19);
    EXPECT_EQ(value, prefix + timeText + "|sha256=" + hash);
    EXPECT_EQ(fields.Text("keywords"), "OVPDF_SIG_SHA256=" + hash + ";SIGNER=Alice \"A\";TIME=" + timeText);

    // The time is the zone's wall clock.
    const time_t shifted = now + 14 * 3600;
    struct tm parts {};
    gmtime_r(&shifted, &parts);
    struct tm shown {};
    ASSERT_EQ(sscanf(timeText.c_str(), "%d/%d/%d %d:%d:%d", &shown.tm_year, &shown.tm_mon, &shown.tm_mday,
                     &shown.tm_hour, &shown.tm_min, &shown.tm_sec),
              6);
    shown.tm_year -= 1900;
    shown.tm_mon -= 1;
    EXPECT_LE(std::abs(difftime(timegm(&shown), timegm(&parts))), 120.0) << timeText;

    // The digest is hashlib's SHA-256 of our text of all pages, the signer and the time.
    VPdfFile source;
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(Input("three.pdf"), bytes));
    ASSERT_TRUE(source.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    const std::string signedData =
        std::string(source.GetAllText().Data()) + "|SIGNER:Alice \"A\"|TIME:" + timeText;
    ASSERT_TRUE(vtest::WriteFile(dir.File("signed-data"), signedData));
    const vtest::ToolResult digest =
        vtest::RunTool({"/usr/bin/python3", Script(), "sha256", dir.File("signed-data")});
    EXPECT_EQ(Out(digest), hash + "\n");

    // Pages 1 and 3 carry the seal, the caption and the hash line; page 2 is untouched.
    for (int page : {1, 3}) {
        const std::vector<Drawn> drawn = Trace(out, page);
        EXPECT_EQ(Only(drawn, "image").size(), 1u) << page;
        bool hashLine = false;
        for (const Drawn& d : Only(drawn, "text")) {
            if (d.text != "SHA-256: " + hash.substr(0, 24)) continue;
            hashLine = true;
            EXPECT_NEAR(d.x, 427, 0.01);
            EXPECT_NEAR(d.y, 800 + 0.85 * 7.5, 0.01);
            EXPECT_NEAR(d.size, 7.5, 0.01);
        }
        EXPECT_TRUE(hashLine) << page;
    }
    EXPECT_TRUE(Only(Trace(out, 2), "image").empty());

    // The record is no cryptographic signature, and poppler does not take it for one.
    const std::string sig = Out(vtest::RunTool({"pdfsig", out}));
    EXPECT_EQ(sig.find("Signature is Valid"), std::string::npos) << sig;

    // Signing again replaces the field and the Keywords; the earlier seals stay on the page.
    const std::string again = dir.File("signed-again.pdf");
    const Reply second = Seal(out, "cert_sign", ",\"page_range\":\"2\"", again);
    ASSERT_TRUE(second.ok) << second.raw;
    const std::string secondHash = Keys(second.raw).Text("signature_sha256");
    const Keys refields(Fields(again));
    const VJsonValue* relist = VJsonValue::Find(refields.document.Root(), "fields");
    ASSERT_EQ(VJsonValue::ItemCount(relist), 1u);
    EXPECT_EQ(VJsonValue::GetNumber(VJsonValue::Item(relist, 0), "page", -1), 1);
    EXPECT_NE(
        std::string(VJsonValue::GetString(VJsonValue::Item(relist, 0), "value", "").Data()).find(secondHash),
        std::string::npos);
    EXPECT_EQ(
        refields.Text("keywords").rfind("OVPDF_SIG_SHA256=" + secondHash + ";SIGNER=Orvane PDF Signer;", 0),
        0u);
    EXPECT_EQ(Only(Trace(again, 1), "image").size(), 1u);
    EXPECT_EQ(Only(Trace(again, 2), "image").size(), 1u);

    // verify_sig reports the record as it stands.
    const Reply check = Verify(out);
    ASSERT_TRUE(check.ok) << check.raw;
    const Keys checked(check.raw);
    EXPECT_EQ(checked.Bool("has_signature"), 1);
    EXPECT_EQ(checked.Text("signature_value"), value);
    EXPECT_EQ(checked.Text("keywords"), fields.Text("keywords"));
    EXPECT_EQ(checked.Number("pages"), 3);
}

TEST_F(ToolboxSealRun, VerifyOnlyReportsWhetherRecordIsPresent) {
    SEAL_REQUIRE_TOOLS();
    const std::string signedFile = dir.File("signed.pdf");
    ASSERT_TRUE(Seal(Input("a4.pdf"), "cert_sign", "", signedFile).ok);
    // A signed file whose text was changed afterwards still reports the record: nothing is
    // recomputed.
    const std::string changed = dir.File("changed.pdf");
    const Reply edit = Run("edit_content",
                           "{\"input_path\":\"" + JsonText(signedFile) +
                               "\",\"find_text\":\"Contract\",\"replace_text\":\"Forged\"}",
                           changed);
    ASSERT_TRUE(edit.ok) << edit.raw;
    const struct {
        std::string input;
        int has;
        bool valueEmpty;
        std::string keywordsStart;
    } cases[] = {
        {signedFile, 1, false, "OVPDF_SIG_SHA256="},
        {changed, 1, false, "OVPDF_SIG_SHA256="},
        {Input("keywords.pdf"), 1, true, "draft; OVPDF_SIG_SHA256=0123"},
        {Input("a4.pdf"), 0, true, ""},
    };
    for (const auto& c : cases) {
        const Reply reply = Verify(c.input);
        ASSERT_TRUE(reply.ok) << c.input << reply.raw;
        const Keys keys(reply.raw);
        EXPECT_EQ(keys.Bool("has_signature"), c.has) << c.input;
        EXPECT_EQ(keys.Text("signature_value").empty(), c.valueEmpty) << c.input;
        EXPECT_EQ(keys.Text("keywords").rfind(c.keywordsStart, 0), 0u) << c.input << reply.raw;
        EXPECT_EQ(keys.Number("pages"), 1) << c.input;
    }
    const Reply missing = Verify(dir.File("missing.pdf"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "无法加载待验签 PDF");
}

TEST_F(ToolboxSealRun, PerforationSlicesTheSealAcrossPages) {
    SEAL_REQUIRE_TOOLS();
    const std::string out = dir.File("perforated.pdf");
    const Reply reply = Seal(Input("three.pdf"), "perforation", "", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    const Keys keys(reply.raw);
    EXPECT_EQ(keys.Text("mode"), "perforation");
    EXPECT_EQ(keys.Number("stamped_pages"), 3);
    EXPECT_EQ(keys.Text("signature_sha256"), "");

    // Slices of 73, 73 and 74 columns, flush right at 0.45 x the page height; side by side they
    // give the star back.
    const vtest::Bytes star = Star(220);
    vtest::Bytes joined(star.size(), 0);
    int column = 0;
    vtest::TempDir scratch;
    const int widths[] = {73, 73, 74};
    for (int page = 1; page <= 3; ++page) {
        const std::vector<Drawn> images = Only(Trace(out, page), "image");
        ASSERT_EQ(images.size(), 1u) << page;
        const int w = widths[page - 1];
        EXPECT_EQ(images[0].pixelWidth, w) << page;
        EXPECT_EQ(images[0].pixelHeight, 220) << page;
        EXPECT_NEAR(images[0].w, w / 220.0 * 112, 0.01) << page;
        EXPECT_NEAR(images[0].h, 112, 0.01) << page;
        EXPECT_NEAR(images[0].x + images[0].w, 595, 0.01) << page;
        EXPECT_NEAR(images[0].y, 842 * 0.45, 0.01) << page;
        const std::vector<ImageDump> dumps = Images(out, page, scratch);
        ASSERT_EQ(dumps.size(), 1u);
        ASSERT_EQ(dumps[0].rgba.size(), size_t(w) * 220 * 4);
        for (int row = 0; row < 220; ++row)
            std::copy_n(dumps[0].rgba.begin() + row * w * 4, w * 4,
                        joined.begin() + (row * 220 + column) * 4);
        column += w;
    }
    EXPECT_EQ(joined, star);
    EXPECT_EQ(PageTexts(out)[0].find("Orvane"), std::string::npos);  // no caption

    // A selection outside the document is refused and writes nothing; "all" means every page.
    const std::string outside = dir.File("outside.pdf");
    const Reply refused = Seal(Input("three.pdf"), "perforation", ",\"page_range\":\"9-12\"", outside);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "页码范围 \"9-12\" 超出文档页数（文档共 3 页）");
    EXPECT_FALSE(std::filesystem::exists(outside));
    const Reply all = Seal(Input("three.pdf"), "perforation", ",\"page_range\":\"all\"", outside);
    ASSERT_TRUE(all.ok) << all.raw;
    EXPECT_EQ(Keys(all.raw).Number("stamped_pages"), 3);

    // One selected page takes the whole seal.
    const std::string one = dir.File("one.pdf");
    ASSERT_TRUE(Seal(Input("three.pdf"), "perforation", ",\"page_range\":\"2\"", one).ok);
    const std::vector<Drawn> whole = Only(Trace(one, 2), "image");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].pixelWidth, 220);
    EXPECT_NEAR(whole[0].x, 595 - 112, 0.01);
    EXPECT_TRUE(Only(Trace(one, 1), "image").empty());
}

TEST_F(ToolboxSealRun, SealImagesKeepOrGainTransparency) {
    SEAL_REQUIRE_TOOLS();
    vtest::TempDir scratch;
    std::filesystem::copy_file(Input("seal.png"), dir.File("aux.png"));
    const struct {
        std::string image;
        int width;  // pixels of the placed image; 220 is the star
    } cases[] = {
        {Input("seal.jpg"), 160},
        {Input("seal.png"), 90},
        {Input("seal.bmp"), 220},
        {dir.File("missing.png"), 220},
        {"/" + Input("seal.png"), 220},  // a share path, though the file is
                                         // there locally
        {dir.File("aux.png"), 220},      // a device name
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string out = dir.File("image-" + std::to_string(++k) + ".pdf");
        const Reply reply =
            Seal(Input("a4.pdf"), "seal", ",\"seal_image\":\"" + JsonText(c.image) + "\"", out);
        ASSERT_TRUE(reply.ok) << c.image << reply.raw;
        const std::vector<ImageDump> dumps = Images(out, 1, scratch);
        ASSERT_EQ(dumps.size(), 1u) << c.image;
        const ImageDump& d = dumps[0];
        EXPECT_EQ(d.width, c.width) << c.image;
        EXPECT_TRUE(d.smask) << c.image;
        if (c.width == 220) {
            EXPECT_EQ(d.rgba, Star(220)) << c.image;
        } else if (c.width == 90) {
            EXPECT_EQ(d.rgba, PillowPixels(c.image, scratch));  // unchanged
        } else {
            // The opaque JPEG loses its white: alpha 0 exactly where red, green and blue all
            // pass 235, which covers the corners and spares the red disc.
            size_t cleared = 0;
            for (size_t i = 0; i < d.rgba.size(); i += 4) {
                const bool white = d.rgba[i] > 235 && d.rgba[i + 1] > 235 && d.rgba[i + 2] > 235;
                EXPECT_EQ(d.rgba[i + 3], white ? 0 : 255) << i / 4;
                cleared += white;
                if (HasFailure()) break;
            }
            EXPECT_EQ(d.rgba[3], 0);
            EXPECT_EQ(d.rgba[(60 * 160 + 80) * 4 + 3], 255);
            EXPECT_GT(cleared, d.rgba.size() / 8);
        }
    }
}

TEST_F(ToolboxSealRun, Refusals) {
    const struct {
        std::string args, output, error;
    } cases[] = {
        {"{\"input_path\":\"\"}", dir.File("o.pdf"), "输入与输出路径不能为空"},
        {"{\"input_path\":\"" + JsonText(dir.File("missing.pdf")) + "\"}", dir.File("o.pdf"),
         "文件不存在或路径为空"},
        {"{\"input_path\":\"" + JsonText(dir.File("missing.pdf")) + "\"}", "", "输入与输出路径不能为空"},
    };
    for (const auto& c : cases) {
        const Reply reply = Run("esign", c.args, c.output);
        EXPECT_FALSE(reply.ok) << c.args;
        EXPECT_EQ(reply.error, c.error) << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("o.pdf")));
}

}  // namespace
