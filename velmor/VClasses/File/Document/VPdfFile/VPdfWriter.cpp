#include "File/Document/VPdfFile/VPdfWriter.h"

#include "Base/Container/VGrowArray.h"

#include "File/Document/VPdfFile/VPdfWriterBase.h"

#include "Base/String/VWString.h"
#include "Base/Time/VTime.h"
#include "Crypto/VCheckedRandom.h"
#include "Crypto/VMd5.h"
#include "Data/Compress/VDeflate.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFontSubset.h"
#include "File/Document/VPdfFile/VPdfSecurity.h"
#include "File/Document/VPdfFile/VPdfWriterText.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

bool VPdfAppendText(VString& text, const char* bytes, int32_t length) {
    if (!bytes || length <= 0) return true;
    const int32_t before = text.Length();
    text.AppendBytes(bytes, length);
    return text.Length() - before == length;
}

bool VPdfAppendBytes(VByteBuffer& buffer, const void* bytes, int32_t length) {
    if (!bytes || length <= 0) return true;
    const uint32_t old = buffer.Size();
    if (uint64_t(old) + uint64_t(length) > kVPdfMaxOutputBytes) return false;
    // Resize keeps spare room in an exclusive block, so appends grow the buffer geometrically.
    if (!buffer.Resize(old + uint32_t(length))) return false;
    memcpy(buffer.MutableData() + old, bytes, size_t(length));
    return true;
}

VString VPdfEncryptDictionary(const VPdfSecurityHandler& hd) {
    bool failed = false;
    auto hex = [&failed](const VByteBuffer& bytes) {
        VString token = VPdfHexString(bytes.Data(), int32_t(bytes.Size()));
        if (token.IsEmpty()) failed = true;
        return token;
    };
    // Metadata left in the clear is declared so (ISO 32000-1 §7.6.3.1, Table 21).
    const char* metadata = hd.encryptMetadata ? "" : "/EncryptMetadata false ";
    VString dict;
    if (hd.aes && hd.V >= 5) {
        dict = VString::Format(
            "<< /Filter /Standard /V 5 /R %d /Length 256 /P %d /O %s /U %s /OE %s /UE %s /Perms %s /CF "
            "<< /StdCF "
            "<< /AuthEvent /DocOpen /CFM /AESV3 /Length 32 >> >> /StmF /StdCF /StrF /StdCF "
            "%s>>",
            hd.R, hd.P, hex(hd.O).Data(), hex(hd.U).Data(), hex(hd.OE).Data(), hex(hd.UE).Data(),
            hex(hd.Perms).Data(), metadata);
    } else if (hd.V == 4) {
        // Revision 4: one standard crypt filter, AES-128 (/AESV2) or RC4 (/V2), for strings and
        // streams (ISO 32000-1 §7.6.5, Table 25).
        dict =
            VString::Format("<< /Filter /Standard /V 4 /R 4 /Length 128 /P %d /O %s /U %s /CF << /StdCF << "
                            "/AuthEvent /DocOpen /CFM /%s /Length 16 >> >> /StmF /StdCF /StrF /StdCF %s>>",
                            hd.P, hex(hd.O).Data(), hex(hd.U).Data(), hd.aes ? "AESV2" : "V2", metadata);
    } else {
        dict = VString::Format("<< /Filter /Standard /V %d /R %d /Length %d /P %d /O %s /U %s >>", hd.V, hd.R,
                               hd.keyLength * 8, hd.P, hex(hd.O).Data(), hex(hd.U).Data());
    }
    return failed ? VString() : dict;
}

VString VPdfHexString(const uint8_t* bytes, int32_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (length < 0 || !bytes) length = 0;
    VString out;
    out.Reserve(2 * length + 4);
    out.AppendChar('<');
    for (int32_t i = 0; i < length; ++i) {
        out.AppendChar(kDigits[bytes[i] >> 4]);
        out.AppendChar(kDigits[bytes[i] & 15]);
    }
    out.AppendChar('>');
    // A character that could not be appended (no memory) must not leave a shorter token.
    if (out.Length() != 2 * length + 2) return VString();
    return out;
}

VByteBuffer VPdfUtf8ToUtf16Be(const VString& text, bool withMark) {
    const VWString units = text.ToUtf16();
    VByteBuffer out;
    // Every non-empty text has units (invalid bytes become U+FFFD): none means no memory.
    if (!text.IsEmpty() && units.IsEmpty()) return out;
    const int64_t size = int64_t(units.Length()) * 2 + (withMark ? 2 : 0);
    if (size == 0 || size > int64_t(VByteBuffer::kMaxSize) || !out.Allocate(uint32_t(size))) return out;
    uint8_t* at = out.MutableData();
    if (withMark) {
        *at++ = 0xFE;
        *at++ = 0xFF;
    }
    for (int32_t i = 0; i < units.Length(); ++i) {
        const char16_t unit = units.Data()[i];
        *at++ = uint8_t(unit >> 8);
        *at++ = uint8_t(unit & 0xFF);
    }
    return out;
}

namespace {

bool IsAscii(const VString& text) {
    for (int32_t i = 0; i < text.Length(); ++i) {
        if (uint8_t(text.Data()[i]) >= 0x80) return false;
    }
    return true;
}

bool Encrypting(const VPdfSecurityHandler* handler) {
    return handler && handler->encrypted && handler->keyReady;
}

// A literal string (ISO 32000-1 §7.3.4.2) with "(", ")" and "\" escaped. Carriage returns and
// line feeds are written as \r and \n: a reader turns every raw end of line inside a literal
// string into a single line feed, so raw ones would not read back as they were.
VString LiteralString(const VString& text) {
    int32_t expected = text.Length() + 2;
    VString out;
    out.Reserve(text.Length() + 2);
    out.AppendChar('(');
    for (int32_t i = 0; i < text.Length(); ++i) {
        const char c = text.Data()[i];
        if (c == '\r' || c == '\n') {
            ++expected;
            out.AppendChar('\\');
            out.AppendChar(c == '\r' ? 'r' : 'n');
            continue;
        }
        if (c == '(' || c == ')' || c == '\\') {
            ++expected;
            out.AppendChar('\\');
        }
        out.AppendChar(c);
    }
    out.AppendChar(')');
    // Empty when a character could not be appended (no memory): never a shorter token.
    return out.Length() == expected ? out : VString();
}

}  // namespace

VString VPdfWriteTextString(const VString& text, const VPdfSecurityHandler* handler, int32_t objectNumber) {
    const bool ascii = IsAscii(text);
    const bool encrypt = Encrypting(handler) && objectNumber > 0;
    if (ascii && !encrypt) return LiteralString(text);
    VByteBuffer bytes =
        ascii ? VByteBuffer::FromBytes(text.Data(), uint32_t(text.Length())) : VPdfUtf8ToUtf16Be(text, true);
    if (encrypt) {
        bytes = VPdfSecurityHandler::CryptObjectData(handler, objectNumber, 0, bytes.Data(),
                                                     int32_t(bytes.Size()), false);
    }
    return VPdfHexString(bytes.Data(), int32_t(bytes.Size()));
}

VString VPdfWriteName(const char* name) {
    static const char kDigits[] = "0123456789ABCDEF";
    VString out("/");
    if (!name) return out;
    int32_t expected = 1;
    for (const char* p = name; *p; ++p) {
        const uint8_t c = uint8_t(*p);
        const bool plain = c > 0x20 && c < 0x7F && !strchr("()<>[]{}/%#", c);
        if (plain) {
            out.AppendChar(char(c));
            ++expected;
        } else {
            out.AppendChar('#');
            out.AppendChar(kDigits[c >> 4]);
            out.AppendChar(kDigits[c & 15]);
            expected += 3;
        }
    }
    // Empty when a character could not be appended (no memory).
    return out.Length() == expected ? out : VString();
}

const char* VPdfKnownFieldType(const VString& fieldType) {
    static const char* const kTypes[] = {"Tx", "Btn", "Ch", "Sig"};
    for (const char* type : kTypes) {
        if (fieldType == type) return type;
    }
    return "Tx";
}

