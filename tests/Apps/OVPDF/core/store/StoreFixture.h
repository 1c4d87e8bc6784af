// A store started in a private temporary data folder, and small readers of what it wrote.
#pragma once

#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysDir.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace storetest {

// A folder on /dev/shm when that is a writable memory file system, else in the temporary folder.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/dev/shm/ovpdf-queue-XXXXXX";
        if (access("/dev/shm", W_OK) == 0 && mkdtemp(pattern)) path_ = pattern;
        else path_ = fallback_.Path() + "/data";
    }
    ~ScratchFolder() {
        if (path_.rfind("/dev/shm/", 0) == 0) VSysRemoveTree(path_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    vtest::TempDir fallback_;
    std::string path_;
};

// The local data folder points at a fresh temporary folder, so the store's data folder (and the
// sealing key beside it) is <temp>/OVPDF; the first-run language is looked for in <temp>/prog.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VSetAppDataDirOverride((home.Path() + "/").c_str()));
        ASSERT_EQ(mkdir(ProgramDir().c_str(), 0700), 0);
        PDFStore::ResetForTesting();
        PDFStore::SetProgramDirForTesting(VString(ProgramDir().c_str()));
    }
    void TearDown() override {
        PDFStore::ResetForTesting();
        PDFStore::SetProgramDirForTesting(VString());
        ASSERT_TRUE(VSetAppDataDirOverride(nullptr));
    }
    // Starts (or restarts) the store as a normal start does.
    void Start() { PDFStore::Init(VString()); }
    // Restarts the store so that it reads its files again.
    void Restart() {
        PDFStore::Shutdown();
        PDFStore::Init(VString());
    }
    std::string ProgramDir() const { return home.File("prog"); }
    std::string DataDir() const { return home.File("OVPDF"); }
    std::string DataFile(const std::string& name) const { return DataDir() + "/" + name; }
    std::string Read(const std::string& name) const {
        vtest::Bytes bytes;
        if (!vtest::ReadFile(DataFile(name), bytes)) return "<missing>";
        return std::string(bytes.begin(), bytes.end());
    }
    void Write(const std::string& name, const std::string& text) const {
        (void)mkdir(DataDir().c_str(), 0700);  // before the first start too
        ASSERT_TRUE(vtest::WriteFile(DataFile(name), text));
    }
    // An existing empty file under the temporary folder; its path.
    std::string MakeFile(const std::string& name) const {
        const std::string path = home.File(name);
        EXPECT_TRUE(vtest::WriteFile(path, std::string("x")));
        return path;
    }
    vtest::TempDir home;
};

using vtest::Str;

// Each top-level object of a JSON file (or text), as python's json module reads it: its keys in
// order with the python type names, "key:type,key:type;" per object. "<error>" when it fails.
inline std::string PythonShape(const std::string& path) {
    static const char* kScript =
        "import json,sys\n"
        "v=json.load(open(sys.argv[1],encoding='utf-8'),object_pairs_hook=lambda p:p)\n"
        "items=v if isinstance(v,list) and (not v or isinstance(v[0],list)) else [v]\n"
        "print(''.join(','.join(k+':'+type(x).__name__ for k,x in o)+';' for o in items),end='')\n";
    vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", "-c", kScript, path});
    if (r.exitCode != 0) return "<error>" + r.err;
    return std::string(r.out.begin(), r.out.end());
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace storetest
