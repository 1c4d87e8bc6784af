// The standard security handler of PDF: password checks against the /O, /U, /OE, /UE and /Perms
// entries of an /Encrypt dictionary, the file key, and the encryption of one object's strings and
// streams. Revisions 2 to 4 follow ISO 32000-1 §7.6.3 (RC4 with 40- to 128-bit keys, AES-128
// through the AESV2 crypt filter); revisions 5 and 6 follow ISO 32000-2 §7.6.4 (AES-256).
//
// Tolerance: the handler never refuses an /Encrypt dictionary; entries that are too short for a
// check make that check fail, a wrong password is a false result, and data that fails the AES
// block-fill tests decrypts to nothing. The dictionary's /Filter is not examined. Crypt filters
// (V 4 and 5) are honoured as far as choosing AES or RC4 and leaving Identity data as stored;
// mixed methods for strings and streams are not supported.
//
// Secrets: the file key is zeroed and O, U, OE, UE and Perms are wiped when the handler goes away;
// every intermediate hash, padded password and object key is zeroed before a function returns.
// Nothing here logs.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

class VPdfObject;
class VPdfParser;

class VPdfSecurityHandler {
public:
    VELMOR_HEAP_OPERATORS

    static constexpr int32_t kPadSize = 32;              // the padded password of revisions 2 to 4
    static constexpr int32_t kMaxPasswordBytesR6 = 127;  // revisions 5 and 6 use at most this many
    static constexpr int32_t kFileKeySize = 32;
    static constexpr int32_t kHashR6Size = 32;

    uint8_t encrypted;              // the file has an /Encrypt dictionary
    uint8_t keyReady;               // a password was accepted and fileKey is valid
    uint8_t aes;                    // strings and streams use AES rather than RC4
    int32_t V;                      // /V of the dictionary, 0 until set
    int32_t R;                      // /R, the revision, 0 until set
    int32_t keyLength;              // file key length in bytes
    int32_t P;                      // permission flags
    VByteBuffer O;                  // /O, raw bytes
    VByteBuffer U;                  // /U
    VByteBuffer OE;                 // /OE (revisions 5 and 6)
    VByteBuffer UE;                 // /UE (revisions 5 and 6)
    VByteBuffer Perms;              // /Perms (revisions 5 and 6)
    VByteBuffer ID;                 // first element of the trailer's /ID
    uint8_t fileKey[kFileKeySize];  // the file key; keyLength bytes are used
    // Revisions 2 to 4: the padded user password that opened the file (given, or recovered from
    // /O with the owner password); set with fileKey, zeroed with it.
    uint8_t userPadded[kPadSize];
    int32_t encryptObjectNumber;  // object number of the /Encrypt dictionary; -1 when direct
    uint8_t encryptMetadata;      // /EncryptMetadata: 0 leaves metadata streams in the clear (R 4 to 6)
    uint8_t clearStreams;         // V 4 and 5: /StmF is the Identity crypt filter
    uint8_t clearStrings;         // V 4 and 5: /StrF is the Identity crypt filter
    uint8_t clearEmbeddedFiles;   // V 4 and 5: /EFF (else /StmF) is the Identity crypt filter

    VPdfSecurityHandler();
    ~VPdfSecurityHandler();
    VPdfSecurityHandler(const VPdfSecurityHandler&) = delete;
    VPdfSecurityHandler& operator=(const VPdfSecurityHandler&) = delete;

