// Text recognition through the Tesseract 5 engine. The library (libtesseract.so.5) is loaded at
// run time with dlopen and reached through its C interface, declared here by ourselves, so the
// program builds and runs without it: a missing library or symbol is a reported state, never a
// link error. One engine object holds the library and at most one initialised recogniser; both
// go when the object goes.
//
// Ownership: the engine owns the library handle, the recogniser and every object made during a
// recognition (released before Recognize returns). One thread at a time.
#pragma once

#include <cstdint>

enum VSysOcrStatus : int32_t {
    kVSysOcrReady = 0,        // the recogniser is initialised for the languages asked for
    kVSysOcrUnavailable = 1,  // the library or one of its functions cannot be found
    kVSysOcrNoLanguage = 2,   // a language's trained data is not in the data folder
    kVSysOcrInitFailed = 3,   // the engine refused to initialise
};

// One recognised text line: its text (UTF-8, as the engine gives it, line feed included) and the
// union of its words' boxes in pixels of the image (right and bottom exclusive). The sink returns
// false to stop the recognition's line walk.
using VSysOcrLineSink = bool (*)(void* context, const char* text, int32_t left, int32_t top, int32_t right,
                                 int32_t bottom);

class VSysOcrEngine {
public:
    VSysOcrEngine() = default;
    ~VSysOcrEngine();
    VSysOcrEngine(const VSysOcrEngine&) = delete;
    VSysOcrEngine& operator=(const VSysOcrEngine&) = delete;

    // Loads the library and finds every function (once; later calls report the first result).
    [[nodiscard]] bool Load();
    // Makes the recogniser ready for languages ("eng", "chi_sim+eng") with trained data from
    // dataFolder. A recogniser already ready for the same folder and languages is kept; any other
    // is ended first. The data files are checked before the engine sees them.
    [[nodiscard]] VSysOcrStatus Start(const char* dataFolder, const char* languages);
    // Recognises width x height RGBA pixels (4 bytes each, rows packed) at ppi pixels per inch
    // with automatic page segmentation and inter-word spaces kept, and hands every text line that
    // has a word to sink in reading order. Gives the number of lines handed over, or -1 when the
    // engine is not ready, refused the image, failed or passed deadlineMs milliseconds.
    int32_t Recognize(const uint8_t* rgba, int32_t width, int32_t height, int32_t ppi, int32_t deadlineMs,
                      VSysOcrLineSink sink, void* context);

private:
    void EndRecogniser();

    struct Api;
    void* library_ = nullptr;     // dlopen handle
    Api* api_ = nullptr;          // the functions found in it
    void* recogniser_ = nullptr;  // TessBaseAPI, initialised for languages_ from folder_
    char folder_[1024] = {};
    char languages_[64] = {};
    bool loadTried_ = false;
};

// The folder that holds the trained data: TESSDATA_PREFIX when set (an empty value names no
// folder, so nothing is found), else the library's own default on this system. Null for none.
const char* VSysOcrDataFolder();
// True when every '+'-separated language of languages has "<name>.traineddata" as a readable
// regular file in folder. False for a null or empty folder or language list.
bool VSysOcrHasLanguageData(const char* folder, const char* languages);

// The library name the engine loads; tests point it at a name that does not exist (null puts the
// real one back).
void VSysOcrSetLibraryNameForTesting(const char* name);

// Writes size bytes to a new file "<prefix>XXXXXX<suffix>" in folder, made with mkstemps (mode
// 0600, a name nobody held before), and puts its path into pathOut (pathSize bytes). False, with
// nothing left behind, when the file cannot be made or written.
[[nodiscard]] bool VSysWriteUniqueFile(const char* folder, const char* prefix, const char* suffix,
                                       const uint8_t* data, int32_t size, char* pathOut, int32_t pathSize);
