// Stream filters: the ASCII and run-length decoders, predictors, filter chains and decode caps.
#include "File/Document/VPdfFile/VPdfFilters.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"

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
        {1, "!!z!!!~>", std::string(1, '\0'), false},  // "z" inside a group ends the data there
        {1, "uuuuu~>", "", true},                      // 85^5 - 1 is above 2^32 - 1
        {1, "5l~>", "A", false},                       // a final group of two digits gives one byte
        {1, "/", "", true},                            // a single leftover digit is dropped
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
    // PNG: Columns 4, three complete rows of 5 bytes plus two stray bytes: the last row is
    // completed with zeros ("Up" of 1, 0, 0, 0).
    const std::string png = std::string("\x00\x01\x02\x03\x04", 5) + std::string("\x01\x01\x01\x01\x01", 5) +
                            std::string("\x02\x01\x01\x01\x01", 5) + std::string("\x02\x01", 2);
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(png), L(png), 12, 4, 1, 8)),
              std::string("\x01\x02\x03\x04\x01\x02\x03\x04\x02\x03\x04\x05\x03\x03\x04\x05", 16));
    // A filter type above 4 is unfiltered locally: that row stays as stored, the others decode.
    const std::string bad = std::string("\x07\x05\x06", 3) + std::string("\x02\x01\x01", 3);
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(bad), L(bad), 10, 2, 1, 8)), std::string("\x05\x06\x06\x07", 4));
    // TIFF: Columns 2, Colors 3, 8 bits: bytes 3..5 get bytes 0..2 added.
    const std::string tiff("\x01\x02\x03\x10\x20\x30", 6);
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(tiff), L(tiff), 2, 2, 3, 8)),
              std::string("\x01\x02\x03\x11\x22\x33", 6));
    // Shorter than a row: one row completed with zeros ("Sub" carries the last value on).
    EXPECT_EQ(Bytes(VPdfApplyPredictor(U(tiff), L(tiff), 12, 100, 1, 8)),
              std::string("\x02\x05\x15\x35", 4) + std::string(96, '\x65'));
    // Predictor 1 and unknown predictors: unchanged. Oversized parameters: empty.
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
    EXPECT_EQ(f.Load(6), text);  // a wrong check value does not lose the data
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

