#include "File/Document/VPdfFile/VPdfSecurity.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Text/VSaslPrep.h"
#include "Crypto/VAes.h"
#include "Crypto/VCheckedRandom.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VMd5.h"
#include "Crypto/VRc4.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <cstring>
#include <utility>

namespace {

// ISO 32000-1 §7.6.3.3, Algorithm 2 step a: the 32 bytes that complete a short password.
constexpr uint8_t kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                              0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                              0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

constexpr int32_t kSaltSize = 8;
constexpr int32_t kUserDataSize = 48;  // the /U entry that owner hashes of revision 5 and 6 take
constexpr int32_t kEntrySize = 32;     // /O and /U of revisions 2 to 4; the hash part of R 5 and 6
constexpr int32_t kAesBlock = 16;

// Bytes of the file key that RC4 and AES-128 use: the dictionary's length, within 1 to 16.
int32_t Rc4KeyBytes(const VPdfSecurityHandler* h) {
    if (h->keyLength < 1) return 1;
    return h->keyLength > 16 ? 16 : h->keyLength;
}

// MD5 of the digest's first n bytes, 50 times (Algorithm 2 step h, Algorithm 3 step c).
void Md5Rounds(uint8_t* digest, int32_t n) {
    for (int i = 0; i < 50; ++i) VMd5::Hash(digest, uint64_t(n), digest);
}

// The 20 RC4 passes of Algorithms 3 and 5: pass i uses the key with every byte XORed with i, for i
// from first to last (ascending or descending).
void Rc4Passes(const uint8_t* key, int32_t keyBytes, uint8_t* data, int32_t length, int first, int last) {
    uint8_t k[16];
    const int step = first <= last ? 1 : -1;
    for (int i = first;; i += step) {
        for (int32_t j = 0; j < keyBytes; ++j) k[j] = uint8_t(key[j] ^ i);
        VPdfRc4Crypt(k, keyBytes, data, length, data);
        if (i == last) break;
    }
    VSecureZero(k, sizeof k);
}

// MD5 of a message put together from parts, on the stack when it is short (every message of the
// key computations is, unless /ID is unusually long).
struct Md5Message {
    uint8_t stack[160];
    VByteBuffer heap;
    uint8_t* bytes = stack;
    uint32_t length = 0;
    uint32_t capacity = sizeof stack;
    bool failed = false;

