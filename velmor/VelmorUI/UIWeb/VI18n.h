// VI18n: the process-wide UI language and its Chinese-to-English dictionary. The interface is
// written in Chinese; English comes from translating each Chinese text through the dictionary
// (the native side with Translate, the page from the dictionary that StateJson hands it).
//
// Modes: 0 automatic (follow the user's locale), 1 Chinese, 2 English; the effective language is
// always 1 or 2. The state sits under one spin lock, held for a few steps only and never while
// calling out, so any thread may translate while another switches the language.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

// One dictionary entry; both texts UTF-8. An empty English text means "no translation".
struct VI18nPair {
    const char* chinese;  // the key: the text as the interface writes it
    const char* english;  // its English form
};

class VI18n {
public:
    VI18n() = delete;

    static constexpr int32_t kAuto = 0;
    static constexpr int32_t kChinese = 1;
    static constexpr int32_t kEnglish = 2;
    static constexpr int32_t kMaxIndexSlots = 4096;
    static constexpr int32_t kMaxLanguageFileBytes = 16;

    // Installs a dictionary (kept by pointer: it must outlive its use) and rebuilds the FNV-1a
    // index: the smallest power of two from 4 that is at least twice the count, at most 4096
    // slots, with linear probing. Null pairs or count <= 0 remove the dictionary.
    static void SetDictionary(const VI18nPair* pairs, int32_t count);
    // The English text in English when the dictionary has a non-empty one; otherwise text
    // itself (null and empty included). The result points into the dictionary or is text.
    static const char* Translate(const char* text);
    // 0, 1 or 2; anything else counts as 0.
    static void SetLanguage(int32_t mode);
    static int32_t Mode();
    static int32_t EffectiveLanguage();
    // 1 when the user's locale name (LC_ALL, LC_MESSAGES, LANG) begins with "zh", else 2; read
    // once per process.
    static int32_t SystemLanguage();
    // 1 for exactly "zh", 2 for exactly "en", 0 for anything else (null included).
    static int32_t ParseLanguage(const char* text);
    // {"lang":"auto|zh|en","eff":"zh|en","dict":{...}}; dict holds the pairs with both texts
    // non-empty, in table order, only when the effective language is English.
    static VString StateJson();
    // Appends text as the body of a JSON string (\u00xx in lower case for other controls).
    static void AppendJsonEscaped(VString& out, const char* text);
    // "zh", "en" or "auto" from "lang.txt" in the folder under the application-data folder;
    // "auto" for a missing, empty, longer than 16 bytes or unreadable file, or another word.
    static VString LoadLanguageFile(const char* folder);
    // Writes text as "lang.txt" in the folder (made when missing), replacing the old file
    // atomically; a failed write leaves the old file. Nothing for an empty folder or null text.
    static bool SaveLanguageFile(const char* folder, const char* text);

    // The index size in use (0 without a dictionary), for tests and diagnostics.
    static int32_t IndexSize();
};
