// Stream filters: the ASCII and run-length decoders, predictors, filter chains and decode caps.
#include "File/Document/VPdfFile/VPdfFilters.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using pdftest::Bytes;

using pdftest::Num;
using pdftest::PdfBuilder;

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t L(const std::string& s) { return int32_t(s.size()); }

std::string Zlib(const std::string& data, int level = 6) {
    uLongf size = compressBound(uLong(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, U(data), uLong(data.size()), level),
              Z_OK);
    out.resize(size);
    return out;
}

TEST(PdfFilters, AsciiDecoders) {
    struct Case {
        int kind;  // 0 hex, 1 base-85, 2 run length
        std::string in;
        std::string out;
        bool empty;
    };
    const Case cases[] = {
        {0, "41 42\n4>ignored", "AB@", false},
        {0, "zz>", "", true},
        {1, "<~87cURD]i,\"Ebo80~>", "Hello World!", false},
        {1, "z!!!!!~>", std::string(8, '\0'), false},
        {1, "!!z!!!~>", "", true},  // "z" inside a group
        {1, "uuuuu~>", "", true},   // 85^5 - 1 is above 2^32 - 1
        {1, "5l~>", "A", false},    // a final group of two digits gives one byte
        {1, "/", "", true},         // a single leftover digit is dropped
        {2, std::string("\x02\x61\x62\x63\xFE\x78\x80zz", 9), "abcxxx", false},
        {2, std::string("\x05\x61\x62", 3), "ab", false},
        {2, std::string("\xFE", 1), "", true},
    };
    for (const Case& c : cases) {
        const VByteBuffer out = c.kind == 0   ? VPdfAsciiHexDecode(U(c.in), L(c.in))
                                : c.kind == 1 ? VPdfAscii85Decode(U(c.in), L(c.in))
                                              : VPdfRunLengthDecode(U(c.in), L(c.in));
        EXPECT_EQ(out.IsEmpty(), c.empty) << c.in;
        EXPECT_EQ(Bytes(out), c.out) << c.in;
    }
}

// Base-85 with "z" for zero words (the form writers such as reportlab produce), "~>" last.
std::string Ascii85(const std::string& data) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += 4) {
        const size_t n = std::min<size_t>(4, data.size() - at);
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) word = word << 8 | (k < n ? uint8_t(data[at + k]) : 0u);
        if (n == 4 && word == 0) {
            out += 'z';
            continue;
        }
        char digits[5];
        for (int k = 4; k >= 0; --k, word /= 85) digits[k] = char('!' + word % 85);
        out.append(digits, n + 1);
    }
    return out + "~>";
}

TEST(PdfFilters, Ascii85ZeroWordsAnywhere) {
    // Zero words give four bytes from one input byte, so the output can be far above four fifths
    // of the input: a run of them before, between or after ordinary groups must not lose the rest.
    std::string noise;
    for (int i = 0; i < 4000; ++i) noise += char(uint8_t(i * 131 + 7) | 1);
    const std::string zeros(4 * 3000, '\0');
    const std::string cases[] = {zeros + noise, noise + zeros + noise, noise + zeros, zeros + noise + "ab",
                                 zeros};
    for (const std::string& data : cases) {
        const std::string encoded = Ascii85(data);
        EXPECT_EQ(Bytes(VPdfAscii85Decode(U(encoded), L(encoded))), data) << data.size();
    }
}

TEST(PdfFilters, Predictors) {
    // PNG: Columns 4, three complete rows of 5 bytes plus two stray bytes give 12 bytes.
    const std::string png = std::string("\x00\x01\x02\x03\x04", 5) + std::string("\x01\x01\x01\x01\x01", 5) +
                            std::string("\x02\x01\x01\x01\x01", 5) + "xy";
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(png), L(png), 12, 4, 1, 8)),
              std::string("\x01\x02\x03\x04\x01\x02\x03\x04\x02\x03\x04\x05", 12));
    // A filter type above 4 is unfiltered locally: that row stays as stored, the others decode.
    const std::string bad = std::string("\x07\x05\x06", 3) + std::string("\x02\x01\x01", 3);
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(bad), L(bad), 10, 2, 1, 8)), std::string("\x05\x06\x06\x07", 4));
    // TIFF: Columns 2, Colors 3, 8 bits: bytes 3..5 get bytes 0..2 added.
    const std::string tiff("\x01\x02\x03\x10\x20\x30", 6);
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(tiff), L(tiff), 2, 2, 3, 8)),
              std::string("\x01\x02\x03\x11\x22\x33", 6));
    // Shorter than a row, predictor 1, unknown predictors: unchanged. Oversized parameters: empty.
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(tiff), L(tiff), 12, 100, 1, 8)), tiff);
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(tiff), L(tiff), 1, 2, 3, 8)), tiff);
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(tiff), L(tiff), 7, 2, 3, 8)), tiff);
    EXPECT_TRUE(VPdfApplyPredictor(U(tiff), L(tiff), 12, 65537, 1, 8).IsEmpty());
    EXPECT_TRUE(VPdfApplyPredictor(U(tiff), L(tiff), 12, 1, 33, 8).IsEmpty());
}

struct StreamFile {
    std::string file;
    std::unique_ptr<VPdfParser> parser;
    std::string Load(int32_t n) {
        const VPdfObject* s = parser->GetObject(n, 1);
        return s == nullptr ? std::string("<none>") : Bytes(parser->LoadStreamData(*s));
    }
};

