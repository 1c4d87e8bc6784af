// The full writer: the whole page model as one new PDF file with a classic cross-reference table
// (ISO 32000-1 §7.5), and the token routines the writers share. Every object number is fixed
// before the first byte is written, so the file is produced in one pass.
//
// Failures: the writer returns an empty buffer and discards every partial output. Nothing is
// logged and the document is never changed. Secrets: the file key and the /O, /U, /OE, /UE and
// /Perms values of an encrypted save are wiped before the writer returns.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"

#include <cstdint>

class VPdfFile;
struct VPdfOutlineEntry;
class VPdfSecurityHandler;

// The writers never grow a file past this many bytes.
constexpr uint32_t kVPdfMaxOutputBytes = 0x7FFFFFF0;

// Appends length bytes. Null bytes or a length of 0 or less append nothing (true). False, with the
// buffer unchanged, when the result would pass kVPdfMaxOutputBytes or the buffer cannot grow.
[[nodiscard]] bool VPdfAppendBytes(VByteBuffer& buffer, const void* bytes, int32_t length);
// "<", two upper-case hexadecimal digits per byte, ">".
VString VPdfHexString(const uint8_t* bytes, int32_t length);
// The standard security handler's /Encrypt dictionary ("<< ... >>") for a prepared handler: AES-256
// (/V 5), revision 4 with one crypt filter (AESV2 or RC4), or revisions 2-3; empty when a token
// could not be made (no memory).
VString VPdfEncryptDictionary(const VPdfSecurityHandler& handler);
// The UTF-16BE bytes of a UTF-8 text (invalid UTF-8 becomes U+FFFD); with mark, 0xFE 0xFF first.
VByteBuffer VPdfUtf8ToUtf16Be(const VString& text, bool withMark);
// The token of a text string: a literal string for pure ASCII, otherwise the hex token of its
// UTF-16BE bytes with a byte-order mark. When the handler is encrypted with its key ready and the
// object number is above 0, the bytes are encrypted for that object and always written in hex.
VString VPdfWriteTextString(const VString& text, const VPdfSecurityHandler* handler, int32_t objectNumber);
// A name token (ISO 32000-1 §7.3.5): "/" and the bytes, every byte outside 0x21..0x7E and every
// delimiter, "#" included, written as "#" and two hexadecimal digits. NUL bytes cannot be written
// in a name and are dropped.
VString VPdfWriteName(const char* name);
// The field type written for a form field: "Tx", "Btn", "Ch" or "Sig" when the text is exactly
// one of them, otherwise "Tx".
const char* VPdfKnownFieldType(const VString& fieldType);
// A date as the file format writes it (ISO 32000-1 §7.9.4), in UTC: "D:YYYYMMDDHHmmSS+00'00'".
// Times before 1970 or after 9999 are taken as the nearest second of that range.
VString VPdfDate(int64_t unixSeconds);
// VPdfDate of the current time.
VString VPdfDateNow();

// Where one outline item sits in the tree (indices into the outline; -1: none, n: the root).
struct VPdfOutlinePlace {
    int32_t parent;
    int32_t prev;
    int32_t next;
    int32_t first;
    int32_t last;
    int32_t visible;  // descendants shown when the item is open
};
// The tree of n outline entries (entryAt(context, i) the i-th) in depth-first order with their
// levels (ISO 32000-1 §12.3.3): each entry's parent is the nearest earlier entry one level up; a
// level more than one below the entry before it counts as one below. places gets n + 1 places,
// the root's last. False for want of memory.
[[nodiscard]] bool VPdfPlaceOutline(int32_t n,
                                    const VPdfOutlineEntry& (*entryAt)(const void* context, int32_t i),
                                    const void* context, VGrowArray<VPdfOutlinePlace>& places);

// The complete file for a document; empty on failure.
[[nodiscard]] VByteBuffer VPdfWriteDocument(const VPdfFile& document);
