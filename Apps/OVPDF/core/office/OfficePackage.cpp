/*
 * Collects named XML texts and ready-made deflate streams, zips them into one archive, and writes
 * small XML parts that packages share. AddPart keeps two parallel lists, in which name i belongs
 * to content i; AddDeflatedPart puts an empty text there and records the stream under the same
 * index. BuildZip first makes an entry from each text, then overwrites the entries that have a
 * stream. Part names, targets, title and creator pass through EscapeXmlText, while types and
 * content types are written as given and must already be valid in an attribute.
 */
#include "Apps/OVPDF/core/office/OfficePackage.h"

#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Data/Archive/VZipFile.h"
#include "Data/Compress/VDeflateStream.h"

bool OfficePackage::AddPart(const char* name, const char* content) {
    return AddPart(VString(name != nullptr ? name : ""), VString(content != nullptr ? content : ""));
}

bool OfficePackage::AddPart(const VString& name, const VString& content) {
    // Room in both lists first, so that the appends (which only share the texts) cannot fail apart.
    return names.EnsureRoom() && contents.EnsureRoom() && names.Append(name) && contents.Append(content);
}

OfficePackage::~OfficePackage() {
    for (int32_t d = 0; d < deflatedParts.Count(); ++d) VDelete(deflatedParts[d].stream);
}

// The index is taken before AddPart lengthens the list, so it is that of the new name: with two
// parts present it is 2. Room for the record is made before the name is added, so that a part
// cannot be left without its stream. The length limit keeps the XML length within the 32 bits
// BuildZip stores.
bool OfficePackage::AddDeflatedPart(const VString& name, VDeflateStream* stream) {
    OfficeDeflatedPart part;
    part.part = names.Count();
    part.stream = stream;
    return stream != nullptr && stream->Data() != nullptr && stream->Length() <= int64_t(0xFFFFFFFFu) &&
           deflatedParts.EnsureRoom() && AddPart(name, VString()) && deflatedParts.Push(part);
}

VByteBuffer& OfficePackage::BuildZip(VByteBuffer& output) const {
    // Cleared first, so that each early return leaves an empty archive.
    output = VByteBuffer();
    const int32_t count = names.Count() < contents.Count() ? names.Count() : contents.Count();
    if (count == 0) return output;
    VGrowArray<VZipWriteEntry> entries;
    if (!entries.Reserve(count)) return output;
    for (int32_t i = 0; i < count; ++i) {
        VZipWriteEntry entry;
        entry.name = names[i].Data();
        // The entry points at the package's own bytes, so the parts must stay unchanged until the
        // archive is built.
        entry.data = reinterpret_cast<const uint8_t*>(contents[i].Data());
        entry.length = uint32_t(contents[i].Length());
        entry.compress = true;
        if (!entries.Push(entry)) return output;
    }
    for (int32_t d = 0; d < deflatedParts.Count(); ++d) {
        const OfficeDeflatedPart& part = deflatedParts[d];
        if (part.part < 0 || part.part >= count) continue;
        VZipWriteEntry& entry = entries[part.part];
        entry.data = part.stream->Data();
        // Here length counts the deflated bytes, while inflatedLength below is the size of the
        // XML.
        entry.length = uint32_t(part.stream->Size());
        entry.deflated = true;
        entry.crc = part.stream->Crc32();
        entry.inflatedLength = uint32_t(part.stream->Length());
    }
    output = VZipFile::BuildArchive(entries.Data(), uint32_t(count));
    return output;
}

VString EscapeXmlText(const VString& text) {
    const VString valid = RepairUtf8(text);
    VString out;
    out.Reserve(valid.Length() + 16);
    const char* p = valid.Data();
    const int32_t n = valid.Length();
    int32_t run = 0;  // start of the bytes not yet copied
    // Unchanged bytes are copied in runs: for A&B the loop appends A and the entity and sets run
    // to 2, and the append after the loop adds B.
    for (int32_t i = 0; i < n; ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up pass the comparison with 0x20 and are kept.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const char* entity = nullptr;
        switch (c) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default:
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') continue;
            entity = "";  // not allowed in XML: dropped
        }
        out.AppendBytes(p + run, i - run);
        out.AppendCStr(entity);
        run = i + 1;
    }
    out.AppendBytes(p + run, n - run);
    return out;
}

VString OfficeContentTypesXml(const OfficeOverride* overrides, int32_t count) {
    VString xml(kOfficeXmlDeclaration);
    xml.Append(
        VString::Format("<Types xmlns=\"%s\"><Default Extension=\"rels\" "
                        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
                        "Extension=\"xml\" ContentType=\"application/xml\"/>",
                        kOfficeNsContentTypes));
    for (int32_t i = 0; i < count; ++i)
        xml.Append(VString::Format("<Override PartName=\"%s\" ContentType=\"%s\"/>",
                                   EscapeXmlText(overrides[i].partName).Data(), overrides[i].contentType));
    xml.AppendCStr("</Types>");
    return xml;
}

// Ids follow the array order, so an r:id in the part that owns these relationships must equal its
// entry's position plus one.
VString OfficeRelationshipsXml(const OfficeRelationship* relationships, int32_t count) {
    VString xml(kOfficeXmlDeclaration);
    xml.Append(VString::Format("<Relationships xmlns=\"%s\">", kOfficeNsRelationships));
    for (int32_t i = 0; i < count; ++i)
        xml.Append(VString::Format("<Relationship Id=\"rId%d\" Type=\"%s\" Target=\"%s\"/>", i + 1,
                                   relationships[i].type, EscapeXmlText(relationships[i].target).Data()));
    xml.AppendCStr("</Relationships>");
    return xml;
}

VString OfficeCorePropertiesXml(const VString& title, const VString& creator) {
    VString xml(kOfficeXmlDeclaration);
    xml.Append(VString::Format("<cp:coreProperties xmlns:cp=\"%s\" xmlns:dc=\"%s\"><dc:title>",
                               kOfficeNsCoreProperties, kOfficeNsDublinCore));
    xml.Append(EscapeXmlText(title));
    xml.AppendCStr("</dc:title><dc:creator>");
    xml.Append(EscapeXmlText(creator));
    xml.AppendCStr("</dc:creator></cp:coreProperties>");
    return xml;
}
