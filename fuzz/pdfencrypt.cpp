// The standard security handler over hostile /Encrypt values. The first byte chooses the form:
// - even: a record of handler fields (V, R, /Length, P, the AESV2 and EncryptMetadata flags, the
//   lengths of O, U, OE, UE, Perms, ID and the password, then their bytes and object data), so
//   that every length and revision reaches the key computations and the authentication;
// - odd: a PDF file whose trailer's /Encrypt is read through the parser and authenticated with the
//   empty password, after which strings and streams of the first objects are decrypted.
// Invariants: a refused password leaves the key zero and not ready; encrypting and decrypting one
// object's data gives the data back.
#include "File/Document/VPdfFile/VPdfSecurity.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t Byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    VByteBuffer Bytes(size_t n) {
        if (n > left) n = left;
        VByteBuffer b = VByteBuffer::FromBytes(p, uint32_t(n));
        p += n;
        left -= n;
        return b;
    }
};

bool KeyIsZero(const VPdfSecurityHandler& h) {
    for (uint8_t b : h.fileKey)
        if (b) return false;
    return true;
}

void CheckRefusal(const VPdfSecurityHandler& h, bool ok) {
    if (!ok && (h.keyReady || !KeyIsZero(h))) std::abort();
    if (ok && !h.keyReady) std::abort();
}

void CheckRoundTrip(const VPdfSecurityHandler& h, const VByteBuffer& data, int32_t object) {
    if (data.IsEmpty()) return;
    const VByteBuffer enc =
        VPdfSecurityHandler::CryptObjectData(&h, object, 0, data.Data(), int32_t(data.Size()), false);
    if (enc.IsEmpty()) return;  // only a failed random draw or allocation can do this
    const VByteBuffer dec =
        VPdfSecurityHandler::CryptObjectData(&h, object, 0, enc.Data(), int32_t(enc.Size()), true);
    if (!(dec == data)) std::abort();
    // Decrypting arbitrary bytes must only ever fail cleanly.
    (void)VPdfSecurityHandler::CryptObjectData(&h, object, 7, data.Data(), int32_t(data.Size()), true);
}

void FuzzFields(const uint8_t* data, size_t size) {
    Reader r{data, size};
    VPdfSecurityHandler h;
    h.encrypted = 1;
    const int32_t v = int8_t(r.Byte());
    const int32_t rev = int8_t(r.Byte());
    const int32_t bits = int16_t(uint16_t(r.Byte()) << 8 | r.Byte());
    const uint8_t flags = r.Byte();
    uint32_t p = 0;
    for (int i = 0; i < 4; ++i) p = p << 8 | r.Byte();
    h.P = int32_t(p);
    h.encryptMetadata = flags & 2 ? 0 : 1;
    VPdfSecurityHandler::SetScheme(&h, v, rev, (flags & 4) != 0, bits, (flags & 1) != 0);
    size_t lengths[7];
    for (size_t& n : lengths) n = r.Byte();
    h.O = r.Bytes(lengths[0]);
    h.U = r.Bytes(lengths[1]);
    h.OE = r.Bytes(lengths[2]);
    h.UE = r.Bytes(lengths[3]);
    h.Perms = r.Bytes(lengths[4]);
    h.ID = r.Bytes(lengths[5]);
    const VByteBuffer passwordBytes = r.Bytes(lengths[6]);
    char password[256];
    std::memcpy(password, passwordBytes.Data(), passwordBytes.Size());
    password[passwordBytes.Size()] = 0;
    const VByteBuffer rest = r.Bytes(r.left);

    const bool ok = VPdfSecurityHandler::Authenticate(&h, password);
    CheckRefusal(h, ok);
    (void)h.MethodName();
    // Object data with whatever key the record has, ready or forced ready.
    if (!ok) {
        for (int i = 0; i < 32; ++i) h.fileKey[i] = uint8_t(i + v);
        h.keyReady = 1;
    }
    CheckRoundTrip(h, rest, 1 + (flags >> 4));
}

void FuzzFile(const uint8_t* data, size_t size) {
    VPdfParser parser(data, int32_t(size));
    parser.ReadCrossReference();
    VPdfSecurityHandler h;
    if (!VPdfSecurityHandler::ReadEncryptDictionary(&h, &parser)) return;
    const bool ok = VPdfSecurityHandler::AuthenticateOrEmpty(&h, "user");
    CheckRefusal(h, ok);
    if (!ok) return;
    parser.securityHandler = &h;
    for (int32_t i = 0; i < parser.XrefCount() && i < 32; ++i) {
        const VPdfXrefEntry* e = parser.XrefEntryAt(i);
        const VPdfObject* value = parser.GetObject(e->objectNumber);
        if (value == nullptr) continue;
        if (value->IsStream()) (void)parser.LoadStreamData(*value);
        if (value->IsString()) (void)parser.GetStringBytes(*value);
        for (int32_t k = 0; value->IsDictionary() && k < value->entryCount; ++k) {
            if (value->values[k].IsString()) (void)parser.GetStringBytes(value->values[k]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (size_t(1) << 18)) return 0;
    if (data[0] & 1) {
        FuzzFile(data + 1, size - 1);
    } else {
        FuzzFields(data + 1, size - 1);
    }
    return 0;
}