VString VPdfDate(int64_t unixSeconds) {
    // The format has four digits for the year.
    constexpr int64_t kLastSecondOf9999 = 253402300799;
    VCivilTime t{};
    VUnixToCivil(uint64_t(std::clamp<int64_t>(unixSeconds, 0, kLastSecondOf9999)), &t);
    return VString::Format("D:%04d%02d%02d%02d%02d%02d+00'00'", t.year, t.month, t.day, t.hour, t.minute,
                           t.second);
}

VString VPdfDateNow() { return VPdfDate(VNowUnixSeconds()); }

namespace {

constexpr int64_t kMaxImagePixels = 0x4000000;  // 8192 x 8192
constexpr float kDefaultPageHeight = 842;
// The horizontal scaling, in percent, a run's text may take to keep the run's width.
constexpr double kMinTextScale = 10;
constexpr double kMaxTextScale = 500;
// Beyond this width, in percent of its letters', a run with spaces widens its spaces instead.
constexpr double kWideGapScale = 500;
// How far, in points, a scaled run reaches past its width. Runs are placed to the thousandth of a
// point, so runs that touch (a letter and its subscript) could come out a few thousandths apart;
// a reader that takes the smallest gap between one-letter words as the line's letter spacing
// then reads every slightly larger gap as a space ("b 2" for b with subscript 2). Reaching a
// little past the rounding keeps touching runs touching.
constexpr double kRunReach = 0.002;

// The advance, in ems, of every character of a fixed-pitch face, known from its base font name
// (subset prefix included): TeX's typewriter faces (CMTT10, SFTT1000, LMMono10) 0.525,
// Inconsolata 0.5, Courier and the faces called Mono made to its metrics (NimbusMonL,
// LiberationMono, DejaVuSansMono) 0.6; 0 for any other face.
double FixedPitch(const VString& fontName) {
    const char* name = fontName.Data();
    if (fontName.Length() > 7 && name[6] == '+') name += 7;
    static const char* const kTypewriter[] = {"CMTT", "SFTT", "ECTT", "TCTT", "CMSLTT", "CMITT", "LMMono"};
    for (const char* prefix : kTypewriter) {
        if (strncmp(name, prefix, strlen(prefix)) == 0) return 0.525;
    }
    if (strstr(name, "Inconsolata") != nullptr) return 0.5;
    return strstr(name, "Courier") != nullptr || strstr(name, "Mono") != nullptr ? 0.6 : 0;
}

// The characters of UTF-8 text (its lead bytes).
int32_t CharacterCount(const VString& text) {
    int32_t count = 0;
    for (int32_t i = 0; i < text.Length(); ++i) count += (uint8_t(text.Data()[i]) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

int32_t SpaceCount(const VString& text) {
    int32_t count = 0;
    for (int32_t i = 0; i < text.Length(); ++i) count += text.Data()[i] == ' ' ? 1 : 0;
    return count;
}

}  // namespace

// A bfrange may vary only its last byte (ISO 32000-1 §9.10.3), so the map is 256 ranges
// <XX00> <XXFF> <XX00>, in blocks of at most 100.
VString VPdfToUnicodeCMap() {
    VString text(
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CMapName /Orvane-UTF16-UCS2 def\n"
        "/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n");
    text.Reserve(text.Length() + 256 * 21 + 200);
    bool ok = !text.IsEmpty();
    auto add = [&](const VString& piece) {
        ok = ok && !piece.IsEmpty() && VPdfAppendText(text, piece.Data(), piece.Length());
    };
    for (int32_t high = 0; high < 256; high += 100) {
        const int32_t count = 256 - high < 100 ? 256 - high : 100;
        add(VString::Format("%d beginbfrange\n", count));
        for (int32_t h = high; h < high + count; ++h)
            add(VString::Format("<%02X00> <%02XFF> <%02X00>\n", h, h, h));
        add(VString("endbfrange\n"));
    }
    add(VString("endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n"));
    return ok ? text : VString();
}

// One bfchar line per code the Symbol font has a character for, in blocks of at most 100.
VString VPdfSymbolToUnicodeCMap() {
    VString text(
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CMapName /Orvane-Symbol-UCS2 def\n"
        "/CMapType 2 def\n1 begincodespacerange\n<00> <FF>\nendcodespacerange\n");
    text.Reserve(text.Length() + 256 * 13 + 200);
    bool ok = !text.IsEmpty();
    auto add = [&](const VString& piece) {
        ok = ok && !piece.IsEmpty() && VPdfAppendText(text, piece.Data(), piece.Length());
    };
    int32_t codes[256];
    int32_t count = 0;
    for (int32_t b = 0; b < 256; ++b) {
        if (VPdfSymbolFontUnicode(uint8_t(b)) != 0) codes[count++] = b;
    }
    for (int32_t first = 0; first < count; first += 100) {
        const int32_t block = count - first < 100 ? count - first : 100;
        add(VString::Format("%d beginbfchar\n", block));
        for (int32_t i = first; i < first + block; ++i)
            add(VString::Format("<%02X> <%04X>\n", codes[i], VPdfSymbolFontUnicode(uint8_t(codes[i]))));
        add(VString("endbfchar\n"));
    }
    add(VString("endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n"));
    return ok ? text : VString();
}

namespace {

float Red(uint32_t rgba) { return float((rgba >> 24) & 0xFF) / 255.0f; }
float Green(uint32_t rgba) { return float((rgba >> 16) & 0xFF) / 255.0f; }
float Blue(uint32_t rgba) { return float((rgba >> 8) & 0xFF) / 255.0f; }

// The alpha byte of a text run as a graphics-state name; 0 for opaque and invisible runs.
int32_t PartialAlpha(uint32_t rgba) {
    const uint32_t alpha = rgba & 0xFF;
    return alpha == 0 || alpha == 0xFF ? 0 : int32_t(alpha);
}

// A path whose fill or stroke alpha is below 255 is painted through a graphics state with /ca
// (fill) and /CA (stroke), ISO 32000-1 §11.6.4.4; its name holds both alpha bytes. 0 when opaque.
int32_t PathAlphaKey(const VPdfPath& path) {
    const uint32_t fill = path.fillColor & 0xFF;
    const uint32_t stroke = path.strokeColor & 0xFF;
    if (fill == 0xFF && stroke == 0xFF) return 0;
    return int32_t(0x10000 | (fill << 8) | stroke);
}

}  // namespace

// ---- What both writers share ----

VPdfWriterBase::VPdfWriterBase(const VPdfFile& document) : doc_(document) {}

VString VPdfWriterBase::Token(const VString& text, int32_t number) {
    const VString token = VPdfWriteTextString(text, handler_, number);
    if (token.IsEmpty() || (!text.IsEmpty() && token.Length() <= 2)) failed_ = true;
    return token;
}

VString VPdfWriterBase::Fmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VString text = VString::FormatV(format, args);
    va_end(args);
    // Every format of the writers yields at least one byte: an empty text is a failed one.
    if (text.IsEmpty()) failed_ = true;
    return text;
}

const VPdfPage& VPdfWriterBase::PageAt(int32_t k) const {
    return k < doc_.PageCount() ? *doc_.GetPage(k) : blank_;
}

float VPdfWriterBase::TargetHeight(int32_t k) const {
    return k < doc_.PageCount() ? doc_.GetPage(k)->height : kDefaultPageHeight;
}

namespace {

// The image as the writer reads it: one kept as JPEG 2000 bytes gets its whole pixels (into
// decoded), decoded for this write alone.
const VPdfImage& WithPixels(const VPdfImage& image, VPdfImage& decoded) {
    if (!image.pixels.IsEmpty() || !image.jpeg.IsEmpty() || image.jpx.IsEmpty()) return image;
    decoded = image;
    int32_t w = 0, h = 0;
    if (!VPdfImagePixels(image, decoded.pixels, &w, &h) || w != image.pixelWidth || h != image.pixelHeight)
        decoded.pixels.Reset();
    return decoded;
}

}  // namespace

bool VPdfWriterBase::ImageNeedsMask(const VPdfImage& given) {
    VPdfImage decoded;
    const VPdfImage& image = WithPixels(given, decoded);
    VPdfJpegFacts facts;
    if (VPdfReadJpegFacts(image.jpeg, &facts)) return false;
    // Pixels still those of their gray or RGB samples are opaque.
    if (VPdfImageSourceMatches(image)) return false;
    const int64_t count = int64_t(image.pixelWidth < 1 ? 1 : image.pixelWidth) *
                          (image.pixelHeight < 1 ? 1 : image.pixelHeight);
    const uint8_t* px = image.pixels.Data();
    for (int64_t i = 0; i < count && 4 * i + 3 < int64_t(image.pixels.Size()); ++i) {
        if (px[4 * i + 3] != 0xFF) return true;
    }
    return false;
}

bool VPdfWriterBase::PutStream(int32_t number, const char* dict, const uint8_t* data, int32_t length,
                               bool compress) {
    VByteBuffer stored;
    bool flate = false;
    if (compress && length > 0) {
        stored = VZlibCompress(data, length);
        flate = !stored.IsEmpty();
    } else if (compress) {
        stored = VZlibCompress(reinterpret_cast<const uint8_t*>(""), 0);
        flate = !stored.IsEmpty();
    }
    if (!flate) {
        stored = VByteBuffer::FromBytes(data, uint32_t(length > 0 ? length : 0));
        if (length > 0 && stored.Size() != uint32_t(length)) return Ok(false);
    }
    if (Encrypting(handler_) && stored.Size() > 0) {
        stored = VPdfSecurityHandler::CryptObjectData(handler_, number, 0, stored.Data(),
                                                      int32_t(stored.Size()), false);
        if (stored.IsEmpty()) return Ok(false);
    }
    return BeginObject(number) &&
           Put(Fmt("<< %s%s/Length %d >>\nstream\n", dict, flate ? "/Filter /FlateDecode " : "",
                   int32_t(stored.Size()))) &&
           PutBytes(stored.Data(), int32_t(stored.Size())) && Put("\nendstream\nendobj\n");
}

bool VPdfWriterBase::WriteInfo(int32_t number) {
    const VPdfDocumentInfo& info = doc_.info;
    VString infoText;
    Add(infoText, "<< ");
    auto entry = [&](const char* key, const VString& value) {
        if (value.IsEmpty()) failed_ = true;  // only non-empty values are written
        Add(infoText, key);
        Add(infoText, Token(value, number));
        Add(infoText, ' ');
    };
    if (!info.title.IsEmpty()) entry("/Title ", info.title);
    if (!info.author.IsEmpty()) entry("/Author ", info.author);
    if (!info.subject.IsEmpty()) entry("/Subject ", info.subject);
    if (!info.keywords.IsEmpty()) entry("/Keywords ", info.keywords);
    entry("/Creator ", info.creator.IsEmpty() ? VString("Orvane PDF") : info.creator);
    entry("/Producer ", info.producer.IsEmpty() ? VString("Velmor Core VPdfFile 1.7") : info.producer);
    if (!info.creationDate.IsEmpty()) entry("/CreationDate ", info.creationDate);
    if (!info.modDate.IsEmpty()) entry("/ModDate ", info.modDate);
    Add(infoText, ">>\nendobj\n");
    return BeginObject(number) && Put(infoText);
}

// /F1: the standard Helvetica; /F2: a Type0 font whose codes are the UTF-16BE units of the text
// (ISO 32000-1 §9.7.5.2, the predefined CMap UniGB-UTF16-H over Adobe-GB1), with a ToUnicode map
// from each unit back to itself for text extraction.
bool VPdfWriterBase::WriteFonts(int32_t f1, int32_t f2, int32_t toUnicode, int32_t cidFont,
                                bool compressCMap) {
    if (!BeginObject(f1) ||
        !Put("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>\nendobj\n"))
        return false;
    if (!BeginObject(f2) ||
        !Put(Fmt("<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UTF16-H "
                 "/DescendantFonts [ %d 0 R ] /ToUnicode %d 0 R >>\nendobj\n",
                 cidFont, toUnicode)))
        return false;
    const VString cmap = VPdfToUnicodeCMap();
    if (cmap.IsEmpty()) return Ok(false);
    return PutStream(toUnicode, "", reinterpret_cast<const uint8_t*>(cmap.Data()), cmap.Length(),
                     compressCMap);
}

bool VPdfWriterBase::WriteCidFont(int32_t cidFont) {
    // The registry and ordering are strings, encrypted like every other string of the file.
    const VString registry = Token("Adobe", cidFont);
    const VString ordering = Token("GB1", cidFont);
    return BeginObject(cidFont) &&
           Put(Fmt("<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo "
                   "<< /Registry %s /Ordering %s /Supplement 2 >> /FontDescriptor %d 0 R "
                   "/DW 1000 /W [ 1 [ 278 ] 2 95 556 ] >>\nendobj\n",
                   registry.Data(), ordering.Data(), cidFont + 1)) &&
           BeginObject(cidFont + 1) &&
           Put("<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [ -25 -254 1000 880 ] "
               "/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>\nendobj\n");
}

// The widths are written although the font is one of the standard 14, so that a reader without
// its metrics still places the text after each sign.
bool VPdfWriterBase::WriteSymbolFont(int32_t f3, int32_t toUnicode, bool compressCMap) {
    constexpr int32_t kFirst = 32, kLast = 254;
    VString widths;
    widths.Reserve(4 * (kLast - kFirst + 1) + 8);
    for (int32_t b = kFirst; b <= kLast; ++b) Add(widths, Fmt("%d ", VPdfSymbolFontWidth(uint8_t(b))));
    VString names;
    Add(names, Fmt("%d ", kVPdfSymbolPieceCode));
    for (int32_t i = 0; i < kVPdfSymbolPieceCount; ++i) {
        Add(names, '/');
        Add(names, VPdfSymbolPieceName(uint8_t(kVPdfSymbolPieceCode + i)));
        Add(names, ' ');
    }
    if (!BeginObject(f3) ||
        !Put(Fmt("<< /Type /Font /Subtype /Type1 /BaseFont /Symbol /Encoding << /Differences [ %s] >> "
                 "/FirstChar %d /LastChar %d /Widths [ %s] /ToUnicode %d 0 R >>\nendobj\n",
                 names.Data(), kFirst, kLast, widths.Data(), toUnicode)))
        return false;
    const VString cmap = VPdfSymbolToUnicodeCMap();
    if (cmap.IsEmpty()) return Ok(false);
    return PutStream(toUnicode, "", reinterpret_cast<const uint8_t*>(cmap.Data()), cmap.Length(),
                     compressCMap);
}

bool VPdfPlaceOutline(int32_t n, const VPdfOutlineEntry& (*entryAt)(const void* context, int32_t i),
                      const void* context, VGrowArray<VPdfOutlinePlace>& places) {
    VGrowArray<int32_t> open;  // per level: the last entry seen at it
    if (!places.Resize(n + 1) || !open.Resize(n + 1)) return false;
    for (int32_t i = 0; i <= n; ++i) places[i] = VPdfOutlinePlace{-1, -1, -1, -1, -1, 0};
    int32_t previousLevel = -1;
    for (int32_t i = 0; i < n; ++i) {
        int32_t level = entryAt(context, i).level;
        if (level < 0) level = 0;
        if (level > previousLevel + 1) level = previousLevel + 1;
        previousLevel = level;
        open[level] = i;
        const int32_t parent = level == 0 ? n : open[level - 1];
        VPdfOutlinePlace& up = places[parent];
        places[i].parent = parent;
        if (up.last >= 0) {
            places[up.last].next = i;
            places[i].prev = up.last;
        } else {
            up.first = i;
        }
        up.last = i;
    }
    // Children follow their parent, so a backward pass has every child's count before its parent's.
    for (int32_t i = n - 1; i >= 0; --i)
        places[places[i].parent].visible += 1 + (entryAt(context, i).open ? places[i].visible : 0);
    return true;
}

bool VPdfWriterBase::WriteOutline(int32_t root) {
    const int32_t n = doc_.outline.Count();
    if (n == 0) return true;
    VGrowArray<VPdfOutlinePlace> places;
    const auto entryAt = [](const void* context, int32_t i) -> const VPdfOutlineEntry& {
        return *static_cast<const VPdfFile*>(context)->outline.At(i);
    };
    if (!VPdfPlaceOutline(n, entryAt, &doc_, places)) return Ok(false);
    const VPdfOutlinePlace& top = places[n];
    if (!BeginObject(root) || !Put(Fmt("<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count %d >>\nendobj\n",
                                       root + 1 + top.first, root + 1 + top.last, top.visible)))
        return false;
    for (int32_t i = 0; i < n; ++i) {
        const VPdfOutlineEntry& e = *doc_.outline.At(i);
        const VPdfOutlinePlace& at = places[i];
        const int32_t number = root + 1 + i;
        VString text = Fmt("<< /Title %s /Parent %d 0 R ", Token(e.title, number).Data(),
                           at.parent == n ? root : root + 1 + at.parent);
        if (at.prev >= 0) Add(text, Fmt("/Prev %d 0 R ", root + 1 + at.prev));
        if (at.next >= 0) Add(text, Fmt("/Next %d 0 R ", root + 1 + at.next));
        if (at.first >= 0)
            Add(text, Fmt("/First %d 0 R /Last %d 0 R /Count %d ", root + 1 + at.first, root + 1 + at.last,
                          e.open ? at.visible : -at.visible));
        if (e.uri.IsEmpty()) {
            const int32_t target = TargetPage(e.pageIndex);
            Add(text, Fmt("/Dest [ %d 0 R /XYZ 0 %.1f null ] ", PageNumber(target),
                          double(TargetHeight(target) - e.targetY)));
        } else {
            Add(text, Fmt("/A << /S /URI /URI %s >> ", Token(e.uri, number).Data()));
        }
        Add(text, ">>\nendobj\n");
        if (!BeginObject(number) || !Put(text)) return false;
    }
    return true;
}

VString VPdfWriterBase::AnnotsEntry(int32_t k, int32_t firstAnnot) {
    const VPdfPage& page = PageAt(k);
    VString annots;
    const int32_t own = page.annotations.Count() + page.links.Count();
    for (int32_t a = 0; a < own; ++a) Add(annots, Fmt("%d 0 R ", firstAnnot + a));
    for (int32_t f = 0; f < doc_.formFields.Count(); ++f) {
        if (doc_.formFields.At(f)->pageIndex == k) Add(annots, Fmt("%d 0 R ", WidgetNumber(f)));
    }
    if (annots.IsEmpty()) return annots;
    VString entry;
    Add(entry, "/Annots [ ");
    Add(entry, annots);
    Add(entry, "] ");
    return entry;
}

bool VPdfWriterBase::ShowWordsApart(VString& s, const VPdfTextRun& run, double extra) {
    // Td moves the start of the line (ISO 32000-1 §9.4.2): each word is shown from a new start,
    // the previous word's advance plus the extra width beyond it.
    const float size = float(std::round(double(run.fontSize) * 100) / 100);
    const char* text = run.text.Data();
    const int32_t length = run.text.Length();
    int32_t from = 0;
    while (from < length) {
        int32_t to = from;
        while (to < length && text[to] != ' ') ++to;
        const int32_t letters = to;
        while (to < length && text[to] == ' ') ++to;  // the word keeps its spaces
        const VString word = VString::FromBytes(text + from, to - from);
        const VString show = VPdfShowTextOperators(word, run.fontSize, embedded_);
        if (word.Length() != to - from || show.IsEmpty()) return false;
        Add(s, show);
        if (to < length) {
            const double advance = double(VPdfShownTextWidth(word, size, embedded_));
            Add(s, Fmt("%.3f 0 Td ", advance + extra * double(to - letters)));
        }
        from = to;
    }
    return true;
}

bool VPdfWriterBase::WriteContent(int32_t k, int32_t number) {
    const VPdfPage& page = PageAt(k);
    const float H = page.height;
    VString s;
    s.Reserve(2048);
    // The model is placed relative to the page's box; the box keeps its place in user space.
    if (page.originX != 0 || page.originY != 0)
        Add(s, Fmt("1 0 0 1 %.2f %.2f cm\n", double(page.originX), double(page.originY)));
    for (int32_t i = 0; i < page.paths.Count(); ++i) {
        const VPdfPath& p = *page.paths.At(i);
        const int32_t alphaKey = PathAlphaKey(p);
        if (alphaKey) Add(s, Fmt("q /GP%04X gs ", alphaKey & 0xFFFF));
        else Add(s, "q ");
        Add(s, Fmt("%.3f %.3f %.3f RG %.3f %.3f %.3f rg %.2f w\n", double(Red(p.strokeColor)),
                   double(Green(p.strokeColor)), double(Blue(p.strokeColor)), double(Red(p.fillColor)),
                   double(Green(p.fillColor)), double(Blue(p.fillColor)), double(p.lineWidth)));
        // Line dash pattern, ISO 32000-1 §8.4.3.6: the array's lengths may not be negative or
        // all 0, so anything else stays solid.
        if (p.dashOn >= 0 && p.dashOff >= 0 && (p.dashOn > 0 || p.dashOff > 0) && std::isfinite(p.dashOn) &&
            std::isfinite(p.dashOff))
            Add(s, Fmt("[%.2f %.2f] 0 d\n", double(p.dashOn), double(p.dashOff)));
        for (int32_t j = 0; j < p.segments.Count(); ++j) {
            const VPdfPathSegment& g = *p.segments.At(j);
            switch (g.kind) {
            case kVPdfSegmentMove: Add(s, Fmt("%.2f %.2f m\n", double(g.a), double(H - g.b))); break;
            case kVPdfSegmentLine: Add(s, Fmt("%.2f %.2f l\n", double(g.a), double(H - g.b))); break;
            case kVPdfSegmentCurve:
                Add(s, Fmt("%.2f %.2f %.2f %.2f %.2f %.2f c\n", double(g.a), double(H - g.b), double(g.c),
                           double(H - g.d), double(g.e), double(H - g.f)));
                break;
            case kVPdfSegmentRect:
                Add(s, Fmt("%.2f %.2f %.2f %.2f re\n", double(g.a), double(H - (g.b + g.d)), double(g.c),
                           double(g.d)));
                break;
            case kVPdfSegmentClose: Add(s, "h\n"); break;
            default: break;
            }
        }
        Add(s, p.fill && p.stroke ? "B\n" : p.fill ? "f\n" : p.stroke ? "S\n" : "n\n");
        Add(s, "Q\n");
    }
    for (int32_t j = 0; j < page.images.Count(); ++j) {
        const VPdfImage& im = *page.images.At(j);
        Add(s, Fmt("q %.2f 0 0 %.2f %.2f %.2f cm /Im%d Do Q\n", double(im.width), double(im.height),
                   double(im.x), double(H - (im.y + im.height)), j + 1));
    }
    for (int32_t i = 0; i < page.textRuns.Count(); ++i) {
        const VPdfTextRun& run = *page.textRuns.At(i);
        if (run.text.IsEmpty()) continue;
        const uint32_t alpha = run.color & 0xFF;
        const double baseline = double(H - run.y - 0.85f * run.fontSize);
        const VString show = VPdfShowTextOperators(run.text, run.fontSize, embedded_);
        if (show.IsEmpty()) return Ok(false);  // a non-empty text has operators: no memory
        // Alpha 0 keeps the text for search and extraction but paints nothing (render mode 3,
        // ISO 32000-1 §9.3.6); partial alpha goes through a graphics state with /ca.
        if (PartialAlpha(run.color)) Add(s, Fmt("q /GA%u gs\n", alpha));
        // A turned run starts its baseline at its point (ISO 32000-1 §9.4.2, the text matrix).
        const int32_t turn = run.turn == 90 || run.turn == 180 || run.turn == 270 ? run.turn : 0;
        const int32_t c = turn == 0 ? 1 : turn == 180 ? -1 : 0;
        const int32_t sn = turn == 90 ? 1 : turn == 270 ? -1 : 0;
        Add(s, Fmt("BT %s%.3f %.3f %.3f rg %d %d %d %d %.3f %.3f Tm ", alpha == 0 ? "3 Tr " : "",
                   double(Red(run.color)), double(Green(run.color)), double(Blue(run.color)), c, sn, -sn, c,
                   double(run.x), turn == 0 ? baseline : double(H - run.y)));
        // The run keeps the width it had: the writer's fonts are squeezed or stretched to it
        // (ISO 32000-1 §9.3.4), so that neighbouring runs neither overlap nor drift apart. Maths
        // and typewriter letters differ from Helvetica's by more than a factor of two (a one-em
        // stand-in for a narrow bracket, "fit" in a fixed-pitch face), and a run left at its own
        // width there runs into its neighbour or leaves a gap that reads as a space; only widths
        // far from the text's own are taken as wrong and left alone.
        // The operators give the size to a hundredth of a point: the width is measured at that size.
        const float natural =
            VPdfShownTextWidth(run.text, float(std::round(double(run.fontSize) * 100) / 100), embedded_);
        const double scale =
            natural > 0 && run.width > 0 ? 100.0 * double(run.width) / double(natural) : 100.0;
        const double reaching =
            natural > 0 && run.width > 0 ? 100.0 * (double(run.width) + kRunReach) / double(natural) : 100.0;
        const bool scaled =
            std::fabs(reaching - 100.0) >= 0.005 && scale >= kMinTextScale && scale <= kMaxTextScale;
        // A run far wider than its letters holds a wide gap (columns of a table or of aligned
        // equations joined with a space): the spaces take the extra width (ISO 32000-1 §9.3.3),
        // so the words after them stand where they stood instead of running into the first.
        const int32_t spaces = scale > kWideGapScale ? SpaceCount(run.text) : 0;
        const bool spread = spaces > 0;
        // In a fixed-pitch face a space is as wide as a letter, where Helvetica's is half a letter:
        // scaled alike, the spaces between one-letter words ("a b c") come out so much narrower
        // than the letters that a reader takes them for letter spacing and joins the words. The
        // letters are scaled to the face's pitch and the spaces take the rest of the width
        // (ISO 32000-1 §9.3.3, word spacing, which the horizontal scaling scales too), which may
        // be less where a document set them closer ("y ~ x"). A run wider than its characters at
        // the pitch joins columns ("x <- f(x)      # note"); where its wide gap lies is not known,
        // so it keeps the even scale.
        double pitchScale = 0, pitchSpacing = 0;
        // Word spacing moves only single-byte spaces (ISO 32000-1 §9.3.3): where the spaces are
        // two-byte codes of the subsets, the words after them are placed by moving the line start
        // (Td) instead, and a fixed-pitch run keeps the even scale.
        const bool twoByteSpaces = embedded_ != nullptr && embedded_->ShowsAllText();
        const double facePitch = spread || !scaled || twoByteSpaces ? 0 : FixedPitch(run.fontName);
        if (facePitch > 0) {
            const int32_t gaps = SpaceCount(run.text);
            const int32_t characters = CharacterCount(run.text);
            const float size = float(std::round(double(run.fontSize) * 100) / 100);
            const double full = double(run.width) + kRunReach;
            const double pitch = facePitch * double(size);
            const double space = double(VPdfShownTextWidth(" ", size));
            const double letters = double(natural) - gaps * space;
            const bool fits = (characters - gaps) * pitch <= full && full <= characters * pitch + 0.01;
            if (fits && gaps > 0 && characters == int32_t(run.text.Length()) && letters > 0) {
                pitchScale = 100.0 * (characters - gaps) * pitch / letters;
                pitchSpacing = (full - (characters - gaps) * pitch) / gaps * 100.0 / pitchScale - space;
                if (pitchScale < kMinTextScale || pitchScale > kMaxTextScale) pitchScale = 0;
            }
        }
        if (spread && twoByteSpaces) {
            if (!ShowWordsApart(s, run, double(run.width - natural) / double(spaces))) return Ok(false);
        } else {
            if (spread) Add(s, Fmt("%.2f Tw ", double(run.width - natural) / double(spaces)));
            else if (pitchScale > 0) Add(s, Fmt("%.2f Tz %.3f Tw ", pitchScale, pitchSpacing));
            else if (scaled) Add(s, Fmt("%.2f Tz ", reaching));
            Add(s, show);
        }
        Add(s, spread ? "ET 0 Tw\n" : pitchScale > 0 ? "ET 100 Tz 0 Tw\n" : scaled ? "ET 100 Tz\n" : "ET\n");
        if (PartialAlpha(run.color)) Add(s, "Q\n");
    }
    return PutStream(number, "", reinterpret_cast<const uint8_t*>(s.Data()), s.Length(), true);
}

VString VPdfWriterBase::PageBoxes(const VPdfPage& page) {
    const double left = page.originX, bottom = page.originY;
    const double right = left + page.width, top = bottom + page.height;
    if (page.mediaBox.width <= 0) return Fmt("/MediaBox [ %.2f %.2f %.2f %.2f ] ", left, bottom, right, top);
    // The media box as loaded, grown where the crop box would stand outside it.
    const VPdfRect& m = page.mediaBox;
    return Fmt("/MediaBox [ %.2f %.2f %.2f %.2f ] /CropBox [ %.2f %.2f %.2f %.2f ] ",
               std::min(double(m.x), left), std::min(double(m.y), bottom),
               std::max(double(m.x + m.width), right), std::max(double(m.y + m.height), top), left, bottom,
               right, top);
}

bool VPdfWriterBase::WriteRegeneratedPage(int32_t k, int32_t number, int32_t parent, int32_t f1, int32_t f2,
                                          int32_t f3, int32_t contentNumber, int32_t firstImage,
                                          int32_t firstAnnot) {
    const VPdfPage& page = PageAt(k);
    // A page whose text is all in embedded subsets names only the standard fonts it still shows
    // something in, so that no reader takes the file for one that needs fonts it lacks.
    bool standard[3] = {true, true, true};
    if (embedded_ != nullptr && embedded_->ShowsAllText()) {
        bool used[VPdfEmbeddedFontSet::kMaxSlots] = {};
        standard[0] = standard[1] = standard[2] = false;
        for (int32_t i = 0; i < page.textRuns.Count(); ++i)
            VPdfNoteEmbeddedFonts(page.textRuns.At(i)->text, *embedded_, used, standard);
    }
    VString text = Fmt("<< /Type /Page /Parent %d 0 R %s/Rotate %d /Resources << /Font << ", parent,
                       PageBoxes(page).Data(), page.rotation);
    const int32_t numbers[3] = {f1, f2, f3};
    for (int32_t i = 0; i < 3; ++i)
        if (standard[i]) Add(text, Fmt("/F%d %d 0 R ", i + 1, numbers[i]));
    for (int32_t slot = 0; slot < VPdfEmbeddedFontSet::kMaxSlots; ++slot)
        if (embeddedNumber_[slot] > 0) Add(text, Fmt("/FE%d %d 0 R ", slot, embeddedNumber_[slot]));
    Add(text, ">> ");
    if (page.images.Count() > 0) {
        Add(text, "/XObject << ");
        for (int32_t j = 0; j < page.images.Count(); ++j)
            Add(text, Fmt("/Im%d %d 0 R ", j + 1, firstImage + j));
        Add(text, ">> ");
    }
    // One graphics state per distinct partial alpha of the page's text runs.
    bool seen[256] = {};
    VString states;
    for (int32_t i = 0; i < page.textRuns.Count(); ++i) {
        const VPdfTextRun& run = *page.textRuns.At(i);
        const int32_t alpha = PartialAlpha(run.color);
        if (!alpha || run.text.IsEmpty() || seen[alpha]) continue;
        seen[alpha] = true;
        Add(states, Fmt("/GA%d << /Type /ExtGState /ca %.3f >> ", alpha, double(alpha) / 255.0));
    }
    VByteBuffer pathSeen;
    for (int32_t i = 0; i < page.paths.Count(); ++i) {
        const int32_t key = PathAlphaKey(*page.paths.At(i)) & 0xFFFF;
        if (!PathAlphaKey(*page.paths.At(i))) continue;
        if (pathSeen.IsEmpty()) {
            pathSeen.InitZeroed(0x10000 / 8);
            if (pathSeen.IsEmpty()) return Ok(false);
        }
        uint8_t& bits = pathSeen.MutableData()[key >> 3];
        if (bits & (1u << (key & 7))) continue;
        bits = uint8_t(bits | (1u << (key & 7)));
        Add(states, Fmt("/GP%04X << /Type /ExtGState /ca %.3f /CA %.3f >> ", key, double(key >> 8) / 255.0,
                        double(key & 0xFF) / 255.0));
    }
    if (!states.IsEmpty()) {
        Add(text, "/ExtGState << ");
        Add(text, states);
        Add(text, ">> ");
    }
    Add(text, Fmt(">> /Contents %d 0 R ", contentNumber));
    Add(text, AnnotsEntry(k, firstAnnot));
    Add(text, ">>\nendobj\n");
    return BeginObject(number) && Put(text) && WriteContent(k, contentNumber);
}

bool VPdfWriterBase::WriteImage(const VPdfImage& given, int32_t number, int32_t maskNumber) {
    VPdfImage decoded;
    const VPdfImage& image = WithPixels(given, decoded);
    VPdfJpegFacts facts;
    if (VPdfReadJpegFacts(image.jpeg, &facts)) {
        // The JPEG is passed through.
        const VString dict = VPdfJpegImageEntries(facts);
        return PutStream(number, dict.Data(), image.jpeg.Data(), int32_t(image.jpeg.Size()), false);
    }
    if (maskNumber <= 0 && VPdfImageSourceMatches(image)) {
        // The Flate samples the pixels were read from, unchanged: written again as they were stored.
        const VPdfImageSource& source = image.source;
        VString dict =
            Fmt("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                "/BitsPerComponent 8 /Filter /FlateDecode ",
                image.pixelWidth, image.pixelHeight, source.components == 1 ? "/DeviceGray" : "/DeviceRGB");
        if (source.predictor > 1)
            Add(dict, Fmt("/DecodeParms << /Predictor %d /Colors %d /BitsPerComponent %d /Columns %d >> ",
                          source.predictor, source.colors, source.bitsPerComponent, source.columns));
        return PutStream(number, dict.Data(), source.data.Data(), int32_t(source.data.Size()), false);
    }
    const int32_t w = image.pixelWidth < 1 ? 1 : image.pixelWidth;
    const int32_t h = image.pixelHeight < 1 ? 1 : image.pixelHeight;
    const int64_t count = int64_t(w) * h;
    if (count > kMaxImagePixels) return Ok(false);
    VByteBuffer rgb;
    if (!rgb.Allocate(uint32_t(count * 3))) return Ok(false);
    VByteBuffer alpha;
    if (maskNumber > 0 && !alpha.Allocate(uint32_t(count))) return Ok(false);
    const uint8_t* px = image.pixels.Data();
    const int64_t have = image.pixels.Size();
    uint8_t* o = rgb.MutableData();
    for (int64_t i = 0; i < count; ++i) {
        const bool present = 4 * i + 2 < have;
        o[3 * i] = present ? px[4 * i] : 255;
        o[3 * i + 1] = present ? px[4 * i + 1] : 255;
        o[3 * i + 2] = present ? px[4 * i + 2] : 255;
        if (maskNumber > 0) alpha.MutableData()[i] = 4 * i + 3 < have ? px[4 * i + 3] : 255;
    }
    VString dict = Fmt("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                       "/BitsPerComponent 8 ",
                       w, h);
    if (maskNumber > 0) Add(dict, Fmt("/SMask %d 0 R ", maskNumber));
    if (!PutStream(number, dict.Data(), rgb.Data(), int32_t(rgb.Size()), true)) return false;
    if (maskNumber <= 0) return true;
    VString maskDict = Fmt("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                           "/BitsPerComponent 8 ",
                           w, h);
    return PutStream(maskNumber, maskDict.Data(), alpha.Data(), int32_t(alpha.Size()), true);
}

bool VPdfWriterBase::WriteAnnotation(int32_t k, const VPdfAnnotation& annotation, int32_t number) {
    // The left and top edge of the page's box in the file's user space.
    const float ox = PageAt(k).originX;
    const float H = PageAt(k).height + PageAt(k).originY;
    VPdfAnnotation a = annotation;
    a.Normalize(k);
    const VString subtype = a.subtype.IsEmpty() ? VString(VPdfAnnotTypeName(a.type)) : a.subtype;
    const VString subtypeName = VPdfWriteName(subtype.Data());
    if (subtypeName.Length() < 2) return Ok(false);  // no memory for the name
    VString text = Fmt("<< /Type /Annot /Subtype %s /Rect [ %.2f %.2f %.2f %.2f ] /C [ %.3f %.3f %.3f ] ",
                       subtypeName.Data(), double(a.x + ox), double(H - a.y - a.height),
                       double(a.x + ox + a.width), double(H - a.y), double((a.rgb >> 16) & 0xFF) / 255.0,
                       double((a.rgb >> 8) & 0xFF) / 255.0, double(a.rgb & 0xFF) / 255.0);
    auto entry = [&](const char* key, const VString& value) {
        if (value.IsEmpty()) return;
        Add(text, key);
        Add(text, Token(value, number));
        Add(text, ' ');
    };
    // Free text has a required default appearance (ISO 32000-1 §12.5.6.6, Table 174).
    if (subtype == "FreeText") {
        Add(text, "/DA ");
        Add(text, Token("/Helv 12 Tf 0 g", number));
        Add(text, ' ');
    }
    if (IsTextMarkup(subtype)) Add(text, QuadPoints(k, a));
    entry("/NM ", a.id);
    entry("/Contents ", a.contents);
    entry("/T ", a.author);
    entry("/M ", a.modifiedDate);
    Add(text, ">>\nendobj\n");
    return BeginObject(number) && Put(text);
}

bool VPdfWriterBase::IsTextMarkup(const VString& subtype) {
    return subtype == "Highlight" || subtype == "Underline" || subtype == "StrikeOut" ||
           subtype == "Squiggly";
}

// Text markup requires /QuadPoints (ISO 32000-1 §12.5.6.10, Table 179): one quadrilateral, the
// annotation's rectangle, corners in the order upper left, upper right, lower left, lower right.
VString VPdfWriterBase::QuadPoints(int32_t k, const VPdfAnnotation& a) {
    const float ox = PageAt(k).originX;
    const float H = PageAt(k).height + PageAt(k).originY;
    const double left = a.x + ox, right = a.x + ox + a.width, top = H - a.y, bottom = H - a.y - a.height;
    return Fmt("/QuadPoints [ %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f ] ", left, top, right, top, left,
               bottom, right, bottom);
}

bool VPdfWriterBase::WriteLink(int32_t k, const VPdfLink& l, int32_t number) {
    const float ox = PageAt(k).originX;
    const float H = PageAt(k).height + PageAt(k).originY;
    VString text =
        Fmt("<< /Type /Annot /Subtype /Link /Border [ 0 0 0 ] /Rect [ %.2f %.2f %.2f %.2f ] ",
            double(l.x + ox), double(H - l.y - l.height), double(l.x + ox + l.width), double(H - l.y));
    if (!l.uri.IsEmpty()) {
        Add(text, Fmt("/A << /S /URI /URI %s >> ", Token(l.uri, number).Data()));
    } else if (l.destPageIndex >= 0 && l.destPageIndex < pageCount_) {
        Add(text, Fmt("/Dest [ %d 0 R /XYZ 0 %.1f null ] ", PageNumber(l.destPageIndex),
                      double(TargetHeight(l.destPageIndex) - l.destY)));
    }
    Add(text, ">>\nendobj\n");
    return BeginObject(number) && Put(text);
}

bool VPdfWriterBase::WriteAnnotations(int32_t k, int32_t firstNumber) {
    const VPdfPage& page = PageAt(k);
    int32_t number = firstNumber;
    for (int32_t i = 0; i < page.annotations.Count(); ++i, ++number) {
        if (!WriteAnnotation(k, *page.annotations.At(i), number)) return false;
    }
    for (int32_t i = 0; i < page.links.Count(); ++i, ++number) {
        if (!WriteLink(k, *page.links.At(i), number)) return false;
    }
    return true;
}

VString VPdfWriterBase::FieldValueToken(const VPdfFormField& field, int32_t number) {
    // A button's value is the name of its state ("Yes", "Off"; ISO 32000-1 §12.7.4.2.3): as a
    // string, other readers would not see the box as checked.
    const bool nameValue =
        std::strcmp(VPdfKnownFieldType(field.fieldType), "Btn") == 0 && !field.value.IsEmpty();
    const VString value = nameValue ? VPdfWriteName(field.value.Data()) : Token(field.value, number);
    if (nameValue && value.Length() < 2) Ok(false);  // no memory for the name
    return value;
}

bool VPdfWriterBase::WriteWidget(int32_t f, int32_t number) {
    const VPdfFormField& field = *doc_.formFields.At(f);
    const int32_t target = TargetPage(field.pageIndex);
    const float ox = PageAt(target).originX;
    const float H = TargetHeight(target) + PageAt(target).originY;
    const float w = field.width > 0 ? field.width : 120;
    const float h = field.height > 0 ? field.height : 20;
    // Only the four field types of ISO 32000-1 §12.7.3.1 are written: the type comes from the
    // loaded file and must never carry dictionary syntax of its own.
    const char* type = VPdfKnownFieldType(field.fieldType);
    const VString value = FieldValueToken(field, number);
    const VString text =
        Fmt("<< /Type /Annot /Subtype /Widget /FT /%s /T %s /V %s /Ff %d /P %d 0 R /Rect [ %.2f %.2f %.2f "
            "%.2f ] "
            ">>\nendobj\n",
            type, Token(field.name, number).Data(), value.Data(), field.readOnly ? 1 : 0, PageNumber(target),
            double(field.x + ox), double(H - field.y - h), double(field.x + ox + w), double(H - field.y));
    return !failed_ && BeginObject(number) && Put(text);
}

bool VPdfWriterBase::WriteWidgets() {
    for (int32_t f = 0; f < doc_.formFields.Count(); ++f) {
        if (!WriteWidget(f, WidgetNumber(f))) return false;
    }
    return true;
}

static_assert(VPdfEmbeddedFontSet::kMaxSlots == 8, "embeddedNumber_ holds one number per slot");

bool VPdfWriterBase::WriteEmbeddedFonts(VPdfEmbeddedFontSet* fonts, const int32_t* numbers) {
    for (int32_t slot = 0; slot < VPdfEmbeddedFontSet::kMaxSlots; ++slot) {
        const int32_t n = numbers[slot];
        if (n <= 0) continue;
        VPdfSubsetObjects built;
        VPdfSubsetFont* font = fonts != nullptr ? fonts->Font(slot) : nullptr;
        // The plan saw the face open; only memory can fail it now.
        if (font == nullptr || font->Build(built) != VPdfSubsetStatus::kOk) return Ok(false);
        const VString ref1 = Fmt("%d 0 R", n + 1), ref2 = Fmt("%d 0 R", n + 2), ref3 = Fmt("%d 0 R", n + 3),
                      ref4 = Fmt("%d 0 R", n + 4);
        const VString type0 = built.Type0Font(ref1.Data(), ref4.Data());
        const VString registry = Token("Adobe", n + 1), ordering = Token("Identity", n + 1);
        const VString cid = built.CidFont(ref2.Data(), registry.Data(), ordering.Data());
        const VString descriptor = built.Descriptor(ref3.Data());
        VString entries = built.FontFileEntries();
        Add(entries, " ");
        if (type0.IsEmpty() || cid.IsEmpty() || descriptor.IsEmpty() || entries.IsEmpty()) return Ok(false);
        if (!BeginObject(n) || !Put(type0) || !Put("\nendobj\n") || !BeginObject(n + 1) || !Put(cid) ||
            !Put("\nendobj\n") || !BeginObject(n + 2) || !Put(descriptor) || !Put("\nendobj\n") ||
            !PutStream(n + 3, entries.Data(), built.program.Data(), int32_t(built.program.Size()), true) ||
            !PutStream(n + 4, "", reinterpret_cast<const uint8_t*>(built.toUnicode.Data()),
                       built.toUnicode.Length(), true))
            return false;
    }
    return true;
}

namespace {

struct PagePlan {
    int32_t pageNumber = 0;
    int32_t contentNumber = 0;
    int32_t firstImage = 0;  // the image numbers are consecutive
    int32_t firstAnnot = 0;  // annotations, then links
};

// The full writer's fixed plan: catalog 1, page tree 2, information 3, /F1 4, /F2 5, its ToUnicode
// map 6, the outline from 7, then pages with their contents, images, soft masks, annotations,
// widgets, the CIDFont and its descriptor, /F3 and its ToUnicode map, and the encryption
// dictionary.
class Writer : public VPdfWriterBase {
public:
    explicit Writer(const VPdfFile& document) : VPdfWriterBase(document) {}

