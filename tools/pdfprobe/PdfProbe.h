// pdfprobe: a developer tool that drives the PDF engine from the command line. Each subcommand group
// lives in its own source file and registers its commands in the table of main.cpp.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>
#include <cstdio>

class VPdfFile;
class VPdfParser;
class VSysFileMap;

namespace pdfprobe {

// One subcommand: its name, the usage text after the program name, the least number of arguments
// after the subcommand, and its body (arguments after the subcommand; result is the exit code).
struct Command {
    const char* name;
    const char* usage;
    int minArgs;
    int (*run)(int argc, char** argv);
};

// The file's bytes, or an empty buffer after a message on standard error.
VByteBuffer ReadInput(const char* path);
// The file mapped into map for a load that reads it in place; false after the same message.
bool MapInput(const char* path, VSysFileMap& map);
// A parser over the file with its cross-reference data read (as a load does it), or null.
VPdfParser* OpenParser(const VByteBuffer& file);
// A decimal object number argument, or -1 after a message.
int32_t ObjectNumberArgument(const char* text);
bool WriteAll(FILE* out, const uint8_t* data, size_t size);
// The --password=PW option of the run (none: the empty password).
void SetPasswordOption(const char* password);
// The password option of the run; empty when none was given.
const char* PasswordOption();
// For an encrypted file, reads /Encrypt and opens it with the password option (or the empty
// password) so that strings and streams decrypt. False after a message when it does not open.
bool UnlockParser(VPdfParser* parser);
// The file as a page-model document: e-books, Markdown and text through their converter (by the
// file's extension), anything else loaded as PDF (without its pictures when pictures is false, for
// commands that read text only). Null after a message when it does not load.
VPdfFile* LoadDocument(const char* path, bool pictures = true);
// "pages", "links", "annotations", "fields": what the load cut at a limit, as a JSON array.
VString CutPartsJson(const VPdfFile& document);
// A 1-based page argument as an index, or -1 after a message.
int32_t PageArgument(const VPdfFile& document, const char* text);

// Subcommand groups.
extern const Command kObjectCommands[];
extern const int kObjectCommandCount;
extern const Command kInfoCommands[];
extern const int kInfoCommandCount;
extern const Command kSecurityCommands[];
extern const int kSecurityCommandCount;
extern const Command kContentCommands[];
extern const int kContentCommandCount;
extern const Command kSampleCommands[];
extern const int kSampleCommandCount;
extern const Command kConvertCommands[];
extern const int kConvertCommandCount;
extern const Command kRenderCommands[];
extern const int kRenderCommandCount;
extern const Command kSvgSearchCommands[];
extern const int kSvgSearchCommandCount;
extern const Command kWriteCommands[];
extern const int kWriteCommandCount;
extern const Command kSessionCommands[];
extern const int kSessionCommandCount;
extern const Command kIncrementalCommands[];
extern const int kIncrementalCommandCount;

}  // namespace pdfprobe
