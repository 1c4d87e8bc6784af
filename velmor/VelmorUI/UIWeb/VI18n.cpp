/*
 * Keeps one process-wide language choice and finds the English text for a Chinese one.
 * SetDictionary builds a hash index over the caller's table, and Translate probes it only while
 * the effective language is English. SetLanguage settles the effective language at once; without
 * it, the first caller that needs it gets the locale's language through EffectiveLocked. StateJson
 * hands out the same choice and table as JSON. LoadLanguageFile and SaveLanguageFile touch the
 * disk alone, so a loaded word takes effect only once it has gone through ParseLanguage to
 * SetLanguage.
 */
#include "velmor/VelmorUI/UIWeb/VI18n.h"

#include "Base/Container/VFnv.h"
#include "Base/File/VAtomicWriteFile.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysEnv.h"
#include "velmor/VelmorUI/UIWeb/VJsonStringBody.h"

#include <atomic>
#include <cstring>

namespace {

struct I18nState {
    const VI18nPair* pairs = nullptr;      // the dictionary, owned by the caller
    int32_t count = 0;                     // pairs in it, 0 without one
    int32_t index[VI18n::kMaxIndexSlots];  // pair numbers, -1 for an empty slot
    int32_t indexSize = 0;                 // slots in use: a power of two from 4, or 0
    int32_t mode = VI18n::kAuto;           // 0, 1 or 2
    int32_t effective = VI18n::kChinese;   // 1 or 2
    bool effectiveKnown = false;           // effective is set (false in auto mode until first use)
};

I18nState g_state;
std::atomic<int32_t> g_lock{0};
std::atomic<int32_t> g_systemLanguage{0};  // 0 until read, then 1 or 2

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Not recursive: a thread that calls Lock again while holding it spins forever. Acquire here pairs
// with the release in Unlock, so the next holder sees the whole of g_state.
void Lock() {
    int32_t expected = 0;
    while (!g_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        // A failed exchange stores the value it saw, 1, in expected. Without the reset the next
        // try would swap 1 for 1 and enter while another thread holds the lock.
        expected = 0;
        CpuPause();
    }
}

void Unlock() { g_lock.store(0, std::memory_order_release); }

// The effective language under the lock; in automatic mode the system language is read first,
// outside the lock, since reading it calls out.
int32_t EffectiveLocked() {
    if (g_state.effectiveKnown) return g_state.effective;
    Unlock();
    const int32_t system = VI18n::SystemLanguage();
    Lock();
    // SetLanguage may have run while the lock was open; its choice then stands and the locale's
    // answer is dropped.
    if (!g_state.effectiveKnown) {
        g_state.effective = system;
        g_state.effectiveKnown = true;
    }
    return g_state.effective;
}

const char* ModeName(int32_t mode) {
    return mode == VI18n::kChinese ? "zh" : mode == VI18n::kEnglish ? "en" : "auto";
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

VString LanguageFilePath(const char* folder) {
    return VPathJoin(VPathJoin(VGetAppDataDir(), VString(folder)), VString("lang.txt"));
}

}  // namespace

void VI18n::SetDictionary(const VI18nPair* pairs, int32_t count) {
    if (!pairs || count <= 0) {
        pairs = nullptr;
        count = 0;
    }
    Lock();
    g_state.pairs = pairs;
    g_state.count = count;
    for (int32_t& slot : g_state.index) slot = -1;
    g_state.indexSize = 0;
    if (pairs) {
        // Five pairs need at least 10 slots, so size goes 4, 8, 16. The product is 64-bit because
        // twice a large count would overflow int32_t.
        int32_t size = 4;
        while (size < 2 * int64_t(count) && size < kMaxIndexSlots) size *= 2;
        g_state.indexSize = size;
        for (int32_t i = 0; i < count; ++i) {
            const char* key = pairs[i].chinese;
            if (!key) continue;
            const uint32_t h = VFnv1a32(key, int32_t(std::strlen(key)));
            // Probes from the hash onward, wrapping with the mask. Of two equal keys the earlier
            // pair comes first on the probe path and wins. Once all slots are taken, a further
            // pair is left out of the index and Translate can't find it.
            for (int32_t j = 0; j < size; ++j) {
                int32_t& slot = g_state.index[(h + uint32_t(j)) & uint32_t(size - 1)];
                if (slot < 0) {
                    slot = i;
                    break;
                }
            }
        }
    }
    Unlock();
}

const char* VI18n::Translate(const char* text) {
    if (!text || !*text) return text;
    const size_t length = std::strlen(text);
    const uint32_t h = VFnv1a32(text, int32_t(length));
    const char* result = text;
    Lock();
    // EffectiveLocked may open the lock for a moment, so the index and the pairs are read only
    // after it returns; values read earlier could belong to a replaced dictionary.
    if (EffectiveLocked() == kEnglish && g_state.indexSize > 0) {
        const uint32_t mask = uint32_t(g_state.indexSize - 1);
        for (int32_t i = 0; i < g_state.indexSize; ++i) {
            const int32_t n = g_state.index[(h + uint32_t(i)) & mask];
            // Single slots are never cleared, the index is only rebuilt whole, so an empty slot
            // proves that the text has no entry. With a full index the loop bound ends the search.
            if (n < 0) break;
            if (n >= g_state.count) continue;
            const VI18nPair& pair = g_state.pairs[n];
            // Different keys can lie on the same probe path, so the full text decides, not the
            // hash.
            if (!pair.chinese || std::strcmp(pair.chinese, text) != 0) continue;
            if (pair.english && *pair.english) result = pair.english;
            break;
        }
    }
    Unlock();
    return result;
}

void VI18n::SetLanguage(int32_t mode) {
    if (mode != kChinese && mode != kEnglish) mode = kAuto;
    // Worked out before Lock, because the locale lookup calls out and must not run under the spin
    // lock.
    const int32_t effective = mode == kAuto ? SystemLanguage() : mode;
    Lock();
    g_state.mode = mode;
    g_state.effective = effective;
    g_state.effectiveKnown = true;
    Unlock();
}

int32_t VI18n::Mode() {
    Lock();
    const int32_t mode = g_state.mode;
    Unlock();
    return mode;
}

int32_t VI18n::EffectiveLanguage() {
    Lock();
    const int32_t effective = EffectiveLocked();
    Unlock();
    return effective;
}

int32_t VI18n::SystemLanguage() {
    int32_t known = g_systemLanguage.load(std::memory_order_acquire);
    if (known != 0) return known;
    char name[64];
    const bool found = VGetUserLocaleName(name, int32_t(sizeof(name)));
    // Only the first two letters count: "zh_CN" and "zh_TW" both give Chinese, and a missing
    // locale name gives English.
    known = found && name[0] == 'z' && name[1] == 'h' ? kChinese : kEnglish;
    int32_t expected = 0;
    // The first reader's answer stays for the life of the process.
    if (!g_systemLanguage.compare_exchange_strong(expected, known, std::memory_order_acq_rel))
        return expected;
    return known;
}

int32_t VI18n::ParseLanguage(const char* text) {
    if (!text) return kAuto;
    if (std::strcmp(text, "zh") == 0) return kChinese;
    if (std::strcmp(text, "en") == 0) return kEnglish;
    return kAuto;
}

VString VI18n::StateJson() {
    Lock();
    const int32_t mode = g_state.mode;
    const int32_t effective = EffectiveLocked();
    const VI18nPair* pairs = g_state.pairs;
    const int32_t count = g_state.count;
    // The lock covers copying the pointer and count, not the walk below. A table that
    // SetDictionary has just replaced may therefore still be read here and must stay alive.
    Unlock();

    VString json("{\"lang\":\"");
    json += ModeName(mode);
    json += "\",\"eff\":\"";
    json += effective == kEnglish ? "en" : "zh";
    json += "\",\"dict\":{";
    if (effective == kEnglish) {
        bool first = true;
        for (int32_t i = 0; i < count; ++i) {
            const VI18nPair& pair = pairs[i];
            if (!pair.chinese || !*pair.chinese || !pair.english || !*pair.english) continue;
            json += first ? "\"" : ",\"";
            // Changes only when a pair is written, so skipped pairs leave no stray comma.
            first = false;
            AppendJsonEscaped(json, pair.chinese);
            json += "\":\"";
            AppendJsonEscaped(json, pair.english);
            json += "\"";
        }
    }
    json += "}}";
    return json;
}

void VI18n::AppendJsonEscaped(VString& out, const char* text) {
    if (text) VAppendJsonStringBody(out, text, int32_t(std::strlen(text)), VHexCase::kLower);
}

VString VI18n::LoadLanguageFile(const char* folder) {
    if (!folder || !*folder) return VString("auto");
    const VString path = LanguageFilePath(folder);
    VFile file;
    if (!file.OpenRead(path.Data())) return VString("auto");
    const int64_t size = file.Size();
    // Checked before the cast to int32_t below, which could otherwise cut a large size.
    if (size <= 0 || size > kMaxLanguageFileBytes) return VString("auto");
    int32_t count = 0;
    const VByteBuffer bytes = file.Read(int32_t(size), &count);
    if (count <= 0) return VString("auto");
    const char* text = reinterpret_cast<const char*>(bytes.Data());
    int32_t start = 0;
    while (start < count && IsBlank(text[start])) ++start;
    // The word ends at a blank or a zero byte and the rest is ignored, so "en" with a line feed
    // and "en zh" both give "en".
    int32_t end = start;
    while (end < count && text[end] != '\0' && !IsBlank(text[end])) ++end;
    const VString word(text + start, end - start);
    if (word == "zh" || word == "en") return word;
    return VString("auto");
}

// The text is written unchecked; a word other than "zh" or "en" comes back from LoadLanguageFile
// as "auto".
bool VI18n::SaveLanguageFile(const char* folder, const char* text) {
    if (!folder || !*folder || !text) return false;
    const VString dir = VPathJoin(VGetAppDataDir(), VString(folder));
    if (!VIsDirectory(dir.Data()) && !VMakeDir(dir.Data())) return false;
    // Written beside the old file and renamed over it, so a failed write leaves the old one.
    return VAtomicWriteFile(LanguageFilePath(folder).Data(), text, uint32_t(std::strlen(text)), false);
}

int32_t VI18n::IndexSize() {
    Lock();
    const int32_t size = g_state.indexSize;
    Unlock();
    return size;
}
