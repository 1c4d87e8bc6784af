// pdfprobe info: loads a whole file through the engine and prints what the load found as JSON:
// the document information, every page's size and rotation with its annotations and links, the
// outline and the form fields.
#include "tools/pdfprobe/PdfProbe.h"

#include "Base/Platform/VSysFileMap.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdio>
#include <cstring>

namespace pdfprobe {
namespace {

// Writes one string member. The comma follows by default, so an object built with these calls has
// to end in a member printed another way, such as PrintRect. The value a"b under the key title
// comes out as "title":"a\"b", with the comma after it.
void PrintText(const char* key, const VString& value, bool comma = true) {
    printf("\"%s\":\"%s\"%s", key, VJsonEscape(value.Data()).Data(), comma ? "," : "");
}

// Four members without braces and without a trailing comma, which lets a caller close its object
// straight after.
void PrintRect(float x, float y, float width, float height) {
    printf("\"x\":%.3f,\"y\":%.3f,\"width\":%.3f,\"height\":%.3f", double(x), double(y), double(width),
           double(height));
}

// Writes one complete object but no separator before or after it. The caller puts the commas
// between pages.
void PrintPage(const VPdfPage& page) {
    printf("{\"width\":%.3f,\"height\":%.3f,\"rotation\":%d,\"annotations\":[", double(page.width),
           double(page.height), page.rotation);
    for (int32_t i = 0; i < page.annotations.Count(); ++i) {
        const VPdfAnnotation& a = page.annotations[i];
        // The comma goes in front of every element but the first, so an empty list gives [] and no
        // list ends in a comma.
        printf("%s{", i > 0 ? "," : "");
        PrintText("subtype", a.subtype);
        PrintText("id", a.id);
        PrintText("author", a.author);
        PrintText("contents", a.contents);
        // Eight hex digits in quotes, because JSON has no hexadecimal numbers.
        printf("\"color\":\"%08X\",", a.color);
        PrintRect(a.x, a.y, a.width, a.height);
        printf("}");
    }
    printf("],\"links\":[");
    for (int32_t i = 0; i < page.links.Count(); ++i) {
        const VPdfLink& link = page.links[i];
        printf("%s{", i > 0 ? "," : "");
        PrintText("uri", link.uri);
        PrintText("scheme", link.uriScheme);
        // The URI and the page destination are both written for each link, whichever of them it
        // uses, so the set of keys stays the same.
        printf("\"dest_page\":%d,\"dest_y\":%.3f,", link.destPageIndex, double(link.destY));
        PrintRect(link.x, link.y, link.width, link.height);
        printf("}");
    }
    printf("]}");
}

// Writes the JSON even when the load fails: "loaded" is then false and the rest shows whatever the
// document holds. The failure is also told by a message on stderr and exit code 1, so stdout stays
// one JSON object.
int RunInfo(int argc, char** argv) {
    // Set by this command's own --password P and left null without it. PasswordOption is not read
    // here.
    const char* password = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
            password = argv[++i];
        } else {
            fprintf(stderr, "pdfprobe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Nothing printed here comes from pictures: the file is read in place and no picture is
    // decoded.
    VSysFileMap file;
    if (!MapInput(argv[0], file)) return 1;
    VPdfFile* document = new VPdfFile();
    if (document == nullptr) {
        fprintf(stderr, "pdfprobe: out of memory\n");
        return 1;
    }
    const bool loaded = document->LoadWithoutPictures(file.Data(), int32_t(file.Size()), password);
    // A reference into the document, valid only until the delete near the end.
    const VPdfDocumentInfo& info = document->info;
    printf("{\"loaded\":%s,", loaded ? "true" : "false");
    PrintText("version", info.version);
    PrintText("title", info.title);
    PrintText("author", info.author);
    PrintText("subject", info.subject);
    PrintText("keywords", info.keywords);
    PrintText("creator", info.creator);
    PrintText("producer", info.producer);
    PrintText("creation_date", info.creationDate);
    PrintText("mod_date", info.modDate);
    PrintText("encryption", info.encryptionName);
    // page_count comes from the document information, while the pages array below follows
    // PageCount(). They are separate values, as is declared_page_count.
    printf("\"encrypted\":%s,\"unlocked\":%s,\"permissions\":%d,\"linearized\":%s,\"page_count\":%d,",
           info.encrypted ? "true" : "false", info.unlocked ? "true" : "false", info.permissions,
           info.linearized ? "true" : "false", info.pageCount);
    // CutPartsJson returns a finished JSON array, so it is inserted without quotes or escaping.
    printf("\"cut_at_limit\":%s,\"declared_page_count\":%d,", CutPartsJson(*document).Data(),
           info.declaredPageCount);
    printf("\"pages\":[");
    for (int32_t i = 0; i < document->PageCount(); ++i) {
        if (i > 0) printf(",");
        PrintPage(*document->GetPage(i));
    }
    printf("],\"outline\":[");
    // The outline is a flat array in list order. Entries are not nested; each one carries its
    // level instead.
    for (int32_t i = 0; i < document->outline.Count(); ++i) {
        const VPdfOutlineEntry& entry = document->outline[i];
        printf("%s{", i > 0 ? "," : "");
        PrintText("title", entry.title);
        PrintText("uri", entry.uri);
        PrintText("scheme", entry.uriScheme);
        printf("\"level\":%d,\"page\":%d,\"y\":%.3f,\"open\":%s}", entry.level, entry.pageIndex,
               double(entry.targetY), entry.open ? "true" : "false");
    }
    printf("],\"fields\":[");
    for (int32_t i = 0; i < document->formFields.Count(); ++i) {
        const VPdfFormField& field = document->formFields[i];
        printf("%s{", i > 0 ? "," : "");
        PrintText("name", field.name);
        PrintText("type", field.fieldType);
        PrintText("value", field.value);
        printf("\"page\":%d,\"read_only\":%s,\"object\":%d,", field.pageIndex,
               field.readOnly ? "true" : "false", field.widgetObjectNumber);
        PrintRect(field.x, field.y, field.width, field.height);
        printf("}");
    }
    printf("]}\n");
    delete document;
    // The document is gone by now, but loaded is a plain copy of the result and can still be used.
    if (!loaded) fprintf(stderr, "pdfprobe: %s did not load\n", argv[0]);
    return loaded ? 0 : 1;
}

}  // namespace

// Turns the bit mask of cut parts into a JSON array of names: the links and text bits together
// give ["links","text"], and a mask of zero gives [].
VString CutPartsJson(const VPdfFile& document) {
    const uint32_t cut = document.info.cutAtLimit;
    VString out("[");
    // Runs parallel to kBits: the name at an index belongs to the bit at the same index. A new
    // part needs an entry in both arrays and a higher bound in the loop, which is written as 7.
    const char* const kParts[] = {"pages",    "links", "annotations", "fields",
                                  "pictures", "text",  "file_changed"};
    const uint32_t kBits[] = {kVPdfCutPages,    kVPdfCutLinks, kVPdfCutAnnotations, kVPdfCutFields,
                              kVPdfCutPictures, kVPdfCutText,  kVPdfCutFileChanged};
    for (int32_t i = 0; i < 7; ++i) {
        if ((cut & kBits[i]) == 0) continue;
        // A length above 1 means that a name already follows the opening bracket, so a comma is
        // due.
        if (out.Length() > 1) out.AppendChar(',');
        out.AppendChar('"');
        out.AppendCStr(kParts[i]);
        out.AppendChar('"');
    }
    out.AppendChar(']');
    return out;
}

// RunInfo needs only FILE and parses the remaining arguments itself, hence the 1.
const Command kInfoCommands[] = {
    {"info", "info FILE [--password P]", 1, RunInfo},
};
const int kInfoCommandCount = int(sizeof(kInfoCommands) / sizeof(kInfoCommands[0]));

}  // namespace pdfprobe
