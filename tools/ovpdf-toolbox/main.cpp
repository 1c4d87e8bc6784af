// ovpdf-toolbox OP ARGS.json|- [OUTPUT]: runs one tool-box operation through the dispatcher, as a
// tool-box job of the program would, and prints its JSON reply. ARGS is a file holding the
// request's arguments object, or "-" for standard input. Exit status: 0 when the reply's "ok" is
// true, 1 when it is not, 2 on a usage error.
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Data/Serialize/VJson.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kArgumentsLimit = 64u * 1024 * 1024;  // bytes of an arguments text

int Usage() {
    fprintf(stderr, "usage: ovpdf-toolbox <op> <args.json|-> [output]\n");
    return 2;
}

// Standard input up to its end; false when it is larger than the limit or cannot be read.
bool ReadStandardInput(VString& text) {
    char chunk[65536];
    size_t total = 0;
    for (;;) {
        const size_t got = fread(chunk, 1, sizeof chunk, stdin);
        if (got > 0) {
            total += got;
            if (total > kArgumentsLimit) return false;
            text.AppendBytes(chunk, int32_t(got));
        }
        if (got < sizeof chunk) return !ferror(stdin);
    }
}

bool ReadArguments(const char* source, VString& text) {
    if (strcmp(source, "-") == 0) return ReadStandardInput(text);
    const VByteBuffer bytes = VReadFileBytes(source);
    if (bytes.Size() == 0 || bytes.Size() > kArgumentsLimit) return false;
    text = VString::FromBytes(bytes.Data(), int32_t(bytes.Size()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || argv[1][0] == '\0') return Usage();
    VString arguments;
    if (!ReadArguments(argv[2], arguments)) {
        fprintf(stderr, "ovpdf-toolbox: cannot read the arguments from %s\n", argv[2]);
        return Usage();
    }
    const VString output(argc == 4 ? argv[3] : "");
    const VString reply = PDFBridge::RunToolboxOperation(VString(argv[1]), arguments, output);
    arguments.SecureClear();
    fwrite(reply.Data(), 1, size_t(reply.Length()), stdout);
    fputc('\n', stdout);
    VJsonDocument parsed;
    const bool ok = parsed.Parse(reply.Data()) == 0 && VJsonValue::GetBool(parsed.Root(), "ok", false);
    return ok ? 0 : 1;
}
