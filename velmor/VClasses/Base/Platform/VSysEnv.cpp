#include "Base/Platform/VSysEnv.h"

#include "Base/Memory/VMemory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

// One cache entry: the name and the value it had when it was read, both copied into the same
// block behind the entry. Entries are never freed.
struct EnvEntry {
    EnvEntry* next;
    const char* name;
    const char* value;
};

constexpr size_t kMaxNameLength = 255;

pthread_rwlock_t g_envLock = PTHREAD_RWLOCK_INITIALIZER;
EnvEntry* g_envHead = nullptr;  // newest first; guarded by g_envLock

// Entries outlive everything, so they come from slot 0 (the process heap), whatever allocator
// the calling thread has selected.
void* ProcessHeapAlloc(size_t size) {
    const uint32_t slot = VGetThreadAllocator();
    VSetThreadAllocator(0);
    void* block = VMalloc(size);
    VSetThreadAllocator(slot);
    return block;
}

const char* Lookup(const char* name, size_t nameLength) {
    const char* current = getenv(name);
    if (!current) return nullptr;
    for (EnvEntry* e = g_envHead; e; e = e->next) {
        if (std::strcmp(e->name, name) == 0 && std::strcmp(e->value, current) == 0) return e->value;
    }
    const size_t valueLength = std::strlen(current);
    auto* entry = static_cast<EnvEntry*>(ProcessHeapAlloc(sizeof(EnvEntry) + nameLength + valueLength + 2));
    if (!entry) return nullptr;
    char* text = reinterpret_cast<char*>(entry + 1);
    std::memcpy(text, name, nameLength + 1);
    std::memcpy(text + nameLength + 1, current, valueLength + 1);
    entry->name = text;
    entry->value = text + nameLength + 1;
    entry->next = g_envHead;
    g_envHead = entry;
    return entry->value;
}

}  // namespace

const char* VGetEnv(const char* name) {
    if (!name || !*name) return nullptr;
    const int savedErrno = errno;
    const size_t nameLength = strnlen(name, kMaxNameLength + 1);
    const char* result = nullptr;
    if (nameLength <= kMaxNameLength && !std::memchr(name, '=', nameLength)) {
        pthread_rwlock_wrlock(&g_envLock);
        result = Lookup(name, nameLength);
        pthread_rwlock_unlock(&g_envLock);
    }
    errno = savedErrno;
    return result;
}

bool VGetUserLocaleName(char* buffer, int32_t size) {
    if (!buffer || size <= 2) return false;
    const char* value = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = VGetEnv(name);
        if (value && *value) break;
        value = nullptr;
    }
    // language[_territory][.codeset][@modifier] -> language[-territory]
    size_t tagLength = 0;
    if (value) {
        while (value[tagLength] && value[tagLength] != '.' && value[tagLength] != '@') ++tagLength;
    }
    const bool usable = tagLength > 0 && !(tagLength == 1 && value[0] == 'C') &&
                        !(tagLength == 5 && std::memcmp(value, "POSIX", 5) == 0);
    if (!usable) {
        std::memcpy(buffer, "en", 3);
        return false;
    }
    int32_t out = 0;
    for (size_t i = 0; i < tagLength && out < size - 1; ++i) {
        const char c = char(value[i] & 0x7F);
        buffer[out++] = c == '_' ? '-' : c;
    }
    buffer[out] = 0;
    return out > 0;
}
