// The store's file readers over arbitrary bytes: the same bytes stand in for the settings, the
// file states, the favourites and the password list, and the store starts on them. Whatever
// loads, every JSON text the store then gives out must be well-formed UTF-8 that parses again.
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/Text/VUtf.h"
#include "Data/Serialize/VJson.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A scratch data folder, on a memory file system when there is one (the store flushes what it
// writes).
const std::string& DataDir() {
    static const std::string dir = [] {
        char shm[] = "/dev/shm/fuzz-storefiles-XXXXXX";
        char tmp[] = "/tmp/fuzz-storefiles-XXXXXX";
        const char* made = access("/dev/shm", W_OK) == 0 ? mkdtemp(shm) : nullptr;
        if (!made) made = mkdtemp(tmp);
        if (!made) std::abort();
        return std::string(made);
    }();
    return dir;
}

void Put(const char* name, const uint8_t* data, size_t size) {
    const std::string path = DataDir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

void MustParse(const VString& json) {
    if (!VIsValidUtf8(json.Data(), uint64_t(json.Length()))) std::abort();
    VJsonDocument document;
    if (document.Parse(json.Data()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 600000) return 0;  // above every reader's cap: read as missing
    for (const char* name :
         {"ovpdf_config.json", "ovpdf_filestates.json", "ovpdf_favorites.json", "ovpdf_passwords.json"})
        Put(name, data, size);
    PDFStore::ResetForTesting();
    PDFStore::Init(VString(DataDir().c_str()));
    MustParse(PDFStore::GetConfigJson());
    MustParse(PDFStore::GetFileStatesJson());
    MustParse(PDFStore::GetFavoritesJson(VString()));
    MustParse(PDFStore::GetPasswordsJson());
    FileState state;
    if (PDFStore::FindFileState(VString("/a.pdf"), state) && state.file_path.IsEmpty()) std::abort();
    PDFStore::Shutdown();
    return 0;
}