    // Sets V, R and the key length from the dictionary's values as a loader reads them: lengthBits
    // is /Length (ignored when hasLength is false); aesv2 says that the V 4 stream crypt filter's
    // /CFM is /AESV2. Also sets the AES flag. V 5 gives AES-256 with a 32-byte key.
    static void SetScheme(VPdfSecurityHandler* handler, int32_t V, int32_t R, bool hasLength,
                          int32_t lengthBits, bool aesv2);
    // Fills the handler from the parser's trailer: /Encrypt (fetched when a reference) and the first
    // /ID element. False, with the handler untouched, when /Encrypt is absent or not a dictionary.
    // Entries are taken as stored: the dictionary is never decrypted and its /Filter not examined.
    [[nodiscard]] static bool ReadEncryptDictionary(VPdfSecurityHandler* handler, VPdfParser* parser);
    // The loader's password rule: the given password, then the empty one when a non-empty password
    // fails. True when either opens the file.
    [[nodiscard]] static bool AuthenticateOrEmpty(VPdfSecurityHandler* handler, const char* password);
    // "AES-256", "AES-128", "RC4-128" or "RC4-40".
    const char* MethodName() const;

    // True when the password (a NUL-terminated byte text; null counts as empty) opens the file as
    // user or owner; then fileKey and keyReady are set. False otherwise, with the key left zero.
    [[nodiscard]] static bool Authenticate(VPdfSecurityHandler* handler, const char* password);

    // The 32-byte padded form of a password for revisions 2 to 4 (its first 32 bytes, completed
    // from the pad string). length < 0 takes the NUL-terminated length; null is the pad alone.
    static void PadPassword(const char* password, int32_t length, uint8_t* out);
    // Revisions 2 to 4 (Algorithm 2): the file key from a padded password into out (16 bytes, of
    // which keyLength are used).
    static void ComputeFileKey(const uint8_t* paddedPassword, const VPdfSecurityHandler* handler,
                               uint8_t* out);
    // Revisions 2 to 4 (Algorithms 4 and 5): the 32-byte /U value for a file key.
    static void ComputeUserEntry(const VPdfSecurityHandler* handler, const uint8_t* fileKey, uint8_t* out);
    // Revisions 2 to 4 (Algorithm 3): the 32-byte /O value. An empty or null owner password takes
    // the user password's place.
    static void ComputeOwnerEntry(const char* ownerPassword, const char* userPassword, int32_t R,
                                  int32_t keyLength, uint8_t* out);
    // Revisions 5 and 6 (ISO 32000-2 Algorithm 2.B; R 5 is the plain SHA-256): the 32-byte hash of
    // the password (cut to 127 bytes, used unchanged), the 8-byte salt and the user data (cut to
    // 48 bytes; null or 0 for none).
    static void HashR6(int32_t R, const uint8_t* password, int32_t passwordLength, const uint8_t* salt,
                       const uint8_t* userData, int32_t userDataLength, uint8_t* out);
    // True when /Perms decrypts under the file key to a block with "adb" at bytes 9 to 11, or is
    // shorter than 16 bytes.
    [[nodiscard]] static bool CheckPerms(const VPdfSecurityHandler* handler);

    // The encrypted (decrypt false) or decrypted bytes of one string or stream of object
    // objectNumber. Data of an unencrypted handler, of a handler without a key, of object numbers
    // below 1 and of the /Encrypt dictionary's own object comes back unchanged. Empty for no data
    // or a length of 0 or less, for AES data that fails its block-fill tests, and when no random
    // initial vector can be drawn.
    [[nodiscard]] static VByteBuffer CryptObjectData(const VPdfSecurityHandler* handler, int32_t objectNumber,
                                                     int32_t generation, const uint8_t* data, int32_t length,
                                                     bool decrypt);

    // Fills a writer's handler for a file with this identifier from save settings (passwords,
    // P, key bits 40 / 128 / 256, AES-256 revision 5 or 6): scheme, O and U (and OE, UE and Perms
    // for AES-256), a fresh file key, encrypted and keyReady set. An empty owner password takes the
    // user password's place. False, with the key zeroed and encrypted cleared, when random bytes
    // or memory cannot be had.
    [[nodiscard]] static bool PrepareSave(VPdfSecurityHandler* handler, const VString& userPassword,
                                          const VString& ownerPassword, int32_t P, int32_t keyBits,
                                          int32_t revision, const uint8_t* id, int32_t idLength,
                                          int32_t encryptObjectNumber);