    explicit Md5Message(uint32_t total) {
        if (total > capacity) {
            if (heap.Allocate(total)) {
                bytes = heap.MutableData();
                capacity = total;
            } else {
                failed = true;
            }
        }
    }
    ~Md5Message() {
        VSecureZero(bytes, capacity);
        heap.SecureRelease();
    }
    void Add(const void* p, uint32_t n) {
        if (failed || n == 0) return;
        if (n > capacity - length) {
            failed = true;
            return;
        }
        std::memcpy(bytes + length, p, n);
        length += n;
    }
    // A message that could not be built hashes to 16 zero bytes, like a failed digest buffer.
    void Digest(uint8_t* out) const {
        if (failed) {
            std::memset(out, 0, 16);
            return;
        }
        VMd5::Hash(bytes, length, out);
    }
};

bool AesDecryptKey(const uint8_t* intermediateKey, const uint8_t* encryptedKey, uint8_t* fileKey) {
    uint8_t iv[kAesBlock] = {};
    return VAesCbc::Decrypt256(encryptedKey, 32, fileKey, iv, intermediateKey);
}

// Revisions 2 to 4, Algorithm 6: the padded password is the user's when the /U it gives matches.
bool TryPaddedUserPassword(VPdfSecurityHandler* h, const uint8_t* padded) {
    const int32_t compared = h->R >= 3 ? 16 : 32;
    if (int64_t(h->U.Size()) < compared) return false;
    uint8_t key[16];
    uint8_t entry[kEntrySize];
    VPdfSecurityHandler::ComputeFileKey(padded, h, key);
    VPdfSecurityHandler::ComputeUserEntry(h, key, entry);
    const bool match = VConstTimeEqual(entry, h->U.Data(), compared) != 0;
    if (match) {
        std::memset(h->fileKey, 0, sizeof h->fileKey);
        std::memcpy(h->fileKey, key, 16);
        std::memcpy(h->userPadded, padded, VPdfSecurityHandler::kPadSize);
        h->keyReady = 1;
    }
    VSecureZero(key, sizeof key);
    VSecureZero(entry, sizeof entry);
    return match;
}

// Revisions 2 to 4, Algorithm 6 then Algorithm 7: the password as the user's, then as the owner's,
// whose padded form decrypts /O to the padded user password.
bool AuthenticateRc4(VPdfSecurityHandler* h, const char* password) {
    uint8_t padded[VPdfSecurityHandler::kPadSize];
    VPdfSecurityHandler::PadPassword(password, -1, padded);
    bool ok = TryPaddedUserPassword(h, padded);
    if (!ok && h->O.Size() >= uint32_t(kEntrySize)) {
        const int32_t n = Rc4KeyBytes(h);
        uint8_t digest[16];
        VMd5::Hash(padded, sizeof padded, digest);
        if (h->R > 2) Md5Rounds(digest, n);
        uint8_t user[kEntrySize];
        std::memcpy(user, h->O.Data(), kEntrySize);
        if (h->R > 2) {
            Rc4Passes(digest, n, user, kEntrySize, 19, 0);
        } else {
            VPdfRc4Crypt(digest, 5, user, kEntrySize, user);
        }
        ok = TryPaddedUserPassword(h, user);
        VSecureZero(digest, sizeof digest);
        VSecureZero(user, sizeof user);
    }
    VSecureZero(padded, sizeof padded);
    return ok;
}

// Revisions 5 and 6 (ISO 32000-2 Algorithm 2.A): one entry's validation hash, then the file key
// from the matching encrypted key entry, which /Perms must confirm. -1: the password is not this
// entry's; 0: it is, but the key fails the /Perms check; 1: accepted.
int TryAes256Entry(VPdfSecurityHandler* h, const uint8_t* password, int32_t length, const VByteBuffer& entry,
                   const VByteBuffer& encryptedKey, const uint8_t* userData, int32_t userDataLength) {
    uint8_t hash[VPdfSecurityHandler::kHashR6Size];
    VPdfSecurityHandler::HashR6(h->R, password, length, entry.Data() + 32, userData, userDataLength, hash);
    int result = -1;
    if (VConstTimeEqual(hash, entry.Data(), kEntrySize)) {
        VPdfSecurityHandler::HashR6(h->R, password, length, entry.Data() + 40, userData, userDataLength,
                                    hash);
        result = AesDecryptKey(hash, encryptedKey.Data(), h->fileKey) && VPdfSecurityHandler::CheckPerms(h)
                     ? 1
                     : 0;
        if (result == 1) {
            h->keyLength = 32;
            h->aes = 1;
            h->keyReady = 1;
        } else {
            h->ClearKey();
        }
    }
    VSecureZero(hash, sizeof hash);
    return result;
}

bool AuthenticateAes256Bytes(VPdfSecurityHandler* h, const char* password, size_t n) {
    if (n > size_t(VPdfSecurityHandler::kMaxPasswordBytesR6)) n = VPdfSecurityHandler::kMaxPasswordBytesR6;
    const uint8_t* pw = reinterpret_cast<const uint8_t*>(password ? password : "");
    const int32_t len = int32_t(n);
    if (h->U.Size() >= uint32_t(kUserDataSize) && h->UE.Size() >= 32) {
        // A user password that matches decides, whatever /Perms says: the owner entry is not tried.
        const int result = TryAes256Entry(h, pw, len, h->U, h->UE, nullptr, 0);
        if (result >= 0) return result == 1;
    }
    if (h->O.Size() >= uint32_t(kUserDataSize) && h->U.Size() >= uint32_t(kUserDataSize) &&
        h->OE.Size() >= 32)
        return TryAes256Entry(h, pw, len, h->O, h->OE, h->U.Data(), kUserDataSize) == 1;
    return false;
}

// Revisions 5 and 6 hash the password after SASLprep (ISO 32000-2 §7.6.4.3.3, RFC 4013), so that
// "é" typed as one character or as "e" and a combining accent, or with a no-break space for a
// space, opens the same file. A file whose maker hashed the password as typed still opens with it
// as typed, and so does a password SASLprep refuses (a control character, say).
bool AuthenticateAes256(VPdfSecurityHandler* h, const char* password) {
    const size_t n = password ? std::strlen(password) : 0;
    VString prepared;
    const bool ready = VSaslPrep(password, int64_t(n), &prepared);
    bool opened = ready && AuthenticateAes256Bytes(h, prepared.Data(), size_t(prepared.Length()));
    const bool same =
        ready && size_t(prepared.Length()) == n && (n == 0 || std::memcmp(prepared.Data(), password, n) == 0);
    if (!opened && !same) opened = AuthenticateAes256Bytes(h, password, n);
    prepared.SecureClear();
    return opened;
}

}  // namespace

VPdfSecurityHandler::VPdfSecurityHandler()
    : encrypted(0), keyReady(0), aes(0), V(0), R(0), keyLength(5), P(-4), fileKey{}, userPadded{},
      encryptObjectNumber(-1), encryptMetadata(1), clearStreams(0), clearStrings(0), clearEmbeddedFiles(0) {}

VPdfSecurityHandler::~VPdfSecurityHandler() {
    VSecureZero(fileKey, sizeof fileKey);
    VSecureZero(userPadded, sizeof userPadded);
    O.Wipe();
    U.Wipe();
    OE.Wipe();
    UE.Wipe();
    Perms.Wipe();
}

void VPdfSecurityHandler::ClearKey() {
    VSecureZero(fileKey, sizeof fileKey);
    VSecureZero(userPadded, sizeof userPadded);
    keyReady = 0;
}

void VPdfSecurityHandler::SetScheme(VPdfSecurityHandler* h, int32_t v, int32_t r, bool hasLength,
                                    int32_t lengthBits, bool aesv2) {
    if (!h) return;
    h->V = v;
    h->R = r;
    h->aes = 0;
    if (v == 5) {
        h->aes = 1;
        h->keyLength = 32;
        return;
    }
    int32_t bits = hasLength ? lengthBits : (v < 2 ? 40 : 128);
    if (bits < 40) bits = 40;
    if (bits > 128) bits = 128;
    h->keyLength = r < 3 ? 5 : bits / 8;
    if (v == 4 && aesv2) {
        h->aes = 1;
        h->keyLength = 16;
    }
}