// Rows filtered with PNG filter types 0..4 in turn (RFC 2083 §6), as a predictor 10..15 stream holds them.
std::string PngFilteredRows(const std::string& data, size_t rowBytes, size_t bpp) {
    std::string out;
    std::string previous(rowBytes, '\0');
    for (size_t at = 0, row = 0; at < data.size(); at += rowBytes, ++row) {
        const std::string cur = data.substr(at, rowBytes);
        const int type = int(row % 5);
        out += char(type);
        for (size_t x = 0; x < cur.size(); ++x) {
            const int a = x >= bpp ? uint8_t(cur[x - bpp]) : 0;
            const int b = uint8_t(previous[x]);
            const int c = x >= bpp ? uint8_t(previous[x - bpp]) : 0;
            int predicted = 0;
            if (type == 1) predicted = a;
            if (type == 2) predicted = b;
            if (type == 3) predicted = (a + b) / 2;
            if (type == 4) {
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            out += char(uint8_t(cur[x]) - predicted);
        }
        previous = cur + std::string(rowBytes - cur.size(), '\0');
    }
    return out;
}

std::string AsciiHexOf(const std::string& data) {
    std::string out;
    for (unsigned char c : data) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out + ">";
}

// Legal and damaged forms of filters and their parameters, decoded by us and by qpdf: the bytes
// must be the same. Parameters and filters by reference, empty and null parameters, PNG rows of
// one column, TIFF differences at every depth, rows cut short, and deflate data that is cut, has
// a wrong check value or bytes after it.
TEST(PdfFilters, DecodedStreamsEqualQpdf) {
    VTEST_REQUIRE_TOOL("qpdf");
    const vtest::Bytes noise = vtest::RandomBytes(8232, 113);
    const std::string data(noise.begin(), noise.end());
    const std::string text = [] {
        std::string t;
        for (int i = 0; i < 200; ++i)
            t += "BT /F1 12 Tf 72 " + std::to_string(700 - i) + " Td (Line) Tj ET\n";
        return t;
    }();
    const std::string z = Zlib(text);
    std::string badCheck = z;
    badCheck.back() = char(badCheck.back() ^ 0x55);
    const std::vector<std::pair<std::string, std::string>> streams = {
        {"/Filter 40 0 R", Zlib(data)},
        {"/Filter /FlateDecode /DecodeParms 41 0 R", Zlib(PngFilteredRows(data, 8, 1))},
        {"/Filter /FlateDecode /DecodeParms << >>", Zlib(data)},
        {"/Filter [/FlateDecode] /DecodeParms [null]", Zlib(data)},
        {"/Filter [40 0 R] /DecodeParms [41 0 R]", Zlib(PngFilteredRows(data, 8, 1))},
        {"/Filter 42 0 R /DecodeParms 43 0 R", AsciiHexOf(Zlib(PngFilteredRows(data, 8, 1)))},
        {"/Filter 44 0 R /DecodeParms [null 41 0 R]", AsciiHexOf(Zlib(PngFilteredRows(data, 8, 1)))},
        {"/Filter /FlateDecode /DecodeParms [<< /Predictor 12 /Columns 8 >>]",
         Zlib(PngFilteredRows(data, 8, 1))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 1 >>",
         Zlib(PngFilteredRows(data, 1, 1))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 1 >>",
         Zlib(PngFilteredRows(data.substr(0, 1000), 1, 1) + "\x02")},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 8 >>",
         Zlib(PngFilteredRows(data.substr(0, 4000), 8, 1) + "\x02"
                                                            "abc")},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 500 >>", Zlib(data.substr(0, 100))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 3 /Colors 3 >>",
         Zlib(PngFilteredRows(data.substr(0, 8226), 9, 3))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 3 /Colors 3 /BitsPerComponent 2 >>",
         Zlib(data.substr(0, 1000))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 1 >>", Zlib(data)},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 7 /Colors 3 >>",
         Zlib(data.substr(0, 1000))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 500 >>", Zlib(data.substr(0, 100))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 7 /BitsPerComponent 16 >>",
         Zlib(data.substr(0, 994))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 10 /Colors 2 /BitsPerComponent 4 >>",
         Zlib(data.substr(0, 1000))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 24 /BitsPerComponent 1 >>",
         Zlib(data.substr(0, 999))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 3 /Colors 3 /BitsPerComponent 2 >>",
         Zlib(data.substr(0, 100))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 3 /BitsPerComponent 3 >>",
         Zlib(data.substr(0, 100))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 5 /BitsPerComponent 32 >>",
         Zlib(data.substr(0, 100))},
        {"/Filter /FlateDecode", z.substr(0, z.size() / 2)},
        {"/Filter /FlateDecode", z.substr(0, z.size() - 4)},
        {"/Filter /FlateDecode", badCheck},
        {"/Filter /FlateDecode", z + "garbage after the data"},
        {"/Filter [/FlateDecode /FlateDecode]", Zlib(z)},
        {"/Filter /ASCII85Decode", "87cURD]i,\"Ebo8z~>"},
    };
    PdfBuilder b;
    std::string kids;
    for (size_t i = 0; i < streams.size(); ++i) {
        b.AddStream(int32_t(i + 3), streams[i].first, streams[i].second);
        kids += Num(int64_t(i + 3)) + " 0 R ";
    }
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R /Streams [" + kids + "] >>");
    b.AddObject(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    b.AddObject(40, "/FlateDecode");
    b.AddObject(41, "<< /Predictor 12 /Columns 8 >>");
    b.AddObject(42, "[/AHx /Fl]");
    b.AddObject(43, "[null 41 0 R]");
    b.AddObject(44, "[/ASCIIHexDecode 40 0 R]");
    b.FinishClassic("/Root 1 0 R");
    vtest::TempDir dir;
    const std::string path = dir.File("filters.pdf");
    ASSERT_TRUE(vtest::WriteFile(path, b.File()));
    VPdfParser parser(U(b.File()), L(b.File()));
    ASSERT_GE(parser.ReadCrossReference(), 0);
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::string number = std::to_string(i + 3);
        const vtest::ToolResult q =
            vtest::RunTool({"qpdf", "--show-object=" + number, "--filtered-stream-data", path});
        // 3: qpdf decoded with warnings (damaged deflate data).
        ASSERT_TRUE(q.exitCode == 0 || q.exitCode == 3) << number << ": " << q.err;
        ASSERT_FALSE(q.out.empty()) << number;
        const VPdfObject* s = parser.GetObject(int32_t(i + 3), 1);
        ASSERT_NE(s, nullptr) << number;
        EXPECT_EQ(Bytes(parser.LoadStreamData(*s)), std::string(q.out.begin(), q.out.end()))
            << "object " << number << " " << streams[i].first;
    }
}

}  // namespace