StreamFile Build(const std::vector<std::pair<std::string, std::string>>& streams) {
    PdfBuilder b;
    int32_t n = 1;
    for (const auto& [dict, data] : streams) b.AddStream(n++, dict, data);
    b.AddObject(n, "<< /Predictor 12 /Columns 2 >>");
    b.FinishClassic("");
    StreamFile f{b.File(), nullptr};
    f.parser.reset(new VPdfParser(U(f.file), L(f.file)));
    f.parser->ReadCrossReference();
    return f;
}

TEST(PdfFilters, ChainsAndParameters) {
    const std::string text = "BT /F1 12 Tf (Hello) Tj ET";
    const std::string z = Zlib(text);
    std::string hexOfZ;
    for (unsigned char c : z) hexOfZ += "0123456789abcdef"[c >> 4], hexOfZ += "0123456789abcdef"[c & 15];
    std::string raw = z.substr(2, z.size() - 6);  // the deflate data without zlib header and check value
    std::string badCheck = z;
    badCheck.back() = char(badCheck.back() ^ 1);
    // A text whose check value ends in a white-space byte, as two streams of a real manual do.
    std::string spaceText;
    std::string spaceZ;
    for (int i = 0; spaceZ.empty() || !VPdfIsWhitespace(uint8_t(spaceZ.back())); ++i) {
        spaceText = "BT (line " + std::to_string(i) + ") Tj ET";
        spaceZ = Zlib(spaceText);
    }
    const std::string rows("\x02\x01\x02\x02\x01\x01", 6);  // two PNG "Up" rows of two bytes
    const std::string pngRows = Zlib(rows);
    std::string hexOfRows;
    for (unsigned char c : pngRows)
        hexOfRows += "0123456789abcdef"[c >> 4], hexOfRows += "0123456789abcdef"[c & 15];
    StreamFile f = Build({
        {"/Filter /FlateDecode", z},                                              // 1
        {"/Filter [/ASCIIHexDecode /FlateDecode]", hexOfZ + ">"},                 // 2
        {"/Filter [/FlateDecode /DCTDecode]", Zlib("\xFF\xD8\xFFjpeg")},          // 3
        {"/Filter /DCTDecode /DecodeParms << /Predictor 12 >>", "\xFF\xD8 raw"},  // 4
        {"/Filter /Fl", raw},                                                     // 5: raw deflate fallback
        {"/Filter /FlateDecode", badCheck},                                       // 6: wrong Adler-32
        {"/Filter /FlateDecode", "not deflate data"},                             // 7
        {"/Filter /FlateDecode /DecodeParms 13 0 R", pngRows},  // 8: parameters by reference
        {"/Filter [/AHx /Fl] /DecodeParms [null << /Predictor 12 /Columns 2 >>]", hexOfRows + ">"},  // 9
        {"/Filter [/Bogus /AHx]", "4142>"},       // 10: unknown filters pass through
        {"/Filter /FlateDecode", z + "\r\n "},    // 11: /Length counted white space after the check value
        {"/Filter /FlateDecode", spaceZ + "\n"},  // 12: the same, and the check value ends in white space
    });
    EXPECT_EQ(f.Load(1), text);
    EXPECT_EQ(f.Load(2), text);
    EXPECT_EQ(f.Load(3), "\xFF\xD8\xFFjpeg");
    EXPECT_EQ(f.Load(4), "\xFF\xD8 raw");
    EXPECT_EQ(f.Load(5), text);
    EXPECT_EQ(f.Load(6), "");
    EXPECT_EQ(f.Load(7), "");
    EXPECT_EQ(f.Load(10), "AB");
    EXPECT_EQ(f.Load(11), text);
    EXPECT_EQ(f.Load(12), spaceText);
    const std::string unfiltered("\x01\x02\x02\x03", 4);
    EXPECT_EQ(f.Load(8), unfiltered);
    EXPECT_EQ(f.Load(9), unfiltered);
}

TEST(PdfFilters, DecodeCapsMakeBombsUndecodable) {
    // A few kilobytes of deflate data that expand to 4 MiB, beside a small ordinary stream: with
    // a 1 MiB cap per stream the bomb decodes empty and the rest of the file still loads.
    const std::string bomb = Zlib(std::string(4 << 20, '\0'), 9);
    ASSERT_LT(bomb.size(), 8000u);
    StreamFile f = Build({{"/Filter /FlateDecode", bomb},
                          {"/Filter /FlateDecode", Zlib("small")},
                          {"/Filter /FlateDecode /Subtype /Image", bomb}});
    f.parser->SetDecodeLimits(1 << 20, 8 << 20, 64 << 20);
    EXPECT_EQ(f.Load(1), "");
    EXPECT_EQ(f.Load(2), "small");
    // Image streams have their own cap.
    EXPECT_EQ(f.Load(3).size(), size_t(4) << 20);

    // The load's total: a stream that does not fit in what remains decodes empty; smaller ones
    // still decode.
    StreamFile g = Build({{"/Filter /FlateDecode", bomb}, {"/Filter /FlateDecode", bomb}, {"", "plain"}});
    g.parser->SetDecodeLimits(8 << 20, 8 << 20, 6 << 20);
    EXPECT_EQ(g.Load(1).size(), size_t(4) << 20);
    EXPECT_EQ(g.Load(2), "");
    EXPECT_EQ(g.Load(3), "plain");
    EXPECT_EQ(g.parser->DecodedBytesTotal(), (int64_t(4) << 20) + 5);
}

}  // namespace
