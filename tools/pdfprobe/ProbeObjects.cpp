// pdfprobe xref / object / stream: the cross-reference table, one object as PDF text, and one
// stream's decoded data.
#include "tools/pdfprobe/PdfProbe.h"

#include "File/Document/VPdfFile/VPdfXref.h"

#include <cstdio>

namespace pdfprobe {
namespace {

// One line per table entry, in table order: number, generation, then "offset N",
// "stream S index I" or "free".
int RunXref(int, char** argv) {
    // UnlockParser is not called, so listing the table asks for no password.
    const VByteBuffer file = ReadInput(argv[0]);
    if (file.IsEmpty()) return 1;
    VPdfParser* parser = OpenParser(file);
    if (parser == nullptr) return 1;
    for (int32_t i = 0; i < parser->XrefCount(); ++i) {
        const VPdfXrefEntry* e = parser->XrefEntryAt(i);
        // The type decides what location means: a byte offset here, the number of the containing
        // object stream for a compressed entry. "12 0 stream 7 index 3" is object 12, stored at
        // index 3 within object stream 7. Types other than these two are printed as free.
        if (e->type == kVPdfXrefOffset) {
            printf("%d %d offset %d\n", e->objectNumber, e->generation, e->location);
        } else if (e->type == kVPdfXrefCompressed) {
            printf("%d %d stream %d index %d\n", e->objectNumber, e->generation, e->location, e->index);
        } else {
            printf("%d %d free\n", e->objectNumber, e->generation);
        }
    }
    delete parser;
    return 0;
}

// Fetches object n; null with a message when it cannot be found.
const VPdfObject* Fetch(VPdfParser* parser, const char* argument) {
    // A negative number marks an argument that was not accepted, and the parser is not asked.
    const int32_t number = ObjectNumberArgument(argument);
    if (number < 0) return nullptr;
    // The callers never free the result and finish with it before they delete the parser.
    const VPdfObject* value = parser->GetObject(number, 1);
    if (value == nullptr) fprintf(stderr, "pdfprobe: object %d is not in the file\n", number);
    return value;
}

// The object as serialised; a stream's dictionary is written with its data extent after it.
int RunObject(int, char** argv) {
    const VByteBuffer file = ReadInput(argv[0]);
    if (file.IsEmpty()) return 1;
    VPdfParser* parser = OpenParser(file);
    if (parser == nullptr) return 1;
    // Stays 1 when Fetch returns null or the object gives no text.
    int rc = 1;
    if (const VPdfObject* value = Fetch(parser, argv[1])) {
        if (value->IsStream()) {
            // A copy, so that clearing the offset leaves the parser's own object alone. With the
            // offset at -1 only the dictionary is serialised. The extent printed after it is taken
            // from the untouched original.
            VPdfObject dictionary(*value);
            dictionary.streamOffset = -1;
            printf("%s\nstream offset %d length %d\n", dictionary.Serialize().Data(), value->streamOffset,
                   value->streamLength);
            rc = 0;
        } else {
            const VString text = value->Serialize();
            // Empty text counts as a failure, so no blank line is printed as if it were the
            // object.
            if (text.IsEmpty()) {
                fprintf(stderr, "pdfprobe: object %s cannot be written as text\n", argv[1]);
            } else {
                printf("%s\n", text.Data());
                rc = 0;
            }
        }
    }
    delete parser;
    return rc;
}

// Only the decoded bytes go to stdout and messages go to stderr, so the output can be redirected
// to a file as it is.
int RunStream(int, char** argv) {
    const VByteBuffer file = ReadInput(argv[0]);
    if (file.IsEmpty()) return 1;
    VPdfParser* parser = OpenParser(file);
    if (parser == nullptr) return 1;
    int rc = 1;
    // Has to come before Fetch and LoadStreamData, so that the security handler is in place when
    // an encrypted file's data is read. For a file without encryption it returns true and sets
    // nothing.
    if (!UnlockParser(parser)) {
        delete parser;
        return 1;
    }
    if (const VPdfObject* value = Fetch(parser, argv[1])) {
        if (!value->IsStream()) {
            fprintf(stderr, "pdfprobe: object %s is not a stream\n", argv[1]);
        } else {
            const VByteBuffer data = parser->LoadStreamData(*value);
            // Empty data is an error only when the stream has a stored length. A stream of length
            // 0 writes nothing and succeeds.
            if (data.IsEmpty() && value->streamLength > 0) {
                fprintf(stderr, "pdfprobe: stream %s cannot be decoded\n", argv[1]);
            } else if (!WriteAll(stdout, data.Data(), data.Size())) {
                fprintf(stderr, "pdfprobe: write error\n");
            } else {
                rc = 0;
            }
        }
    }
    delete parser;
    return rc;
}

}  // namespace

// RunObject and RunStream read argv[1] unchecked, so their rows must ask for two arguments.
const Command kObjectCommands[] = {
    {"xref", "xref FILE", 1, RunXref},
    {"object", "object FILE N", 2, RunObject},
    {"stream", "stream FILE N [--password=PW]", 2, RunStream},
};
const int kObjectCommandCount = int(sizeof(kObjectCommands) / sizeof(kObjectCommands[0]));

}  // namespace pdfprobe
