#include "Base/File/VDirWalker.h"

#include "Base/Container/VGrowArray.h"
#include "Base/Container/VVariantList.h"
#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysDir.h"
#include "Base/Platform/VSysRandom.h"

#include <cstring>

namespace {

struct Pending {
    char* path;     // VMalloc copy
    int32_t depth;  // of the folder itself (root 0)
};

// The walker's stack of folders still to list: 64 entries at first, doubled when full (a
// capacity above 0xFFFFFF fails).
class PendingStack {
public:
    ~PendingStack() {
        for (int32_t i = 0; i < items_.Count(); ++i) VFree(items_[i].path);
    }
    bool Push(const char* path, int32_t depth) {
        if (items_.Count() == items_.Capacity()) {
            const int64_t grown = items_.Capacity() == 0 ? 64 : int64_t(items_.Capacity()) * 2;
            if (grown > 0xFFFFFF || !items_.Reserve(grown)) return false;
        }
        const size_t n = std::strlen(path);
        char* copy = static_cast<char*>(VMalloc(n + 1));
        if (!copy) return false;
        std::memcpy(copy, path, n + 1);
        return items_.Push({copy, depth});  // room was made above
    }
    bool Empty() const { return items_.IsEmpty(); }
    Pending Pop() {
        const Pending last = items_[items_.Count() - 1];
        items_.Truncate(items_.Count() - 1);
        return last;
    }

private:
    VGrowArray<Pending> items_;
};

inline bool EndsWithSeparator(const VString& s) {
    const char c = s.CharAt(s.Length() - 1);
    return c == '/' || c == '\\';
}

constexpr int32_t kSelfTestRootSize = 1024;
char g_selfTestRoot[kSelfTestRootSize];  // empty: no self-test root

}  // namespace

bool VDirWalker::Walk(const char* root, EntryCallback callback, void* user) {
    if (!root || !*root) return false;
    files = dirs = bytes = diskBytes = errors = linksNotFollowed = offlineEntries = 0;
    cancelled_.store(0);
    PendingStack pending;
    if (!pending.Push(root, 0)) return false;
    bool rootListed = false;
    bool first = true;

    struct Context {
        VDirWalker* self;
        VString folder;
        int32_t depth;
        EntryCallback callback;
        void* user;
        PendingStack* pending;
        bool aborted;
    };

    while (!pending.Empty()) {
        Pending next = pending.Pop();
        if (cancelled_.load()) {
            VFree(next.path);
            return false;
        }
        Context ctx{this, VString(next.path), next.depth, callback, user, &pending, false};
        VFree(next.path);
        if (ctx.folder.IsEmpty()) return false;
        const int rc = VSysListDir(
            ctx.folder.Data(),
            [](const VSysDirItem& item, void* raw) -> bool {
                auto* c = static_cast<Context*>(raw);
                VDirWalker* w = c->self;
                if (item.hidden && w->skipHidden_) return true;
                VString path(c->folder);
                if (!EndsWithSeparator(path)) path.AppendChar('/');
                path.AppendCStr(item.name);
                if (path.Length() != c->folder.Length() + (EndsWithSeparator(c->folder) ? 0 : 1) +
                                         int32_t(std::strlen(item.name))) {
                    c->aborted = true;  // no memory for the path
                    return false;
                }
                VDirEntry entry{
                    path.Data(), item.name,   item.size, item.diskSize, item.modified, c->depth + 1,
                    item.isDir,  item.isLink, 0,         item.hidden};
                if (item.isDir) ++w->dirs;
                else {
                    ++w->files;
                    w->bytes += item.size;
                    w->diskBytes += item.diskSize;
                }
                const bool keepGoing = c->callback ? c->callback(entry, c->user) : true;
                if (item.isDir) {
                    if (item.isLink && !w->followLinks_) {
                        ++w->linksNotFollowed;
                    } else if ((w->maxDepth_ <= 0 || entry.depth < w->maxDepth_) &&
                               (!w->filter_ || w->filter_(entry, w->filterUser_))) {
                        if (!c->pending->Push(path.Data(), entry.depth)) {
                            c->aborted = true;
                            return false;
                        }
                    }
                }
                if (!keepGoing) {
                    w->cancelled_.store(1);
                    return false;
                }
                return true;
            },
            &ctx);
        if (ctx.aborted) return false;
        if (rc != 0) ++errors;
        else if (first) rootListed = true;
        first = false;
    }
    return rootListed && !cancelled_.load();
}

bool VCollectTreeEntry(const VDirEntry& entry, void* list) {
    const char* prefix = entry.isLink ? "L:" : entry.isDir ? "D:" : "F:";
    VString text(prefix);
    text.AppendCStr(entry.name);
    (void)VVariantList::AppendString(static_cast<VVariantList*>(list), text);
    return true;
}

void VRemoveTree(const VString& directory) {
    // Folder descriptors all the way down: a link planted during the delete is removed as a
    // link, never followed out of the tree.
    if (!directory.IsEmpty()) VSysRemoveTree(directory.Data());
}

VString VSelfTestEnterAppData(const char* name) {
    if (g_selfTestRoot[0]) return VString(g_selfTestRoot);
    VString folder;
    if (name) {
        for (const char* p = name; *p && folder.Length() < 48; ++p) {
            const char c = *p;
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_';
            folder.AppendChar(keep ? c : '_');
        }
    }
    if (folder.IsEmpty()) folder = "app";
    folder.AppendCStr("_selftest_");
    folder.Append(VString::FromInt(VSysProcessId()));
    // The temporary folder is shared with every user: the folder is always a new one of ours
    // (created exclusively, mode 0700), never one that was already there.
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint8_t random[4];
        if (!VRandomBytes(random, sizeof random)) return VString();
        VString leaf(folder);
        leaf.Append(VString::Format("_%02x%02x%02x%02x", random[0], random[1], random[2], random[3]));
        VString path = VPathJoin(VGetTempDir(), leaf);
        if (path.IsEmpty() || path.Length() >= kSelfTestRootSize) return VString();
        if (!VSysMakePrivateDirExclusive(path.Data())) continue;
        if (!VSetAppDataDirOverride(path.Data())) {
            (void)VRemoveDir(path.Data());
            return VString();
        }
        std::memcpy(g_selfTestRoot, path.Data(), size_t(path.Length()) + 1);
        return path;
    }
    return VString();
}

bool VSelfTestLeaveAppData() {
    if (!g_selfTestRoot[0]) return true;
    VString root(g_selfTestRoot);
    g_selfTestRoot[0] = '\0';
    (void)VSetAppDataDirOverride(nullptr);
    VRemoveTree(root);
    return !VPathExists(root.Data());
}
