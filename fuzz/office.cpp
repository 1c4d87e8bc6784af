// Office models built from arbitrary bytes (texts with control bytes and ill-formed UTF-8, levels,
// sizes, colours, alignments, tables, typed and formula cells, slides with notes) are written as
// DOCX, XLSX and PPTX; every part of each package must parse back with our XML parser, so no model
// text can break a part.
#include "Apps/OVPDF/core/office/OfficeModel.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Data/Archive/VZipFile.h"
#include "Data/Serialize/VXml.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Reader {
    const uint8_t* data;
    size_t size, at = 0;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    VString Text() {
        const size_t n = Byte() % 24;
        const size_t take = n < size - (at < size ? at : size) ? n : size - (at < size ? at : size);
        VString text(reinterpret_cast<const char*>(data + at), int32_t(take));
        at += take;
        return text;
    }
};

}  // namespace

// Every part of the package parses with our XML parser.
void CheckPackage(const VByteBuffer& package) {
    VZipIndex index;
    if (!index.Open(package.Data(), package.Size())) std::abort();
    for (int32_t i = 0; i < index.Count(); ++i) {
        bool ok = false;
        const VByteBuffer part = index.ExtractEntry(i, nullptr, &ok, nullptr);
        VXml xml;
        if (!ok || !xml.Parse(part.Data(), int32_t(part.Size()))) std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    Reader in{data, size};
    OfficeWordDocument doc;
    doc.title = in.Text();
    doc.creator = in.Text();
    while (in.at < in.size) {
        const uint8_t op = in.Byte();
        if (op % 4 == 3) {
            const int32_t rows = 1 + in.Byte() % 3, columns = 1 + in.Byte() % 3;
            const int32_t t = doc.AddTable(rows, columns, nullptr);
            for (int32_t i = 0; t >= 0 && i < rows * columns; ++i) {
                const VString text = in.Text();
                doc.SetTableCell(t, i / columns, i % columns, text.Data());
            }
            continue;
        }
        float size;
        memcpy(&size, data + (in.at + 4 <= in.size ? in.at : 0), in.size >= 4 ? 4 : 0);
        if (in.size < 4) size = 0;
        in.at += 4;
        const VString text = in.Text();
        const int32_t p =
            doc.AddParagraph(text.Data(), in.Byte() % 9, op & 8, size, int32_t(in.Byte()) << 16);
        if (p >= 0) {
            doc.paragraphs[p].alignment = in.Byte() % 4;
            OfficeRun run;
            run.text = in.Text();
            run.italic = op & 16;
            run.underline = op & 32;
            (void)doc.paragraphs[p].AppendRun(run);
        }
    }
    VByteBuffer docx;
    if (!doc.WriteDocx(docx)) std::abort();
    CheckPackage(docx);

    // The same texts as cells and slides.
    Reader again{data, size};
    OfficeWorkbook book;
    OfficePresentation show;
    (void)book.AddSheet(again.Text().Data());
    while (again.at < again.size) {
        const uint8_t op = again.Byte();
        const int32_t row = again.Byte() % 8, column = again.Byte() % 8;
        const VString text = again.Text();
        switch (op % 5) {
        case 0: (void)book.SetTextCell(0, row, column, text.Data()); break;
        case 1: (void)book.SetNumberCell(0, row, column, double(int8_t(op)) / 3.0); break;
        case 2: {
            OfficeCell* cell = book.FindOrAddCell(0, row, column);
            if (cell != nullptr) {
                cell->kind = kOfficeCellFormula;
                cell->formula = text;
            }
            break;
        }
        case 3: (void)book.AddSheet(text.Data()); break;
        default: (void)show.AddSlide(text.Data(), again.Text().Data(), op & 8 ? text.Data() : nullptr);
        }
    }
    VByteBuffer xlsx;
    if (!book.WriteXlsx(xlsx)) std::abort();
    CheckPackage(xlsx);
    if (show.slides.Count() > 0) {
        VByteBuffer pptx;
        if (!show.WritePptx(pptx)) std::abort();
        CheckPackage(pptx);
    }
    return 0;
}
