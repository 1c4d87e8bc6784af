// The store's process-wide state and the helpers its source files share. Only the PDFStore
// sources include this header.
#pragma once

#include "Apps/OVPDF/core/store/PDFStore.h"

#include "Base/Thread/VMutex.h"
#include "Data/Serialize/VJson.h"

#include <atomic>
#include <cstdint>

struct PDFStoreState {
    VString dataDir;           // normalised, no trailing separator; empty until the first start
    VString sampleLibraryDir;  // "SampleLibrary" in the data folder
    VString programDirForTesting;
    std::atomic<bool> initialised{false};  // read without the lock by the lazy start
    AppConfig config;
    FileState fileStates[PDFStore::kMaxFileStates];
    int32_t fileStateCount = 0;
    Favorite favorites[PDFStore::kMaxFavorites];
    int32_t favoriteCount = 0;
    PasswordBookEntry passwords[PDFStore::kMaxPasswords];
    int32_t passwordCount = 0;
    int32_t nextIdentifier = PDFStore::kFirstIdentifier;  // fallback when the generator fails
};

PDFStoreState& StoreState();
// The recursive store lock.
VMutex& StoreLock();
// Runs PDFStore::Init with an empty override when the store has not started.
void StoreLazyStart();
// "<data folder>/<name>".
VString StoreFilePath(const char* name);
// Replaces the store file atomically; a new file gets mode 0600.
[[nodiscard]] bool StoreWriteFile(const VString& path, const VString& text);
// Reads a store file of at most limit bytes that is well-formed UTF-8 and holds a JSON array;
// the array, or null for a missing, larger, empty, non-UTF-8, malformed or non-array file.
const VJsonValue* StoreReadArray(const VString& path, uint32_t limit, VJsonDocument& document);
// Empties the slot.
void StoreWipePasswordSlot(PasswordBookEntry& entry);
// The JSON string body of text: ill-formed UTF-8 becomes U+FFFD first, so every file the store
// writes parses again.
VString StoreJsonText(const VString& text);
// A new "<prefix>_<unix seconds>_<number>" id (under the store lock) that no favourite or
// password entry holds and that names no sealed file yet. The number is random from
// kFirstIdentifier up, so two processes adding in the same second do not pick one id (each keeps
// its own tables, and a shared id would share one sealed file).
VString StoreNewId(const char* prefix);
// A JSON number truncated toward zero and saturated to the type; fallback for NaN.
int32_t StoreToInt32(double value, int32_t fallback);
int64_t StoreToInt64(double value, int64_t fallback);
// A finite float (0 for NaN and infinities, which "%.1f" would write as non-JSON text).
float StoreFiniteFloat(double value);
// Well-formed UTF-8 that fits the path limit; other paths would poison the JSON files.
bool StoreIsStorablePath(const VString& normalisedPath);