namespace {

// A number entry of a dictionary (fetched when a reference), or fallback when absent or not a number.
int32_t NumberEntry(VPdfParser* parser, const VPdfObject& dictionary, const char* key, int32_t fallback,
                    bool* present = nullptr) {
    const VPdfObject* v = parser->Resolve(dictionary.DictFind(key));
    if (present) *present = v != nullptr && v->IsNumber();
    return v != nullptr && v->IsNumber() ? VPdfNumberToInt32(v->number) : fallback;
}

// /P is a 32-bit field (ISO 32000-1 Table 22) that some writers store unsigned, as 4294967292 for
// -4. Its four bytes enter the file key, so such a value is taken as its low 32 bits rather than
// saturated; anything else outside the signed range saturates as usual (pinned by the test
// PdfSecurityHandler.UnsignedPermissionsAreTakenAsTheirLow32Bits).
int32_t PermissionsEntry(VPdfParser* parser, const VPdfObject& dictionary) {
    const VPdfObject* v = parser->Resolve(dictionary.DictFind("P"));
    if (v == nullptr || !v->IsNumber()) return -4;
    if (v->number >= 2147483648.0 && v->number < 4294967296.0) return int32_t(uint32_t(v->number));
    return VPdfNumberToInt32(v->number);
}

// A string entry's bytes as stored.
VByteBuffer StringEntry(VPdfParser* parser, const VPdfObject& dictionary, const char* key) {
    const VPdfObject* v = parser->Resolve(dictionary.DictFind(key));
    return v != nullptr && v->IsString() ? v->bytes : VByteBuffer();
}

// V 4 and 5 (ISO 32000-1 §7.6.5): the name of the crypt filter an entry (/StmF, /StrF, /EFF)
// selects, "StdCF" when absent (or fallback for /EFF), and the /CFM of that filter in /CF.
VString CryptFilterName(VPdfParser* parser, const VPdfObject& dictionary, const char* key,
                        const char* fallback) {
    if (const VPdfObject* entry = parser->Resolve(dictionary.DictFind(key))) {
        VString text = entry->AsText();
        if (!text.IsEmpty()) return text;
    }
    return VString(fallback);
}

bool CryptFilterMethodIs(VPdfParser* parser, const VPdfObject& dictionary, const VString& filterName,
                         const char* method) {
    const VPdfObject* cf = parser->Resolve(dictionary.DictFind("CF"));
    if (cf == nullptr || !cf->IsDictionary()) return false;
    const VPdfObject* filter = parser->Resolve(cf->DictFind(filterName.Data()));
    if (filter == nullptr || !filter->IsDictionary()) return false;
    const VPdfObject* cfm = parser->Resolve(filter->DictFind("CFM"));
    return cfm != nullptr && cfm->IsName(method);
}

// The reserved name Identity, or a filter of method None, leaves data as it is.
bool CryptFilterIsIdentity(VPdfParser* parser, const VPdfObject& dictionary, const VString& filterName) {
    return filterName.Compare("Identity") == 0 || CryptFilterMethodIs(parser, dictionary, filterName, "None");
}

}  // namespace

bool VPdfSecurityHandler::ReadEncryptDictionary(VPdfSecurityHandler* h, VPdfParser* parser) {
    if (!h || !parser || !parser->trailer.IsDictionary()) return false;
    const VPdfObject* stored = parser->trailer.DictFind("Encrypt");
    if (stored == nullptr) return false;
    const int32_t number = stored->IsReference() ? stored->refNumber : -1;
    const VPdfObject* dictionary = parser->Resolve(stored);
    if (dictionary == nullptr || !dictionary->IsDictionary()) return false;

    h->ClearKey();
    h->encrypted = 1;
    h->encryptObjectNumber = number;
    const int32_t v = NumberEntry(parser, *dictionary, "V", 1);
    const int32_t r = NumberEntry(parser, *dictionary, "R", 2);
    h->P = PermissionsEntry(parser, *dictionary);
    h->O = StringEntry(parser, *dictionary, "O");
    h->U = StringEntry(parser, *dictionary, "U");
    h->OE = StringEntry(parser, *dictionary, "OE");
    h->UE = StringEntry(parser, *dictionary, "UE");
    h->Perms = StringEntry(parser, *dictionary, "Perms");
    const VPdfObject* metadata = parser->Resolve(dictionary->DictFind("EncryptMetadata"));
    h->encryptMetadata = metadata != nullptr && metadata->kind == kVPdfBoolean && !metadata->boolean ? 0 : 1;
    bool hasLength = false;
    const int32_t bits = NumberEntry(parser, *dictionary, "Length", 0, &hasLength);
    // The method comes from the stream filter; when streams are left as stored, from the string
    // filter. Mixed methods (AES streams with RC4 strings) are not supported.
    const VString streamFilter = CryptFilterName(parser, *dictionary, "StmF", "StdCF");
    const VString stringFilter = CryptFilterName(parser, *dictionary, "StrF", "StdCF");
    h->clearStreams = h->clearStrings = h->clearEmbeddedFiles = 0;
    if (v == 4 || v == 5) {
        h->clearStreams = CryptFilterIsIdentity(parser, *dictionary, streamFilter);
        h->clearStrings = CryptFilterIsIdentity(parser, *dictionary, stringFilter);
        h->clearEmbeddedFiles = CryptFilterIsIdentity(
            parser, *dictionary, CryptFilterName(parser, *dictionary, "EFF", streamFilter.Data()));
    }
    const VString& methodFilter = h->clearStreams ? stringFilter : streamFilter;
    SetScheme(h, v, r, hasLength, bits,
              v == 4 && CryptFilterMethodIs(parser, *dictionary, methodFilter, "AESV2"));

    h->ID.Reset();
    const VPdfObject* ids = parser->Resolve(parser->trailer.DictFind("ID"));
    if (ids != nullptr && ids->IsArray() && ids->Count() > 0) {
        const VPdfObject* first = parser->Resolve(ids->Item(0));
        if (first != nullptr && first->IsString()) h->ID = first->bytes;
    }
    return true;
}

