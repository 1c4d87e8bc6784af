// The Office Open XML package that the DOCX, XLSX and PPTX writers fill: a list of named XML parts
// (names without a leading slash, e.g. "word/document.xml") zipped into one archive. The writers
// build each part as UTF-8 text: the XML declaration and one line feed, then the root element with
// no white space between elements.
#pragma once

#include "Apps/OVPDF/core/office/OfficeModel.h"
class VByteBuffer;
class VDeflateStream;

// The XML declaration that starts every part, with its line feed.
inline constexpr const char kOfficeXmlDeclaration[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Namespaces and relationship types of ECMA-376 (transitional) and Dublin Core.
#define OFFICE_SCHEMA_ROOT "http://schemas.openxmlformats.org"
inline constexpr const char kOfficeNsContentTypes[] = OFFICE_SCHEMA_ROOT "/package/2006/content-types";
inline constexpr const char kOfficeNsRelationships[] = OFFICE_SCHEMA_ROOT "/package/2006/relationships";
inline constexpr const char kOfficeNsCoreProperties[] =
    OFFICE_SCHEMA_ROOT "/package/2006/metadata/core-properties";
inline constexpr const char kOfficeNsDublinCore[] = "http://purl.org/dc/elements/1.1/";
inline constexpr const char kOfficeNsWordprocessing[] = OFFICE_SCHEMA_ROOT "/wordprocessingml/2006/main";
inline constexpr const char kOfficeNsPresentation[] = OFFICE_SCHEMA_ROOT "/presentationml/2006/main";
inline constexpr const char kOfficeNsDrawing[] = OFFICE_SCHEMA_ROOT "/drawingml/2006/main";
inline constexpr const char kOfficeNsSpreadsheet[] = OFFICE_SCHEMA_ROOT "/spreadsheetml/2006/main";
inline constexpr const char kOfficeNsOfficeRelationships[] =
    OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships";
inline constexpr const char kOfficeRelOfficeDocument[] =
    OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/officeDocument";
inline constexpr const char kOfficeRelCoreProperties[] =
    OFFICE_SCHEMA_ROOT "/package/2006/relationships/metadata/core-properties";
inline constexpr const char kOfficeRelStyles[] =
    OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/styles";
inline constexpr const char kOfficeRelSlide[] = OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/slide";
inline constexpr const char kOfficeRelSlideMaster[] =
    OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/slideMaster";
inline constexpr const char kOfficeRelSlideLayout[] =
    OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/slideLayout";
inline constexpr const char kOfficeRelNotesMaster[] =
    OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/notesMaster";
inline constexpr const char kOfficeRelNotesSlide[] =
    OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/notesSlide";
inline constexpr const char kOfficeRelTheme[] = OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/theme";
inline constexpr const char kOfficeRelWorksheet[] =
    OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/worksheet";
inline constexpr const char kOfficeRelSharedStrings[] =
    OFFICE_SCHEMA_ROOT "/officeDocument/2006/relationships/sharedStrings";
#undef OFFICE_SCHEMA_ROOT

// "[Content_Types].xml": the rels and xml defaults, then one Override per (part name, content type)
// pair; part names are given with their leading slash.
struct OfficeOverride {
    VString partName;
    const char* contentType;
};
VString OfficeContentTypesXml(const OfficeOverride* overrides, int32_t count);

// A relationships part: Relationship i has Id "rId<i + 1>", the type and the target.
struct OfficeRelationship {
    const char* type;
    VString target;
};
VString OfficeRelationshipsXml(const OfficeRelationship* relationships, int32_t count);

// "docProps/core.xml" with the title and creator (both always written).
VString OfficeCorePropertiesXml(const VString& title, const VString& creator);

// A part whose XML was deflated while it was written (a large worksheet), so that its whole text
// is never held: the finished stream, owned by the package, with the CRC-32 and length of the XML.
struct OfficeDeflatedPart {
    int32_t part = -1;  // its index in the names
    VDeflateStream* stream = nullptr;
};

class OfficePackage {
public:
    OfficePackage() = default;
    ~OfficePackage();
    OfficePackage(const OfficePackage&) = delete;
    OfficePackage& operator=(const OfficePackage&) = delete;

    OfficeStringList names;     // in the order the parts were added
    OfficeStringList contents;  // the XML text of part i (empty for a deflated part)
    VGrowArray<OfficeDeflatedPart> deflatedParts;

    // Appends a part (null name or content count as empty); false when memory runs out.
    bool AddPart(const char* name, const char* content);
    bool AddPart(const VString& name, const VString& content);
    // Appends a part given as a finished deflate stream of its XML, which the package then owns;
    // false (the stream still the caller's) when memory runs out.
    bool AddDeflatedPart(const VString& name, VDeflateStream* stream);
    // The archive of the parts in order, each deflated when that is smaller; an empty buffer when
    // there are no parts or the archive cannot be built.
    VByteBuffer& BuildZip(VByteBuffer& output) const;
};

// Text for XML character data and attribute values: & < > " ' become entity references. Bytes that
// XML 1.0 does not allow (C0 controls other than tab, line feed and carriage return) are dropped,
// and text that is not well-formed UTF-8 has each ill-formed part replaced by U+FFFD, since PDF text
// often holds both and a single one makes the whole part unreadable.
VString EscapeXmlText(const VString& text);
