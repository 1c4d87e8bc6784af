// What the full writer and the incremental update writer share: the output with its failure
// flag, the text-string tokens, stream objects, and the objects both write the same way (the
// information dictionary, the three fonts, the outline, a regenerated page with its content stream
// and images, annotations, links and widgets). A writer derives from VPdfWriterBase and says where
// each object starts (BeginObject) and which number a page and a widget have.
//
// Internal to the engine. One writer per call; the document is read, never changed.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfWriter.h"

#include <cstdint>
#include <cstring>

class VPdfEmbeddedFontSet;

// The ToUnicode CMap of /F2: every two-byte code to the same UTF-16 unit; empty when it could
// not be made.
VString VPdfToUnicodeCMap();
// The ToUnicode CMap of /F3: each code of the Symbol font to its character; empty when it could not
// be made.
VString VPdfSymbolToUnicodeCMap();
// Appends length bytes to text; false when the text did not grow by them (no memory).
[[nodiscard]] bool VPdfAppendText(VString& text, const char* bytes, int32_t length);

class VPdfWriterBase {
public:
    explicit VPdfWriterBase(const VPdfFile& document);
    virtual ~VPdfWriterBase() = default;
    VPdfWriterBase(const VPdfWriterBase&) = delete;
    VPdfWriterBase& operator=(const VPdfWriterBase&) = delete;

protected:
    // Records that object number starts at the current output length and writes its header;
    // false (the write failed) for a number the writer did not plan.
    virtual bool BeginObject(int32_t number) = 0;
    // The object number of page k (0 <= k < PageTotal()) and of form field f.
    virtual int32_t PageNumber(int32_t k) const = 0;
    virtual int32_t WidgetNumber(int32_t f) const = 0;

    bool Put(const VString& text) { return Ok(VPdfAppendBytes(out_, text.Data(), text.Length())); }
    // A literal goes straight to the output: a VString made of it could come out empty.
    bool Put(const char* text) { return PutBytes(text, int32_t(strlen(text))); }
    bool PutBytes(const void* bytes, int32_t length) { return Ok(VPdfAppendBytes(out_, bytes, length)); }
    bool Ok(bool ok) {
        if (!ok) failed_ = true;
        return ok;
    }
    // A text-string token; a token that could not be made (no memory, or an encryption that
    // yields nothing for a non-empty text) fails the write.
    VString Token(const VString& text, int32_t number);
    VString Token(const char* text, int32_t number) {
        const VString copy(text);
        if (copy.IsEmpty() && *text) failed_ = true;
        return Token(copy, number);
    }
    // Text assembly that notices memory running short: an append that did not happen, or a
    // formatted text that came out empty, fails the write, so that no object with a piece missing
    // reaches the file.
    void Add(VString& text, const VString& piece) { Ok(VPdfAppendText(text, piece.Data(), piece.Length())); }
    void Add(VString& text, const char* piece) { Ok(VPdfAppendText(text, piece, int32_t(strlen(piece)))); }
    void Add(VString& text, char c) { Ok(VPdfAppendText(text, &c, 1)); }
    VString Fmt(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // One stream object: dict holds the entries before /Filter and /Length. Compressed with zlib
    // when asked and the result is not empty; encrypted when the writer's handler is.
    bool PutStream(int32_t number, const char* dict, const uint8_t* data, int32_t length, bool compress);
    // "%d 0 obj\n" at the current length; the derived BeginObject records the offset first.
    bool PutObjectHeader(int32_t number) { return Put(Fmt("%d 0 obj\n", number)); }

    // Pages beyond the document's count read as a default blank page (the full writer's empty
    // document); a target page out of range is page 0.
    const VPdfPage& PageAt(int32_t k) const;
    float TargetHeight(int32_t k) const;
    int32_t TargetPage(int32_t k) const { return k < 0 || k >= pageCount_ ? 0 : k; }

    // The information dictionary as object number.
    bool WriteInfo(int32_t number);
    // /F1 (the standard Helvetica), /F2 (a Type0 font over STSong-Light with its ToUnicode map);
    // the descendant CIDFont and its descriptor are written by WriteCidFont.
    bool WriteFonts(int32_t f1, int32_t f2, int32_t toUnicode, int32_t cidFont, bool compressCMap);
    bool WriteCidFont(int32_t cidFont);
    // /F3, the standard Symbol font with its widths and its ToUnicode map.
    bool WriteSymbolFont(int32_t f3, int32_t toUnicode, bool compressCMap);
    // The outline root and its items root + 1 .. root + n.
    bool WriteOutline(int32_t root);
    // Page k regenerated from the model: its dictionary, with images firstImage.. and annotations
    // and links firstAnnot.., then its content stream.
    bool WriteRegeneratedPage(int32_t k, int32_t number, int32_t parent, int32_t f1, int32_t f2, int32_t f3,
                              int32_t contentNumber, int32_t firstImage, int32_t firstAnnot);
    // "/MediaBox [ … ] " of a regenerated page, and "/CropBox [ … ] " when the page had one.
    VString PageBoxes(const VPdfPage& page);
    // "/Annots [ … ] " of page k (its annotations and links from firstAnnot, then the widgets on
    // it), or empty.
    virtual VString AnnotsEntry(int32_t k, int32_t firstAnnot);
    // The image as number, with its soft mask as maskNumber (0: none). A JPEG is passed through.
    bool WriteImage(const VPdfImage& image, int32_t number, int32_t maskNumber);
    // True when a pixel image has an alpha byte below 255 (it then needs a soft mask).
    static bool ImageNeedsMask(const VPdfImage& image);
    bool WriteAnnotations(int32_t k, int32_t firstNumber);
    // One annotation or link of page k as number.
    bool WriteAnnotation(int32_t k, const VPdfAnnotation& annotation, int32_t number);
    bool WriteLink(int32_t k, const VPdfLink& link, int32_t number);
    // "/QuadPoints [ … ] " of a text markup annotation on page k (its rectangle).
    VString QuadPoints(int32_t k, const VPdfAnnotation& annotation);
    static bool IsTextMarkup(const VString& subtype);
    bool WriteWidgets();
    // Form field f as a widget of its own, number.
    bool WriteWidget(int32_t f, int32_t number);
    // The /V token of a field: a name for a button, else a text string.
    VString FieldValueToken(const VPdfFormField& field, int32_t number);

    // The embedded subsets of text no standard font shows (objects n .. n + 4 of each slot
    // whose embeddedNumber_ is n, written by WriteEmbeddedFonts after every page); null: /F2
    // shows such text, as the incremental writer's pages do.
    bool WriteEmbeddedFonts() { return WriteEmbeddedFonts(embedded_, embeddedNumber_); }
    // The subsets of fonts whose numbers[slot] is set, as objects numbers[slot] .. + 4.
    bool WriteEmbeddedFonts(VPdfEmbeddedFontSet* fonts, const int32_t* numbers);
    VPdfEmbeddedFontSet* embedded_ = nullptr;
    int32_t embeddedNumber_[8] = {};

    const VPdfFile& doc_;
    const VPdfSecurityHandler* handler_ = nullptr;  // set only while an encrypted save writes
    VByteBuffer out_;
    bool failed_ = false;
    int32_t pageCount_ = 1;  // pages written (the full writer writes one blank page for none)
    VPdfPage blank_;

private:
    bool WriteContent(int32_t k, int32_t number);
    // The run's text word by word, each word after a space moved on by extra points, for text
    // whose spaces word spacing does not reach; false without memory.
    bool ShowWordsApart(VString& s, const VPdfTextRun& run, double extra);
};