bool VPdfSecurityHandler::AuthenticateOrEmpty(VPdfSecurityHandler* h, const char* password) {
    if (Authenticate(h, password)) return true;
    return password != nullptr && *password != 0 && Authenticate(h, "");
}

bool VPdfSecurityHandler::LeavesStreamInClear(const char* type) const {
    const bool metadata = type != nullptr && std::strcmp(type, "Metadata") == 0;
    if (metadata && encryptMetadata == 0 && R >= 4) return true;
    if (type != nullptr && std::strcmp(type, "EmbeddedFile") == 0) return clearEmbeddedFiles != 0;
    return clearStreams != 0;
}

bool VPdfSecurityHandler::LeavesStreamInClear(VPdfParser* parser, const VPdfObject& stream) const {
    const VPdfObject* filter = parser->Resolve(stream.DictFind("Filter"));
    const VPdfObject* params = parser->Resolve(stream.DictFind("DecodeParms"));
    if (filter != nullptr && filter->IsArray()) {
        filter = parser->Resolve(filter->Item(0));
        params = params != nullptr && params->IsArray() ? parser->Resolve(params->Item(0)) : nullptr;
    }
    if (filter != nullptr && filter->IsName("Crypt")) {
        const VPdfObject* name =
            params != nullptr && params->IsDictionary() ? parser->Resolve(params->DictFind("Name")) : nullptr;
        return name == nullptr || name->AsText().IsEmpty() || name->AsText().Compare("Identity") == 0;
    }
    const VPdfObject* type = parser->Resolve(stream.DictFind("Type"));
    return LeavesStreamInClear(type != nullptr && type->IsName() ? type->name.Data() : nullptr);
}

const char* VPdfSecurityHandler::MethodName() const {
    if (V == 5) return "AES-256";
    if (aes) return "AES-128";
    return keyLength > 5 ? "RC4-128" : "RC4-40";
}

bool VPdfSecurityHandler::Authenticate(VPdfSecurityHandler* h, const char* password) {
    if (!h) return false;
    h->ClearKey();
    if (h->V == 5) {
        // Nothing sound is defined for V 5 with another revision: every password is refused.
        if (h->R != 5 && h->R != 6) return false;
        return AuthenticateAes256(h, password);
    }
    return AuthenticateRc4(h, password);
}

void VPdfSecurityHandler::PadPassword(const char* password, int32_t length, uint8_t* out) {
    if (!out) return;
    size_t n = 0;
    if (password) n = length < 0 ? std::strlen(password) : size_t(length);
    if (n > size_t(kPadSize)) n = kPadSize;
    if (n) std::memcpy(out, password, n);
    std::memcpy(out + n, kPad, size_t(kPadSize) - n);
}

