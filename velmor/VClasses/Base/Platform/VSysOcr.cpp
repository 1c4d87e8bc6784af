#include "Base/Platform/VSysOcr.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysEnv.h"
#include "Base/Platform/VSysPrivateFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {

constexpr const char* kLibraryName = "libtesseract.so.5";
// Where Debian's libtesseract5 looks for its data when TESSDATA_PREFIX is not set (the
// folder the package tesseract-ocr-eng installs into).
constexpr const char* kDefaultDataFolder = "/usr/share/tesseract-ocr/5/tessdata";

const char* g_libraryNameForTesting = nullptr;

// The engine's C interface (tesseract/capi.h of Tesseract 5): opaque handles, enumerations passed
// as int and its BOOL, which is an int.
struct TessBaseAPI;
struct TessResultIterator;
struct TessPageIterator;
struct EtextDesc;

constexpr int kPageSegAuto = 3;    // PSM_AUTO: automatic page segmentation without orientation detection
constexpr int kLevelTextLine = 2;  // RIL_TEXTLINE
constexpr int kLevelWord = 3;      // RIL_WORD

// Trained data names the engine knows are letters, digits and '_' ("chi_sim").
bool IsLanguageName(const char* name, size_t length) {
    if (length == 0 || length > 32) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

struct VSysOcrEngine::Api {
    TessBaseAPI* (*create)();
    void (*destroy)(TessBaseAPI*);
    int (*init3)(TessBaseAPI*, const char* datapath, const char* language);
    void (*end)(TessBaseAPI*);
    int (*setVariable)(TessBaseAPI*, const char* name, const char* value);
    void (*setPageSegMode)(TessBaseAPI*, int mode);
    void (*setImage)(TessBaseAPI*, const unsigned char* data, int width, int height, int bytesPerPixel,
                     int bytesPerLine);
    void (*setSourceResolution)(TessBaseAPI*, int ppi);
    int (*recognize)(TessBaseAPI*, EtextDesc* monitor);
    TessResultIterator* (*getIterator)(TessBaseAPI*);
    EtextDesc* (*monitorCreate)();
    void (*monitorDelete)(EtextDesc*);
    void (*monitorSetDeadline)(EtextDesc*, int milliseconds);
    void (*iteratorDelete)(TessResultIterator*);
    int (*iteratorNext)(TessResultIterator*, int level);
    char* (*iteratorText)(const TessResultIterator*, int level);
    const TessPageIterator* (*pageIterator)(const TessResultIterator*);
    int (*isAtBeginningOf)(const TessPageIterator*, int level);
    int (*boundingBox)(const TessPageIterator*, int level, int* left, int* top, int* right, int* bottom);
    void (*deleteText)(const char*);
    void (*ompSetDynamic)(int);  // libgomp's, when the engine was built with OpenMP; may be null
};

VSysOcrEngine::~VSysOcrEngine() {
    EndRecogniser();
    VFree(api_);
    if (library_) dlclose(library_);
}

bool VSysOcrEngine::Load() {
    if (loadTried_) return api_ != nullptr;
    loadTried_ = true;
    const char* name = g_libraryNameForTesting ? g_libraryNameForTesting : kLibraryName;
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    Api* api = static_cast<Api*>(VCalloc(1, sizeof(Api)));
    bool found = api != nullptr;
    auto find = [&](auto& slot, const char* symbol) {
        if (!found) return;
        void* address = dlsym(library, symbol);
        if (!address) found = false;
        else slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
    if (api) {
        find(api->create, "TessBaseAPICreate");
        find(api->destroy, "TessBaseAPIDelete");
        find(api->init3, "TessBaseAPIInit3");
        find(api->end, "TessBaseAPIEnd");
        find(api->setVariable, "TessBaseAPISetVariable");
        find(api->setPageSegMode, "TessBaseAPISetPageSegMode");
        find(api->setImage, "TessBaseAPISetImage");
        find(api->setSourceResolution, "TessBaseAPISetSourceResolution");
        find(api->recognize, "TessBaseAPIRecognize");
        find(api->getIterator, "TessBaseAPIGetIterator");
        find(api->monitorCreate, "TessMonitorCreate");
        find(api->monitorDelete, "TessMonitorDelete");
        find(api->monitorSetDeadline, "TessMonitorSetDeadlineMSecs");
        find(api->iteratorDelete, "TessResultIteratorDelete");
        find(api->iteratorNext, "TessResultIteratorNext");
        find(api->iteratorText, "TessResultIteratorGetUTF8Text");
        find(api->pageIterator, "TessResultIteratorGetPageIteratorConst");
        find(api->isAtBeginningOf, "TessPageIteratorIsAtBeginningOf");
        find(api->boundingBox, "TessPageIteratorBoundingBox");
        find(api->deleteText, "TessDeleteText");
    }
    // Searched in the library's dependencies too (dlsym with a handle); optional.
    if (found) api->ompSetDynamic = reinterpret_cast<void (*)(int)>(dlsym(library, "omp_set_dynamic"));
    if (!found) {
        VFree(api);
        dlclose(library);
        return false;
    }
    // The engine's OpenMP runtime keeps its worker threads parked after a recognition; unloading
    // it under them would pull their code away, so it stays loaded for the life of the process.
    if (void* openmp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(openmp);
    library_ = library;
    api_ = api;
    return true;
}

void VSysOcrEngine::EndRecogniser() {
    if (!recogniser_ || !api_) return;
    TessBaseAPI* handle = static_cast<TessBaseAPI*>(recogniser_);
    api_->end(handle);
    api_->destroy(handle);
    recogniser_ = nullptr;
    folder_[0] = '\0';
    languages_[0] = '\0';
}

VSysOcrStatus VSysOcrEngine::Start(const char* dataFolder, const char* languages) {
    if (!Load()) return kVSysOcrUnavailable;
    if (!VSysOcrHasLanguageData(dataFolder, languages)) return kVSysOcrNoLanguage;
    if (recogniser_ && std::strcmp(folder_, dataFolder) == 0 && std::strcmp(languages_, languages) == 0)
        return kVSysOcrReady;
    EndRecogniser();
    if (std::strlen(dataFolder) >= sizeof folder_ || std::strlen(languages) >= sizeof languages_)
        return kVSysOcrInitFailed;
    TessBaseAPI* handle = api_->create();
    if (!handle) return kVSysOcrInitFailed;
    // The folder is passed explicitly so that the data checked above is the data loaded.
    if (api_->init3(handle, dataFolder, languages) != 0) {
        api_->end(handle);
        api_->destroy(handle);
        return kVSysOcrInitFailed;
    }
    recogniser_ = handle;
    std::strcpy(folder_, dataFolder);
    std::strcpy(languages_, languages);
    return kVSysOcrReady;
}

int32_t VSysOcrEngine::Recognize(const uint8_t* rgba, int32_t width, int32_t height, int32_t ppi,
                                 int32_t deadlineMs, VSysOcrLineSink sink, void* context) {
    if (!recogniser_ || !rgba || width <= 0 || height <= 0 || width > INT32_MAX / 4 || !sink) return -1;
    TessBaseAPI* handle = static_cast<TessBaseAPI*>(recogniser_);
    api_->setPageSegMode(handle, kPageSegAuto);
    if (!api_->setVariable(handle, "preserve_interword_spaces", "1")) return -1;
    api_->setImage(handle, rgba, width, height, 4, width * 4);
    api_->setSourceResolution(handle, ppi);
    // The engine asks OpenMP for a fixed team of threads that spin while they wait; on a busy
    // machine that made a one-second page take minutes and miss the deadline. Dynamic teams
    // (OpenMP 5.1 §2.6.1) are cut to the processors the load average leaves idle. The setting
    // belongs to the calling thread only.
    if (api_->ompSetDynamic) api_->ompSetDynamic(1);
    EtextDesc* monitor = api_->monitorCreate();
    if (!monitor) return -1;
    const int64_t started = VSysMonotonicMs();
    api_->monitorSetDeadline(monitor, deadlineMs);
    const int status = api_->recognize(handle, monitor);
    api_->monitorDelete(monitor);
    // A recognition cut short by the deadline may still report success with part of the page.
    if (status != 0 || VSysMonotonicMs() - started >= deadlineMs) return -1;

    TessResultIterator* iterator = api_->getIterator(handle);
    if (!iterator) return 0;
    int32_t count = 0;
    char* lineText = nullptr;  // the open line's text, owned by the engine's allocator
    int left = 0, top = 0, right = 0, bottom = 0;
    bool open = false, stopped = false;
    auto close = [&]() {
        if (!open) return;
        ++count;
        if (!sink(context, lineText ? lineText : "", left, top, right, bottom)) stopped = true;
        if (lineText) api_->deleteText(lineText);
        lineText = nullptr;
        open = false;
    };
    // Word by word as the engine's own TSV output walks the page: empty words are skipped, and a
    // line opens at a word that begins one.
    do {
        char* word = api_->iteratorText(iterator, kLevelWord);
        if (!word) continue;
        api_->deleteText(word);
        const TessPageIterator* page = api_->pageIterator(iterator);
        int l = 0, t = 0, r = 0, b = 0;
        if (!api_->boundingBox(page, kLevelWord, &l, &t, &r, &b)) continue;
        if (!open || api_->isAtBeginningOf(page, kLevelTextLine)) {
            close();
            if (stopped) break;
            lineText = api_->iteratorText(iterator, kLevelTextLine);
            left = l, top = t, right = r, bottom = b;
            open = true;
        } else {
            if (l < left) left = l;
            if (t < top) top = t;
            if (r > right) right = r;
            if (b > bottom) bottom = b;
        }
    } while (api_->iteratorNext(iterator, kLevelWord));
    if (!stopped) close();
    if (lineText) api_->deleteText(lineText);
    api_->iteratorDelete(iterator);
    return count;
}

const char* VSysOcrDataFolder() {
    const char* prefix = VGetEnv("TESSDATA_PREFIX");
    if (prefix) return *prefix ? prefix : nullptr;
    return kDefaultDataFolder;
}

bool VSysOcrHasLanguageData(const char* folder, const char* languages) {
    if (!folder || !*folder || !languages || !*languages) return false;
    const char* at = languages;
    for (;;) {
        const char* end = std::strchr(at, '+');
        const size_t length = end ? size_t(end - at) : std::strlen(at);
        if (!IsLanguageName(at, length)) return false;
        char path[4200];
        const int n = std::snprintf(path, sizeof path, "%s/%.*s.traineddata", folder, int(length), at);
        if (n < 0 || size_t(n) >= sizeof path) return false;
        struct stat info;
        if (stat(path, &info) != 0 || !S_ISREG(info.st_mode) || access(path, R_OK) != 0) return false;
        if (!end) return true;
        at = end + 1;
    }
}

void VSysOcrSetLibraryNameForTesting(const char* name) { g_libraryNameForTesting = name; }

bool VSysWriteUniqueFile(const char* folder, const char* prefix, const char* suffix, const uint8_t* data,
                         int32_t size, char* pathOut, int32_t pathSize) {
    if (!folder || !*folder || !prefix || !suffix || !pathOut || pathSize <= 0 || size < 0 || (!data && size))
        return false;
    pathOut[0] = '\0';
    char path[4200];
    const size_t folderLength = std::strlen(folder);
    const char* separator = folder[folderLength - 1] == '/' ? "" : "/";
    const int n = std::snprintf(path, sizeof path, "%s%s%sXXXXXX%s", folder, separator, prefix, suffix);
    if (n < 0 || size_t(n) >= sizeof path || n >= pathSize) return false;
    // The file is created O_EXCL with mode 0600 under a name nobody could claim beforehand.
    const int fd = mkostemps(path, int(std::strlen(suffix)), O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = VSysWriteAll(fd, data, size);
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        (void)unlink(path);
        return false;
    }
    std::memcpy(pathOut, path, size_t(n) + 1);
    return true;
}
