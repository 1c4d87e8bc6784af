// Fuzzes the incremental writer's field appearances: every field of whatever the loader makes of
// the input gets a value (text with characters outside WinAnsiEncoding, line breaks and
// parentheses, or its first option), the update is written, and a written update must load.
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (256u << 10)) return 0;
    VPdfFile document;
    if (!document.LoadFromBuffer(data, int32_t(size), nullptr) || document.PageCount() == 0) return 0;
    const int32_t count = document.formFields.Count();
    for (int32_t f = 0; f < count && f < 64; ++f) {
        const VPdfFormField field = *document.formFields.At(f);
        VString value = "Fuzz (value) \xC3\xA9\xE4\xB8\xAD\n\\line two";
        if (!field.options.IsEmpty()) {
            int32_t end = 0;
            while (end < field.options.Length() && field.options.Data()[end] != '\n') ++end;
            value = VString::FromBytes(field.options.Data(), end);
        } else if (!field.onStates.IsEmpty()) {
            value = "Off";
        }
        (void)document.SetFieldValue(field.name.Data(), value.Data());
    }
    const VByteBuffer saved = document.SaveIncremental();
    if (saved.IsEmpty()) return 0;
    VPdfFile again;
    if (!again.LoadFromBuffer(saved.Data(), int32_t(saved.Size()), nullptr)) {
        fprintf(stderr, "pdffieldfill: the update does not load\n");
        __builtin_trap();
    }
    return 0;
}
