// ovpdf-toolbox OP ARGS.json|- [OUTPUT]: runs one tool-box operation through the dispatcher, as a
// tool-box job of the program would, and prints its JSON reply. ARGS is a file holding the
// request's arguments object, or "-" for standard input. Exit status: 0 when the reply's "ok" is
// true, 1 when it is not, 2 on a usage error. OVPDF_TOOLBOX_OCR_DEADLINE_MS, when set, raises the OCR
// page deadline (tests of what is read must not depend on how loaded the machine is).
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Base/Platform/VSysEnv.h"
#include "Base/Memory/VMemory.h"
#include "Data/Serialize/VJson.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kArgumentsLimit = 64u * 1024 * 1024;  // bytes of an arguments text

int Usage() {
    fprintf(stderr, "usage: ovpdf-toolbox <op> <args.json|-> [output]\n");
    return 2;
}

// A stream up to its end; false when it is larger than the limit or cannot be read.
bool ReadStream(FILE* stream, VString& text) {
    char chunk[65536];
    size_t total = 0;
    for (;;) {
        const size_t got = fread(chunk, 1, sizeof chunk, stream);
        if (got > 0) {
            total += got;
            if (total > kArgumentsLimit) return false;
            const int32_t before = text.Length();
            text.AppendBytes(chunk, int32_t(got));
            if (text.Length() - before != int32_t(got)) return false;  // no memory
        }
        if (got < sizeof chunk) return !ferror(stream);
    }
}

bool ReadArguments(const char* source, VString& text) {
    if (strcmp(source, "-") == 0) return ReadStream(stdin, text);
    // Opened as a stream and read to its end: an argument file may be a pipe or a process
    // substitution, which have no size (the framework's file opener refuses them).
    FILE* file = fopen(source, "rb");
    if (file == nullptr) return false;
    const bool read = ReadStream(file, text);
    fclose(file);
    return read && !text.IsEmpty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || argv[1][0] == '\0') return Usage();
    VString arguments;
    if (!ReadArguments(argv[2], arguments)) {
        fprintf(stderr, "ovpdf-toolbox: cannot read the arguments from %s\n", argv[2]);
        return Usage();
    }
    if (const char* deadline = VGetEnv("OVPDF_TOOLBOX_OCR_DEADLINE_MS"); deadline != nullptr)
        PDFToolbox::SetOcrDeadlineForTesting(int32_t(strtol(deadline, nullptr, 10)));
    const VString output(argc == 4 ? argv[3] : "");
    const VString reply = PDFBridge::RunToolboxOperation(VString(argv[1]), arguments, output);
    arguments.SecureClear();
    fwrite(reply.Data(), 1, size_t(reply.Length()), stdout);
    fputc('\n', stdout);
    VJsonDocument parsed;
    const bool ok = parsed.Parse(reply.Data()) == 0 && VJsonValue::GetBool(parsed.Root(), "ok", false);
    return ok ? 0 : 1;
}