    // True when a stream with this /Type (null or empty for none) is stored unencrypted although
    // the file is encrypted: a metadata stream of a revision 4 to 6 file whose /EncryptMetadata is
    // false, and streams whose crypt filter is Identity (ISO 32000-1 §7.6.5).
    bool LeavesStreamInClear(const char* type) const;
    // The same for one stream dictionary, reading its /Type and, when its first filter is /Crypt,
    // the crypt filter that filter names (ISO 32000-1 §7.4.10), which then decides alone.
    bool LeavesStreamInClear(VPdfParser* parser, const VPdfObject& stream) const;
    // True when strings are stored unencrypted (an Identity /StrF).
    bool LeavesStringsInClear() const { return clearStrings != 0; }

    // Zeroes the file key and clears keyReady.
    void ClearKey();
};

// The save-time encryption settings of a document: the passwords and the scheme that the next full
// save uses. The passwords are wiped when replaced and when the settings go away.
struct VPdfEncryptionSettings {
    VString userPassword;   // empty for none
    VString ownerPassword;  // the user password when set without one
    int32_t P;              // permission flags
    int32_t keyBits;        // 40, 128 or 256
    int32_t revision;       // AES-256 revision, 5 or 6
    // The loaded file's own encryption (RememberLoaded): its scheme, permissions, entries and key.
    // While keepLoaded is set the next save is encrypted as the file was, passwords included:
    // AES-256 files get the same entries and file key (they do not depend on the identifier),
    // revision 2 to 4 files the same /O, and a file key and /U made afresh from the user
    // password for the new identifier. Set and Clear end keepLoaded (the user chose new
    // settings); the remembered entries stay for a later KeepLoaded.
    bool keepLoaded = false;
    bool loadedKnown = false;
    int32_t loadedV = 0;
    int32_t loadedR = 0;
    int32_t loadedKeyLength = 0;
    int32_t loadedP = -4;
    uint8_t loadedAes = 0;
    uint8_t loadedEncryptMetadata = 1;
    VByteBuffer loadedO;
    VByteBuffer loadedU;
    VByteBuffer loadedOE;
    VByteBuffer loadedUE;
    VByteBuffer loadedPerms;
    uint8_t loadedKey[VPdfSecurityHandler::kFileKeySize] = {};
    uint8_t loadedUserPadded[VPdfSecurityHandler::kPadSize] = {};

    VPdfEncryptionSettings();
    ~VPdfEncryptionSettings();
    VPdfEncryptionSettings(const VPdfEncryptionSettings&) = delete;
    VPdfEncryptionSettings& operator=(const VPdfEncryptionSettings&) = delete;

    // Stores new settings (the work of VPdfFile::SetEncryption); the revision stored, 5 or 6.
    int32_t Set(const char* user, const char* owner, int32_t permissions, int32_t bits, int32_t aesRevision);
    // Back to no encryption: both passwords wiped and emptied, P -4, 128 bits, revision 6.
    void Clear();
    // Exchanges every setting, the remembered encryption included, with other.
    void Swap(VPdfEncryptionSettings& other);
    // A save encrypts when either password is non-empty or the loaded file's encryption is kept.
    bool IsActive() const { return !userPassword.IsEmpty() || !ownerPassword.IsEmpty() || keepLoaded; }
    // Remembers an unlocked handler's encryption (the loader calls it); keepLoaded is not set.
    void RememberLoaded(const VPdfSecurityHandler& handler);
    // The next save keeps the remembered encryption; false (nothing changed) when none was
    // remembered or its handler is one the writer cannot reproduce.
    [[nodiscard]] bool KeepLoaded();

    // PrepareSave with these settings; does nothing and returns true when they are not active.
    [[nodiscard]] bool PrepareHandler(VPdfSecurityHandler* handler, const uint8_t* id, int32_t idLength,
                                      int32_t encryptObjectNumber) const;
};
