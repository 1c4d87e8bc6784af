// VDirWalker walks a folder tree without recursion, reporting every entry to a callback and
// counting files, folders and bytes. VRemoveTree deletes a tree without following links out of
// it. VSelfTestEnterAppData / VSelfTestLeaveAppData give the self-test a fresh private data
// folder under the temporary folder and remove it afterwards.
#pragma once

#include "Base/String/VString.h"

#include <atomic>
#include <cstdint>

class VVariantList;

struct VDirEntry {
    const char* path;  // the folder's path, a separator, the name; valid during the callback
    const char* name;  // valid during the callback
    int64_t size;      // file bytes; 0 for a folder
    int64_t diskSize;  // bytes on disk; 0 for a folder
    int64_t modified;  // Unix seconds, 0 for times not after 1970
    int32_t depth;     // 1 for the root's own entries
    uint8_t isDir;
    uint8_t isLink;
    uint8_t offline;  // never set on this platform
    uint8_t hidden;   // the name starts with '.'
};

class VDirWalker {
public:
    using EntryCallback = bool (*)(const VDirEntry& entry, void* user);
    using DirFilter = bool (*)(const VDirEntry& entry, void* user);

    VDirWalker() = default;
    void SetMaxDepth(int32_t depth) { maxDepth_ = depth; }
    void SetFollowLinks(bool follow) { followLinks_ = follow ? 1 : 0; }
    void SetSkipHidden(bool skip) { skipHidden_ = skip ? 1 : 0; }
    void SetDirFilter(DirFilter filter, void* user) {
        filter_ = filter;
        filterUser_ = user;
    }
    // True when the root was listed (or empty) and the walk ran to its end.
    [[nodiscard]] bool Walk(const char* root, EntryCallback callback, void* user);

    int64_t files = 0;
    int64_t dirs = 0;
    int64_t bytes = 0;
    int64_t diskBytes = 0;
    int64_t errors = 0;  // folders that could not be listed
    int64_t linksNotFollowed = 0;
    int64_t offlineEntries = 0;

private:
    std::atomic<int32_t> cancelled_{0};
    uint8_t followLinks_ = 0;
    uint8_t skipHidden_ = 0;
    int32_t maxDepth_ = 0;  // 0 or less: no limit
    DirFilter filter_ = nullptr;
    void* filterUser_ = nullptr;
};

void VRemoveTree(const VString& directory);
// Appends "L:", "D:" or "F:" followed by the entry's name to list; always continues.
bool VCollectTreeEntry(const VDirEntry& entry, void* list);
VString VSelfTestEnterAppData(const char* name);
[[nodiscard]] bool VSelfTestLeaveAppData();