    VByteBuffer Run();

private:
    bool BeginObject(int32_t number) override {
        if (number <= 0 || number >= size_) return Ok(false);
        offsets_[number] = int32_t(out_.Size());
        return PutObjectHeader(number);
    }
    int32_t PageNumber(int32_t k) const override { return pages_[k].pageNumber; }
    int32_t WidgetNumber(int32_t f) const override { return firstWidget_ + f; }
    bool Plan();
    bool WriteFixedObjects();
    bool WriteTrailer();

    VPdfSecurityHandler security_;  // filled only for an encrypted save
    int32_t outlineCount_ = 0;
    int32_t firstPage_ = 7;
    int32_t firstWidget_ = 0;
    int32_t cidFont_ = 0;  // the descendant CIDFont, then its descriptor, /F3 and its ToUnicode map
    int32_t encryptNumber_ = 0;
    int32_t size_ = 0;
    PagePlan* pages_ = nullptr;
    int32_t* offsets_ = nullptr;
    int32_t* masks_ = nullptr;  // per image in numbering order: its soft mask's number, or 0
    int32_t imageTotal_ = 0;
    int32_t annotTotal_ = 0;
    VPdfEmbeddedFontSet fonts_;
    VByteBuffer pageBlock_, offsetBlock_, maskBlock_;
    uint8_t id_[16] = {};
};

bool Writer::Plan() {
    pageCount_ = doc_.PageCount() > 0 ? doc_.PageCount() : 1;
    outlineCount_ = doc_.outline.Count();
    firstPage_ = outlineCount_ > 0 ? 8 + outlineCount_ : 7;
    if (!pageBlock_.Allocate(uint32_t(sizeof(PagePlan)) * uint32_t(pageCount_))) return false;
    pages_ = reinterpret_cast<PagePlan*>(pageBlock_.MutableData());
    int64_t next = firstPage_ + 2 * int64_t(pageCount_);
    for (int32_t k = 0; k < pageCount_; ++k) {
        pages_[k] = PagePlan();
        pages_[k].pageNumber = firstPage_ + 2 * k;
        pages_[k].contentNumber = firstPage_ + 2 * k + 1;
        imageTotal_ += PageAt(k).images.Count();
        annotTotal_ += PageAt(k).annotations.Count() + PageAt(k).links.Count();
    }
    // Images, then their soft masks after all of them, keep image numbers consecutive per page.
    for (int32_t k = 0; k < pageCount_; ++k) {
        pages_[k].firstImage = int32_t(next);
        next += PageAt(k).images.Count();
    }
    maskBlock_.InitZeroed(uint32_t(imageTotal_ + 1) * 4);
    if (maskBlock_.IsEmpty()) return false;
    masks_ = reinterpret_cast<int32_t*>(maskBlock_.MutableData());
    int32_t image = 0;
    for (int32_t k = 0; k < pageCount_; ++k) {
        const VPdfPage& page = PageAt(k);
        for (int32_t j = 0; j < page.images.Count(); ++j, ++image) {
            if (ImageNeedsMask(*page.images.At(j))) masks_[image] = int32_t(next++);
        }
    }
    for (int32_t k = 0; k < pageCount_; ++k) {
        pages_[k].firstAnnot = int32_t(next);
        next += PageAt(k).annotations.Count() + PageAt(k).links.Count();
    }
    firstWidget_ = int32_t(next);
    next += doc_.formFields.Count();
    cidFont_ = int32_t(next);
    next += 4;
    // Text no standard font shows takes embedded subsets of the installed faces: five objects
    // each (Type 0 font, CIDFont, descriptor, program, ToUnicode map), for the faces it needs.
    // A converter's pages show all their text that way, Latin included.
    if (doc_.embedAllText) fonts_.ShowAllText();
    bool used[VPdfEmbeddedFontSet::kMaxSlots] = {};
    for (int32_t k = 0; k < pageCount_; ++k) {
        const VPdfPage& page = PageAt(k);
        for (int32_t i = 0; i < page.textRuns.Count(); ++i)
            VPdfNoteEmbeddedFonts(page.textRuns.At(i)->text, fonts_, used);
    }
    for (int32_t slot = 0; slot < VPdfEmbeddedFontSet::kMaxSlots; ++slot) {
        if (!used[slot]) continue;
        embeddedNumber_[slot] = int32_t(next);
        next += 5;
    }
    if (fonts_.MemoryFailed()) return false;
    embedded_ = &fonts_;
    if (doc_.encryption.IsActive()) encryptNumber_ = int32_t(next++);
    if (next >= 0x7FFFFFF) return false;
    size_ = int32_t(next);
    offsetBlock_.InitZeroed(uint32_t(size_ + 1) * 4);
    if (offsetBlock_.IsEmpty()) return false;
    offsets_ = reinterpret_cast<int32_t*>(offsetBlock_.MutableData());
    return true;
}

bool Writer::WriteFixedObjects() {
    const VString& version = doc_.info.version;
    const char* shown = version.IsEmpty() ? "1.7" : version.Data();
    if (Encrypting(handler_) && handler_->aes)
        shown = handler_->V >= 5 ? "2.0" : "1.6";  // AES: 1.6, AES-256: 2.0
    VString header = Fmt("%%PDF-%s\n%%", shown);
    static const uint8_t kBinaryMark[] = {0xE2, 0xE3, 0xCF, 0xD3, '\n'};
    if (!Put(header) || !PutBytes(kBinaryMark, 5)) return false;

    VString catalog;
    Add(catalog, "<< /Type /Catalog /Pages 2 0 R ");
    if (outlineCount_ > 0) Add(catalog, Fmt("/Outlines %d 0 R ", 7));
    if (doc_.formFields.Count() > 0) {
        Add(catalog, "/AcroForm << /Fields [ ");
        for (int32_t f = 0; f < doc_.formFields.Count(); ++f) Add(catalog, Fmt("%d 0 R ", firstWidget_ + f));
        // Fields of variable text need a default appearance (ISO 32000-1 §12.7.3.3); without it
        // a reader cannot draw their values. The document-wide one names the standard Helvetica.
        Add(catalog, "] /NeedAppearances true /DR << /Font << /Helv 4 0 R >> >> /DA ");
        Add(catalog, Token("/Helv 0 Tf 0 g", 1));
        Add(catalog, " >> ");
    }
    Add(catalog, ">>\nendobj\n");
    if (!BeginObject(1) || !Put(catalog)) return false;

    VString kids;
    Add(kids, "[ ");
    for (int32_t k = 0; k < pageCount_; ++k) Add(kids, Fmt("%d 0 R ", pages_[k].pageNumber));
    Add(kids, "]");
    if (!BeginObject(2) ||
        !Put(Fmt("<< /Type /Pages /Kids %s /Count %d >>\nendobj\n", kids.Data(), pageCount_)))
        return false;

    return WriteInfo(3) && WriteFonts(4, 5, 6, cidFont_, true);
}
bool Writer::WriteTrailer() {
    if (encryptNumber_ > 0) {
        VString dict = VPdfEncryptDictionary(*handler_);
        // A hexadecimal token that could not be made fails the write.
        if (dict.IsEmpty()) failed_ = true;
        dict.AppendCStr("\nendobj\n");
        if (!BeginObject(encryptNumber_) || !Put(dict)) return false;
    }
    const int32_t xref = int32_t(out_.Size());
    VString table = Fmt("xref\n0 %d\n0000000000 65535 f \n", size_);
    table.Reserve(table.Length() + 20 * size_);
    for (int32_t i = 1; i < size_; ++i) Add(table, Fmt("%010d 00000 n \n", offsets_[i]));
    if (table.Length() < 20 * size_) return Ok(false);
    if (!Put(table)) return false;
    const VString id = VPdfHexString(id_, 16);
    if (id.IsEmpty()) return Ok(false);
    VString trailer =
        Fmt("trailer\n<< /Size %d /Root 1 0 R /Info 3 0 R /ID [ %s %s ] ", size_, id.Data(), id.Data());
    if (encryptNumber_ > 0) Add(trailer, Fmt("/Encrypt %d 0 R ", encryptNumber_));
    Add(trailer, Fmt(">>\nstartxref\n%d\n%%%%EOF\n", xref));
    return Put(trailer);
}

VByteBuffer Writer::Run() {
    if (!Plan()) return VByteBuffer();
    // The identifier of an unencrypted file depends on the document only, so equal documents
    // give equal files.
    if (encryptNumber_ > 0) {
        // The identifier enters the file key (ISO 32000-1 §7.6.3.3): an encrypted file gets a
        // fresh one each time, so two saves with the same password never share a key.
        if (!VRandomBytesChecked(id_, 16)) return VByteBuffer();
        if (!doc_.encryption.PrepareHandler(&security_, id_, 16, encryptNumber_) || !security_.encrypted ||
            !security_.keyReady)
            return VByteBuffer();
        handler_ = &security_;
    } else {
        const VString seed = Fmt("OVPDF-%s-%d-%d", doc_.info.title.Data(), pageCount_, annotTotal_);
        VMd5::Hash(seed.Data(), uint64_t(seed.Length()), id_);
    }

    bool ok = WriteFixedObjects() && WriteOutline(7);
    int32_t image = 0;
    for (int32_t k = 0; ok && k < pageCount_; ++k) {
        const PagePlan& plan = pages_[k];
        ok = WriteRegeneratedPage(k, plan.pageNumber, 2, 4, 5, cidFont_ + 2, plan.contentNumber,
                                  plan.firstImage, plan.firstAnnot);
        const VPdfPage& page = PageAt(k);
        for (int32_t j = 0; ok && j < page.images.Count(); ++j, ++image)
            ok = WriteImage(*page.images.At(j), plan.firstImage + j, masks_[image]);
        ok = ok && WriteAnnotations(k, plan.firstAnnot);
    }
    ok = ok && WriteWidgets() && WriteCidFont(cidFont_) &&
         WriteSymbolFont(cidFont_ + 2, cidFont_ + 3, true) && !fonts_.MemoryFailed() &&
         WriteEmbeddedFonts() && WriteTrailer();
    if (!ok || failed_) {
        out_.Reset();
        return VByteBuffer();
    }
    for (int32_t i = 1; i < size_; ++i) {
        if (offsets_[i] <= 0) return VByteBuffer();
    }
    VByteBuffer result;
    result.Swap(out_);
    return result;
}

}  // namespace

VByteBuffer VPdfWriteDocument(const VPdfFile& document) {
    Writer writer(document);
    return writer.Run();
}