void VPdfSecurityHandler::ComputeFileKey(const uint8_t* paddedPassword, const VPdfSecurityHandler* h,
                                         uint8_t* out) {
    if (!out) return;
    if (!paddedPassword || !h) {
        std::memset(out, 0, 16);
        return;
    }
    // Algorithm 2 hashes the whole first /ID element. A few readers leave out long identifiers; a
    // file written with one would then refuse its own password, so no length is cut here (pinned by
    // the test PdfSecurityHandler.LongIdentifierIsHashedWhole).
    const uint32_t idLength = h->ID.Size();
    Md5Message m(uint32_t(kPadSize + kEntrySize + 4 + 4) + idLength);
    m.Add(paddedPassword, kPadSize);
    uint8_t o[kEntrySize] = {};
    std::memcpy(o, h->O.Data(), h->O.Size() < uint32_t(kEntrySize) ? h->O.Size() : size_t(kEntrySize));
    m.Add(o, kEntrySize);
    uint8_t p[4];
    VStoreLe32(p, uint32_t(h->P));
    m.Add(p, 4);
    m.Add(h->ID.Data(), idLength);
    // Algorithm 2 step f: revision 4 and later with metadata in the clear.
    static const uint8_t kNoMetadata[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (h->R >= 4 && !h->encryptMetadata) m.Add(kNoMetadata, 4);
    uint8_t digest[16];
    m.Digest(digest);
    if (h->R > 2) Md5Rounds(digest, Rc4KeyBytes(h));
    std::memcpy(out, digest, 16);
    VSecureZero(digest, sizeof digest);
}

void VPdfSecurityHandler::ComputeUserEntry(const VPdfSecurityHandler* h, const uint8_t* key, uint8_t* out) {
    if (!out) return;
    if (!h || !key) {
        std::memset(out, 0, kEntrySize);
        return;
    }
    if (h->R <= 2) {
        // Algorithm 4.
        VPdfRc4Crypt(key, 5, kPad, kEntrySize, out);
        return;
    }
    // Algorithm 5, over the whole first /ID element (see ComputeFileKey).
    Md5Message m(uint32_t(kPadSize) + h->ID.Size());
    m.Add(kPad, kPadSize);
    m.Add(h->ID.Data(), h->ID.Size());
    uint8_t digest[16];
    m.Digest(digest);
    const int32_t n = Rc4KeyBytes(h);
    Rc4Passes(key, n, digest, 16, 0, 19);
    std::memcpy(out, digest, 16);
    std::memcpy(out + 16, kPad, 16);
    VSecureZero(digest, sizeof digest);
}

void VPdfSecurityHandler::ComputeOwnerEntry(const char* ownerPassword, const char* userPassword, int32_t r,
                                            int32_t keyLength, uint8_t* out) {
    if (!out) return;
    const int32_t n = keyLength < 1 ? 1 : (keyLength > 16 ? 16 : keyLength);
    uint8_t padded[kPadSize];
    PadPassword(ownerPassword && *ownerPassword ? ownerPassword : userPassword, -1, padded);
    uint8_t digest[16];
    VMd5::Hash(padded, sizeof padded, digest);
    if (r > 2) Md5Rounds(digest, n);
    PadPassword(userPassword, -1, padded);
    if (r > 2) {
        std::memcpy(out, padded, kEntrySize);
        Rc4Passes(digest, n, out, kEntrySize, 0, 19);
    } else {
        VPdfRc4Crypt(digest, 5, padded, kEntrySize, out);
    }
    VSecureZero(padded, sizeof padded);
    VSecureZero(digest, sizeof digest);
}

void VPdfSecurityHandler::HashR6(int32_t r, const uint8_t* password, int32_t passwordLength,
                                 const uint8_t* salt, const uint8_t* userData, int32_t userDataLength,
                                 uint8_t* out) {
    if (!out) return;
    if (!password || passwordLength < 0) passwordLength = 0;
    if (passwordLength > kMaxPasswordBytesR6) passwordLength = kMaxPasswordBytesR6;
    if (!userData || userDataLength < 0) userDataLength = 0;
    if (userDataLength > kUserDataSize) userDataLength = kUserDataSize;
    static const uint8_t kNoSalt[kSaltSize] = {};
    if (!salt) salt = kNoSalt;

    VSha256 ctx;
    VSha256::Init(&ctx);
    VSha256::Update(&ctx, password, passwordLength);
    VSha256::Update(&ctx, salt, kSaltSize);
    VSha256::Update(&ctx, userData, userDataLength);
    VSha256::Final(&ctx);
    uint8_t k[64];
    std::memcpy(k, ctx.state, 32);
    VSecureZero(&ctx, sizeof ctx);
    if (r == 6) {
        // ISO 32000-2 §7.6.4.3.4, Algorithm 2.B.
        constexpr int32_t kMaxSequence = kMaxPasswordBytesR6 + 64 + kUserDataSize;
        uint8_t e[kMaxSequence * 64];
        int32_t kLength = 32;
        int32_t e63 = 0;
        for (int32_t i = 0; i < 64 || e63 > i - 32; ++i) {
            const int32_t sequence = passwordLength + kLength + userDataLength;
            uint8_t* w = e;
            for (int rep = 0; rep < 64; ++rep) {
                if (passwordLength) std::memcpy(w, password, size_t(passwordLength));
                std::memcpy(w + passwordLength, k, size_t(kLength));
                if (userDataLength)
                    std::memcpy(w + passwordLength + kLength, userData, size_t(userDataLength));
                w += sequence;
            }
            const int32_t total = sequence * 64;
            uint8_t iv[16];
            std::memcpy(iv, k + 16, 16);
            // The length is a multiple of 64 and the key 16 bytes, so the call cannot refuse.
            if (!VAesCbc::Encrypt128(e, total, e, iv, k)) std::memset(e, 0, size_t(total));
            VSecureZero(iv, sizeof iv);
            // The first 16 bytes as a big-endian number modulo 3 equal their byte sum modulo 3.
            uint32_t sum = 0;
            for (int b = 0; b < 16; ++b) sum += e[b];
            switch (sum % 3) {
            case 0:
                VSha256::Hash(e, uint64_t(total), k);
                kLength = 32;
                break;
            case 1:
                VSha384::Hash(e, uint64_t(total), k);
                kLength = 48;
                break;
            default:
                VSha512::Hash(e, uint64_t(total), k);
                kLength = 64;
                break;
            }
            e63 = e[total - 1];
        }
        VSecureZero(e, sizeof e);
    }
    std::memcpy(out, k, kHashR6Size);
    VSecureZero(k, sizeof k);
}

bool VPdfSecurityHandler::CheckPerms(const VPdfSecurityHandler* h) {
    if (!h) return false;
    if (h->Perms.Size() < 16) return true;
    uint8_t block[16];
    if (!VAesEcb::Decrypt256(h->fileKey, h->Perms.Data(), 16, block)) return false;
    const bool ok = block[9] == 'a' && block[10] == 'd' && block[11] == 'b';
    VSecureZero(block, sizeof block);
    return ok;
}

VByteBuffer VPdfSecurityHandler::CryptObjectData(const VPdfSecurityHandler* h, int32_t objectNumber,
                                                 int32_t generation, const uint8_t* data, int32_t length,
                                                 bool decrypt) {
    VByteBuffer result;
    if (!data || length <= 0) return result;
    if (!h || !h->encrypted || !h->keyReady || objectNumber < 1 || objectNumber == h->encryptObjectNumber) {
        result.InitFromBytes(data, uint32_t(length));
        return result;
    }
    // ISO 32000-1 §7.6.2, Algorithm 1; AES-256 uses the file key itself (ISO 32000-2 §7.6.3.3).
    uint8_t key[32];
    int32_t keyBytes;
    const bool aes256 = h->V == 5 && h->keyLength == 32;
    if (aes256) {
        std::memcpy(key, h->fileKey, 32);
        keyBytes = 32;
    } else {
        const int32_t n = Rc4KeyBytes(h);
        uint8_t message[16 + 5 + 4];
        std::memcpy(message, h->fileKey, size_t(n));
        const uint32_t num = uint32_t(objectNumber);
        const uint32_t gen = uint32_t(generation);
        message[n] = uint8_t(num);
        message[n + 1] = uint8_t(num >> 8);
        message[n + 2] = uint8_t(num >> 16);
        message[n + 3] = uint8_t(gen);
        message[n + 4] = uint8_t(gen >> 8);
        int32_t m = n + 5;
        if (h->aes) {
            std::memcpy(message + m, "sAlT", 4);
            m += 4;
        }
        VMd5::Hash(message, uint64_t(m), key);
        VSecureZero(message, sizeof message);
        keyBytes = n + 5 > 16 ? 16 : n + 5;
    }

    if (!h->aes || (!aes256 && keyBytes != 16)) {
        if (result.Allocate(uint32_t(length)))
            VPdfRc4Crypt(key, keyBytes, data, length, result.MutableData());
        VSecureZero(key, sizeof key);
        return result;
    }

    uint8_t iv[kAesBlock];
    if (decrypt) {
        // ISO 32000-1 §7.6.2: the initial vector, then whole blocks with the PKCS#5 block fill.
        if (length < 2 * kAesBlock || (length - kAesBlock) % kAesBlock != 0) {
            VSecureZero(key, sizeof key);
            return result;
        }
        const int32_t body = length - kAesBlock;
        std::memcpy(iv, data, kAesBlock);
        bool ok = result.Allocate(uint32_t(body));
        if (ok) {
            ok = aes256 ? VAesCbc::Decrypt256(data + kAesBlock, body, result.MutableData(), iv, key)
                        : VAesCbc::Decrypt128(data + kAesBlock, body, result.MutableData(), iv, key);
        }
        if (ok) {
            const uint8_t* plain = result.Data();
            const int32_t fill = plain[body - 1];
            ok = fill >= 1 && fill <= kAesBlock && fill <= body;
            for (int32_t i = 0; ok && i < fill; ++i) ok = plain[body - 1 - i] == fill;
            if (ok) result.Truncate(uint32_t(body - fill));
        }
        if (!ok) result.SecureRelease();
    } else {
        const int32_t fill = kAesBlock - length % kAesBlock;
        bool ok = length <= int32_t(VByteBuffer::kMaxSize) - kAesBlock - fill &&
                  VRandomBytesChecked(iv, kAesBlock) && result.Allocate(uint32_t(kAesBlock + length + fill));
        if (ok) {
            uint8_t* out = result.MutableData();
            std::memcpy(out, iv, kAesBlock);
            std::memcpy(out + kAesBlock, data, size_t(length));
            std::memset(out + kAesBlock + length, fill, size_t(fill));
            ok = aes256 ? VAesCbc::Encrypt256(out + kAesBlock, length + fill, out + kAesBlock, iv, key)
                        : VAesCbc::Encrypt128(out + kAesBlock, length + fill, out + kAesBlock, iv, key);
        }
        if (!ok) result.SecureRelease();
    }
    VSecureZero(iv, sizeof iv);
    VSecureZero(key, sizeof key);
    return result;
}

// ---- Save settings -----------------------------------------------------------------------------

VPdfEncryptionSettings::VPdfEncryptionSettings() : P(-4), keyBits(128), revision(6) {}

VPdfEncryptionSettings::~VPdfEncryptionSettings() {
    VSecureZero(loadedKey, sizeof loadedKey);
    VSecureZero(loadedUserPadded, sizeof loadedUserPadded);
    userPassword.SecureClear();
    ownerPassword.SecureClear();
}

int32_t VPdfEncryptionSettings::Set(const char* user, const char* owner, int32_t permissions, int32_t bits,
                                    int32_t aesRevision) {
    keepLoaded = false;
    userPassword.SecureClear();
    ownerPassword.SecureClear();
    userPassword = user ? user : "";
    ownerPassword = owner && *owner ? owner : userPassword.Data();
    P = permissions;
    keyBits = bits == 256 ? 256 : (bits == 40 ? 40 : 128);
    revision = aesRevision == 5 ? 5 : 6;
    return revision;
}

void VPdfEncryptionSettings::RememberLoaded(const VPdfSecurityHandler& h) {
    keepLoaded = false;
    loadedKnown = h.encrypted && h.keyReady;
    if (!loadedKnown) return;
    loadedV = h.V;
    loadedR = h.R;
    loadedKeyLength = h.keyLength;
    loadedP = h.P;
    loadedAes = h.aes;
    loadedEncryptMetadata = h.encryptMetadata;
    loadedO = h.O;
    loadedU = h.U;
    loadedOE = h.OE;
    loadedUE = h.UE;
    loadedPerms = h.Perms;
    std::memcpy(loadedKey, h.fileKey, sizeof loadedKey);
    std::memcpy(loadedUserPadded, h.userPadded, sizeof loadedUserPadded);
}

bool VPdfEncryptionSettings::KeepLoaded() {
    // What the writer can write again: the standard handler's revisions 2 to 6 with one crypt
    // filter for strings and streams (files leaving some in the clear are not reproduced).
    const bool aes256 = loadedV == 5 && (loadedR == 5 || loadedR == 6) && loadedO.Size() >= 48 &&
                        loadedU.Size() >= 48 && loadedOE.Size() >= 32 && loadedUE.Size() >= 32 &&
                        loadedPerms.Size() >= 16;
    const bool classic = loadedV >= 1 && loadedV <= 4 && loadedR >= 2 && loadedR <= 4 && loadedO.Size() >= 32;
    if (!loadedKnown || !(aes256 || classic)) return false;
    userPassword.SecureClear();
    ownerPassword.SecureClear();
    keepLoaded = true;
    return true;
}

void VPdfEncryptionSettings::Swap(VPdfEncryptionSettings& other) {
    if (&other == this) return;
    userPassword.Swap(other.userPassword);
    ownerPassword.Swap(other.ownerPassword);
    std::swap(P, other.P);
    std::swap(keyBits, other.keyBits);
    std::swap(revision, other.revision);
    std::swap(keepLoaded, other.keepLoaded);
    std::swap(loadedKnown, other.loadedKnown);
    std::swap(loadedV, other.loadedV);
    std::swap(loadedR, other.loadedR);
    std::swap(loadedKeyLength, other.loadedKeyLength);
    std::swap(loadedP, other.loadedP);
    std::swap(loadedAes, other.loadedAes);
    std::swap(loadedEncryptMetadata, other.loadedEncryptMetadata);
    loadedO.Swap(other.loadedO);
    loadedU.Swap(other.loadedU);
    loadedOE.Swap(other.loadedOE);
    loadedUE.Swap(other.loadedUE);
    loadedPerms.Swap(other.loadedPerms);
    std::swap(loadedKey, other.loadedKey);
    std::swap(loadedUserPadded, other.loadedUserPadded);
}

void VPdfEncryptionSettings::Clear() {
    keepLoaded = false;
    userPassword.SecureClear();
    ownerPassword.SecureClear();
    userPassword.Reset();
    ownerPassword.Reset();
    P = -4;
    keyBits = 128;
    revision = 6;
}

namespace {

void PasswordBytes(const VString& text, const uint8_t** bytes, int32_t* length) {
    *bytes = reinterpret_cast<const uint8_t*>(text.Data());
    *length = text.Length() > VPdfSecurityHandler::kMaxPasswordBytesR6
                  ? VPdfSecurityHandler::kMaxPasswordBytesR6
                  : text.Length();
}

bool MakeAes256EntriesFrom(int32_t r, const VString& password, const uint8_t* salts, const uint8_t* userData,
                           const uint8_t* fileKey, VByteBuffer* entry, VByteBuffer* encryptedKey);

// An entry of revisions 5 and 6: the hash, the validation salt and the key salt (48 bytes), and
// the file key encrypted under the key-salt hash (32 bytes).
bool MakeAes256Entries(int32_t r, const VString& password, const uint8_t* salts, const uint8_t* userData,
                       const uint8_t* fileKey, VByteBuffer* entry, VByteBuffer* encryptedKey) {
    // The password after SASLprep, as readers prepare it before they hash it (AuthenticateAes256);
    // one SASLprep refuses is hashed as given.
    VString prepared;
    const bool ready = VSaslPrep(password.Data(), password.Length(), &prepared);
    const bool ok =
        MakeAes256EntriesFrom(r, ready ? prepared : password, salts, userData, fileKey, entry, encryptedKey);
    prepared.SecureClear();
    return ok;
}

bool MakeAes256EntriesFrom(int32_t r, const VString& password, const uint8_t* salts, const uint8_t* userData,
                           const uint8_t* fileKey, VByteBuffer* entry, VByteBuffer* encryptedKey) {
    const uint8_t* pw;
    int32_t length;
    PasswordBytes(password, &pw, &length);
    const int32_t userDataLength = userData ? kUserDataSize : 0;
    if (!entry->Allocate(kUserDataSize) || !encryptedKey->Allocate(32)) return false;
    uint8_t* e = entry->MutableData();
    VPdfSecurityHandler::HashR6(r, pw, length, salts, userData, userDataLength, e);
    std::memcpy(e + 32, salts, 16);
    uint8_t hash[VPdfSecurityHandler::kHashR6Size];
    VPdfSecurityHandler::HashR6(r, pw, length, salts + 8, userData, userDataLength, hash);
    uint8_t iv[kAesBlock] = {};
    const bool ok = VAesCbc::Encrypt256(fileKey, 32, encryptedKey->MutableData(), iv, hash);
    VSecureZero(hash, sizeof hash);
    return ok;
}

}  // namespace

bool VPdfEncryptionSettings::PrepareHandler(VPdfSecurityHandler* h, const uint8_t* id, int32_t idLength,
                                            int32_t encryptObjectNumber) const {
    if (!IsActive()) return h != nullptr;
    if (keepLoaded) {
        if (!h) return false;
        h->ClearKey();
        h->encrypted = 1;
        h->P = loadedP;
        h->encryptObjectNumber = encryptObjectNumber;
        h->encryptMetadata = loadedEncryptMetadata;
        h->clearStreams = h->clearStrings = h->clearEmbeddedFiles = 0;
        h->ID.Reset();
        if (id && idLength > 0) h->ID.InitFromBytes(id, uint32_t(idLength));
        VPdfSecurityHandler::SetScheme(h, loadedV, loadedR, true, loadedKeyLength * 8, loadedAes != 0);
        h->O = loadedO;
        if (loadedV == 5) {
            // ISO 32000-2 §7.6.4.3: the file key is random and wrapped by /UE and /OE; none of
            // the entries depends on the identifier, so all are kept with the key they wrap.
            h->U = loadedU;
            h->OE = loadedOE;
            h->UE = loadedUE;
            h->Perms = loadedPerms;
            std::memcpy(h->fileKey, loadedKey, sizeof h->fileKey);
        } else {
            // ISO 32000-1 §7.6.3.3, Algorithms 2, 4 and 5: /O depends on the passwords alone, the
            // file key and /U also on the new identifier.
            if (!h->U.Allocate(kEntrySize)) {
                h->encrypted = 0;
                return false;
            }
            uint8_t key[16];
            VPdfSecurityHandler::ComputeFileKey(loadedUserPadded, h, key);
            std::memcpy(h->fileKey, key, 16);
            VPdfSecurityHandler::ComputeUserEntry(h, key, h->U.MutableData());
            VSecureZero(key, sizeof key);
        }
        h->keyReady = 1;
        return true;
    }
    return VPdfSecurityHandler::PrepareSave(h, userPassword, ownerPassword, P, keyBits, revision, id,
                                            idLength, encryptObjectNumber);
}

// The full writer's encryption setup: AES-256 (ISO 32000-2 Algorithms 8 to 10) for 256 bits, else
// RC4 with revision 2 (40 bits) or 3 (Algorithms 3 to 5 of ISO 32000-1).
bool VPdfSecurityHandler::PrepareSave(VPdfSecurityHandler* h, const VString& userPassword,
                                      const VString& ownerPassword, int32_t P, int32_t keyBits,
                                      int32_t revision, const uint8_t* id, int32_t idLength,
                                      int32_t encryptObjectNumber) {
    if (!h) return false;
    h->ClearKey();
    h->encrypted = 1;
    h->P = P;
    h->encryptObjectNumber = encryptObjectNumber;
    h->encryptMetadata = 1;
    h->clearStreams = h->clearStrings = h->clearEmbeddedFiles = 0;
    h->ID.Reset();
    if (id && idLength > 0) h->ID.InitFromBytes(id, uint32_t(idLength));
    const VString& owner = ownerPassword.IsEmpty() ? userPassword : ownerPassword;

    if (keyBits == 256) {
        VPdfSecurityHandler::SetScheme(h, 5, revision == 5 ? 5 : 6, true, 256, false);
        uint8_t salts[32];
        bool ok = VRandomBytesChecked(h->fileKey, 32) && VRandomBytesChecked(salts, 32);
        ok = ok && MakeAes256Entries(h->R, userPassword, salts, nullptr, h->fileKey, &h->U, &h->UE);
        ok = ok && MakeAes256Entries(h->R, owner, salts + 16, h->U.Data(), h->fileKey, &h->O, &h->OE);
        // ISO 32000-2 Algorithm 10: P, four 0xFF bytes, "T" (metadata encrypted), "adb", and four
        // free bytes.
        uint8_t perms[16];
        VStoreLe32(perms, uint32_t(P));
        std::memset(perms + 4, 0xFF, 4);
        std::memcpy(perms + 8, "TadbDRM2", 8);
        ok =
            ok && h->Perms.Allocate(16) && VAesEcb::Encrypt256(h->fileKey, perms, 16, h->Perms.MutableData());
        VSecureZero(salts, sizeof salts);
        VSecureZero(perms, sizeof perms);
        if (!ok) {
            h->ClearKey();
            h->encrypted = 0;
            return false;
        }
        h->keyReady = 1;
        return true;
    }

    const bool short40 = keyBits <= 40;
    VPdfSecurityHandler::SetScheme(h, 2, short40 ? 2 : 3, true, short40 ? 40 : 128, false);
    if (!h->O.Allocate(kEntrySize) || !h->U.Allocate(kEntrySize)) {
        h->encrypted = 0;
        return false;
    }
    VPdfSecurityHandler::ComputeOwnerEntry(owner.Data(), userPassword.Data(), h->R, h->keyLength,
                                           h->O.MutableData());
    uint8_t padded[VPdfSecurityHandler::kPadSize];
    VPdfSecurityHandler::PadPassword(userPassword.Data(), userPassword.Length(), padded);
    uint8_t key[16];
    VPdfSecurityHandler::ComputeFileKey(padded, h, key);
    std::memcpy(h->fileKey, key, 16);
    VPdfSecurityHandler::ComputeUserEntry(h, key, h->U.MutableData());
    VSecureZero(padded, sizeof padded);
    VSecureZero(key, sizeof key);
    h->keyReady = 1;
    return true;
}
