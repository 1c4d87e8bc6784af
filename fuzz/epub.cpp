// EPUB conversion over arbitrary bytes, through the ZIP reader. The first byte picks the form of the
// rest: odd, the rest is the archive itself; even, the rest is a list of entries (name, NUL, data,
// NUL, ...) packed here into a stored archive, so that mutations reach the package document and
// the chapters without breaking checksums. The conversion must fail with no pages or give pages
// whose text is well-formed UTF-8.
#include "Apps/OVPDF/core/convert/PDFEpubConverter.h"
#include "Base/Text/VUtf.h"
#include "Data/Archive/VZipFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (size_t(1) << 18)) return 0;
    const bool raw = (data[0] & 1) != 0;
    ++data;
    --size;
    VByteBuffer packed;
    if (!raw) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t i = 0; i <= size; ++i) {
            if (i == size || data[i] == 0) {
                parts.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
                start = i + 1;
            }
        }
        std::vector<VZipWriteEntry> entries;
        for (size_t i = 0; i + 1 < parts.size() && entries.size() < 64; i += 2) {
            VZipWriteEntry e;
            e.name = parts[i].c_str();
            e.data = reinterpret_cast<const uint8_t*>(parts[i + 1].data());
            e.length = uint32_t(parts[i + 1].size());
            entries.push_back(e);
        }
        packed = VZipFile::BuildArchive(entries.data(), uint32_t(entries.size()));
        data = packed.Data();
        size = packed.Size();
    }
    VPdfFile pdf;
    const bool ok = ConvertEpubToPdf(data, int64_t(size), VString("fuzz"), pdf);
    if (ok != (pdf.PageCount() > 0)) std::abort();
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VString& text = pdf.GetPage(i)->text;
        if (!VIsValidUtf8(text.Data(), uint64_t(text.Length()))) std::abort();
    }
    if (!VIsValidUtf8(pdf.info.title.Data(), uint64_t(pdf.info.title.Length()))) std::abort();
    return 0;
}
