// The whole page model of a document as text, field for field, for tests that compare two ways
// of making a document (one thread or many, a whole load or pages brought in later).
#pragma once

#include "File/Document/VPdfFile/VPdfFile.h"
#include "PdfTestFiles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pdftest {

// Every value of the model a load makes, as text; two loads made the same model when these match.
class ModelText {
public:
    explicit ModelText(const VPdfFile& doc) {
        const VPdfDocumentInfo& i = doc.info;
        Line("info", {S(i.version),           S(i.title),          S(i.author),
                      S(i.subject),           S(i.keywords),       S(i.creator),
                      S(i.producer),          S(i.creationDate),   S(i.modDate),
                      S(i.encryptionName),    N(i.permissions),    N(i.pageCount),
                      N(i.xrefEntryCount),    N(i.fileSize),       N(i.encrypted),
                      N(i.unlocked),          N(i.linearized),     N(i.cutAtLimit),
                      N(i.declaredPageCount), N(i.picturesLeftOut)});
        Line("numbers", {N(doc.highestObjectNumber), N(doc.loadedXrefOffset), N(doc.catalogObjectNumber),
                         N(doc.pageTreeObjectNumber), N(doc.infoObjectNumber), N(doc.imageBudget.used)});
        for (const VPdfPage& p : doc.pages) Page(p);
        for (const VPdfOutlineEntry& o : doc.outline)
            Line("outline", {S(o.title), N(o.pageIndex), F(o.targetY), S(o.uri), N(o.level), N(o.open)});
        for (const VPdfFontInfo& f : doc.fonts)
            Line("font", {S(f.name), S(f.subtype), S(f.encoding), N(f.embedded), N(f.subset), N(f.hasCodeMap),
                          pdftest::Bytes(f.fontProgram)});
        for (const VPdfFormField& f : doc.formFields)
            Line("field", {S(f.name), S(f.fieldType), S(f.value), N(f.pageIndex), N(f.readOnly), F(f.x),
                           F(f.y), F(f.width), F(f.height), N(f.widgetObjectNumber)});
    }
    const std::string& Text() const { return text_; }

private:
    static std::string S(const VString& s) { return pdftest::Text(s); }
    template <class T> static std::string N(T v) { return std::to_string(int64_t(v)); }
    // Floats by their bits: a model is the same only when every value is.
    static std::string F(float v) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return std::to_string(bits);
    }
    static std::string R(const VPdfRect& r) {
        return F(r.x) + "," + F(r.y) + "," + F(r.width) + "," + F(r.height);
    }
    void Line(const char* what, const std::vector<std::string>& values) {
        text_ += what;
        for (const std::string& v : values) text_ += "|" + v;
        text_ += "\n";
    }
    void Page(const VPdfPage& p) {
        Line("page", {N(p.index), N(p.sourceObjectNumber), F(p.width), F(p.height), N(p.rotation),
                      F(p.originX), F(p.originY), R(p.mediaBox), R(p.box), R(p.contentBox), S(p.text),
                      N(p.changed), S(p.loadedContents), S(p.loadedResources), S(p.loadedOtherKeys),
                      S(p.loadedMediaBox), N(p.loadedAnnotsCount)});
        for (const VPdfTextRun& r : p.textRuns)
            Line("run", {F(r.x), F(r.y), F(r.width), F(r.lineHeight), F(r.fontSize), N(r.color), N(r.bold),
                         N(r.italic), N(r.turn), S(r.fontName), S(r.text)});
        for (const VPdfPath& path : p.paths) {
            std::string segments;
            for (const VPdfPathSegment& s : path.segments)
                segments += N(s.kind) + ":" + F(s.a) + "," + F(s.b) + "," + F(s.c) + "," + F(s.d) + "," +
                            F(s.e) + "," + F(s.f) + ";";
            Line("path", {N(path.stroke), N(path.fill), F(path.lineWidth), N(path.strokeColor),
                          N(path.fillColor), F(path.dashOn), F(path.dashOff), segments});
        }
        for (const VPdfImage& m : p.images)
            Line("image", {F(m.x), F(m.y), F(m.width), F(m.height), N(m.pixelWidth), N(m.pixelHeight),
                           pdftest::Bytes(m.pixels),
                           std::string(reinterpret_cast<const char*>(m.jpeg.Data()), m.jpeg.Size())});
        for (const VPdfLink& l : p.links)
            Line("link", {F(l.x), F(l.y), F(l.width), F(l.height), S(l.uri), N(l.destPageIndex), F(l.destY)});
        for (const VPdfAnnotation& a : p.annotations)
            Line("annot", {S(a.id), N(a.type), N(a.pageIndex), S(a.subtype), F(a.x), F(a.y), F(a.width),
                           F(a.height), N(a.color), N(a.rgb), F(a.opacity), S(a.author), S(a.contents),
                           S(a.modifiedDate), N(a.sourceObjectNumber)});
    }

    std::string text_;
};

// The first line where two models differ, for the failure message.
inline std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t start = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
    return "expected: " + a.substr(start, 200) + "\ngot:      " + b.substr(start, 200);
}

// The model with its font lines sorted: a page-first load lists fonts in the order the pages came
// in, which is all it may change.
inline std::string FontsSorted(const std::string& model) {
    std::vector<std::string> fonts;
    std::string rest;
    size_t at = 0;
    while (at < model.size()) {
        const size_t end = model.find('\n', at);
        const std::string line = model.substr(at, end - at + 1);
        if (line.rfind("font|", 0) == 0) fonts.push_back(line);
        else rest += line;
        at = end == std::string::npos ? model.size() : end + 1;
    }
    std::sort(fonts.begin(), fonts.end());
    for (const std::string& f : fonts) rest += f;
    return rest;
}

}  // namespace pdftest
