// pdfprobe COMMAND FILE [ARGS]: looks into a PDF file through the engine. Errors go to standard
// error and give a non-zero exit code.
#include "tools/pdfprobe/PdfProbe.h"

#include "Base/File/VFile.h"
#include "Base/Platform/VSysFileMap.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <cstdlib>
#include <cstring>

namespace pdfprobe {

// An empty buffer is the only failure signal, so a file of zero bytes counts as unreadable too.
// The message is printed here; callers just test IsEmpty and stop.
VByteBuffer ReadInput(const char* path) {
    VFile opened;
    VByteBuffer file;
    if (opened.OpenRead(path)) file = VFileBytesToKeep(opened, opened.Size());
    if (file.IsEmpty()) fprintf(stderr, "pdfprobe: cannot read %s (missing, empty or too large)\n", path);
    return file;
}

bool MapInput(const char* path, VSysFileMap& map) {
    if (map.Open(path, VByteBuffer::kMaxSize)) return true;
    fprintf(stderr, "pdfprobe: cannot read %s (missing, empty or too large)\n", path);
    return false;
}

// The caller owns the returned parser and must delete it. The result of reading the
// cross-reference is not checked here, so a non-null parser does not prove that the file is well
// formed.
VPdfParser* OpenParser(const VByteBuffer& file) {
    VPdfParser* parser = new VPdfParser(file.Data(), int32_t(file.Size()));
    if (parser == nullptr) {
        fprintf(stderr, "pdfprobe: out of memory\n");
        return nullptr;
    }
    parser->ReadCrossReference();
    return parser;
}

int32_t ObjectNumberArgument(const char* text) {
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    // Rejects text without digits, trailing characters as in "12x", zero and negatives, so -1
    // can't be confused with a valid number.
    if (end == text || *end != 0 || value <= 0 || value > 2147483647L) {
        fprintf(stderr, "pdfprobe: not an object number: %s\n", text);
        return -1;
    }
    return int32_t(value);
}

// Turns the 1-based page of the command line into a 0-based index: "3" gives 2, and -1 means
// refused. Text that isn't a number yields -1 from ObjectNumberArgument, fails the range test as
// well and so prints two messages.
int32_t PageArgument(const VPdfFile& document, const char* text) {
    const int32_t page = ObjectNumberArgument(text);
    if (page < 1 || page > document.PageCount()) {
        fprintf(stderr, "pdfprobe: page %s is not in 1 .. %d\n", text, document.PageCount());
        return -1;
    }
    return page - 1;
}

bool WriteAll(FILE* out, const uint8_t* data, size_t size) {
    // Zero bytes count as success without calling fwrite, so data may be null then.
    return size == 0 || fwrite(data, 1, size, out) == size;
}

}  // namespace pdfprobe

namespace {

// The count is held by address and read only when the table is walked, since each command array
// and its length are defined in another source file.
struct Group {
    const pdfprobe::Command* commands;
    const int* count;
};

// A new command array must be listed here to be found by main and shown by Usage. Groups are
// searched in this order, so the first of two equal names wins.
const Group kGroups[] = {
    {pdfprobe::kObjectCommands, &pdfprobe::kObjectCommandCount},
    {pdfprobe::kInfoCommands, &pdfprobe::kInfoCommandCount},
    {pdfprobe::kSecurityCommands, &pdfprobe::kSecurityCommandCount},
    {pdfprobe::kContentCommands, &pdfprobe::kContentCommandCount},
    {pdfprobe::kSampleCommands, &pdfprobe::kSampleCommandCount},
    {pdfprobe::kConvertCommands, &pdfprobe::kConvertCommandCount},
    {pdfprobe::kRenderCommands, &pdfprobe::kRenderCommandCount},
    {pdfprobe::kSvgSearchCommands, &pdfprobe::kSvgSearchCommandCount},
    {pdfprobe::kWriteCommands, &pdfprobe::kWriteCommandCount},
    {pdfprobe::kSessionCommands, &pdfprobe::kSessionCommandCount},
    {pdfprobe::kIncrementalCommands, &pdfprobe::kIncrementalCommandCount},
};

// Returns 2 so that main can pass the result straight on as the exit code.
int Usage() {
    fprintf(stderr, "usage:\n");
    for (const Group& group : kGroups) {
        for (int i = 0; i < *group.count; ++i) fprintf(stderr, "  pdfprobe %s\n", group.commands[i].usage);
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Options may stand anywhere; they are taken out of the argument list.
    int kept = 1;
    // Compacts argv in place; kept never passes i, so no unread argument is overwritten. "pdfprobe
    // --password=x save a b" leaves argc 4 with "save" in argv[1].
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--password=", 11) == 0) {
            pdfprobe::SetPasswordOption(argv[i] + 11);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (argc < 2) return Usage();
    for (const Group& group : kGroups) {
        for (int i = 0; i < *group.count; ++i) {
            const pdfprobe::Command& command = group.commands[i];
            if (strcmp(command.name, argv[1]) != 0) continue;
            // Handlers see only what follows the command name: for "save a b" argc - 2 is 2 and
            // their argv[0] is "a".
            if (argc - 2 < command.minArgs) return Usage();
            return command.run(argc - 2, argv + 2);
        }
    }
    fprintf(stderr, "pdfprobe: unknown command %s\n", argv[1]);
    return Usage();
}
