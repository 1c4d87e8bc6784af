/*
 * Exercises the file class, the checked path helpers and atomic file replacement on real files in
 * a temporary folder. Test seams inject the faults: one caps the bytes moved per transfer, one
 * makes a chosen operation fail after a given number of successes, and one supplies the random
 * bytes for temporary names. These settings outlive the call that made them, so tests reset them
 * where later steps need working operations, and the fixture clears them at the end. The atomic
 * write tests check the target's content and also list the whole folder, which exposes forgotten
 * temporaries.
 */
#include "Base/File/VAtomicWriteFile.h"
#include "Base/File/VFile.h"
#include "Base/Platform/VFileIo.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

// Every test leaves the fault seams clean, whatever it asserted.
class FileFixture : public ::testing::Test {
protected:
    // Runs even after a failed ASSERT has left the test body early, so a fault armed there can't
    // leak into the next test. The null pointer takes the test's random source out again.
    void TearDown() override {
        VFileIoResetFaultsForTesting();
        VAtomicWriteSetRandomSourceForTesting(nullptr);
    }
    std::string Path(const std::string& name) const { return dir_.File(name); }
    // Names are sorted because readdir gives no order, which lets callers compare against a fixed
    // list. Hidden files are included, just the two dot entries are left out. A folder that can't
    // be opened yields an empty list.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir_.Path().c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    // A failed read is recorded as a test failure, but the caller goes on with whatever bytes it
    // got.
    static Bytes Contents(const std::string& path) {
        Bytes b;
        EXPECT_TRUE(vtest::ReadFile(path, b)) << path;
        return b;
    }
    // Sets a file's (or folder's) modification time, in Unix seconds.
    static bool SetModified(const std::string& path, time_t when) {
        // utimensat takes the access time first and the modification time second; both are set to
        // the same moment.
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    }
    static Bytes AsBytes(const VByteBuffer& b) { return Bytes(b.Data(), b.Data() + b.Size()); }
    // googletest builds a new fixture object for each test, so tests don't see each other's files.
    vtest::TempDir dir_;
};

using VFileTest = FileFixture;
using AtomicWrite = FileFixture;

TEST_F(VFileTest, ReadStopsAtEndOfFileAndReportsCounts) {
    const Bytes forty = vtest::RandomBytes(40, 1);
    ASSERT_TRUE(vtest::WriteFile(Path("f"), forty));
    VFile file;
    // Starts at a value that no result below uses, so the check for -1 proves that Read stored a
    // count even though the file was closed.
    int32_t count = 7;
    EXPECT_TRUE(file.Read(10, &count).IsEmpty());
    EXPECT_EQ(count, -1);  // closed
    ASSERT_TRUE(file.OpenRead(Path("f").c_str()));
    EXPECT_TRUE(file.Read(0, &count).IsEmpty());
    EXPECT_EQ(count, 0);
    // Asking for more than the file holds is no error: 40 bytes arrive, and the next call returns
    // an empty buffer with count 0. That 0 is what tells the end of the file from a failure, which
    // gives -1.
    VByteBuffer got = file.Read(100, &count);
    EXPECT_EQ(count, 40);
    EXPECT_EQ(AsBytes(got), forty);
    EXPECT_TRUE(file.Read(100, &count).IsEmpty());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(file.Size(), 40);
}

TEST_F(VFileTest, ReadLoopsOverShortAndInterruptedReadsAndReportsFailures) {
    const Bytes data = vtest::RandomBytes(1000, 2);
    ASSERT_TRUE(vtest::WriteFile(Path("f"), data));
    VFile file;
    int32_t count = 0;

    // At most 7 bytes move per read, so 1000 bytes need at least 143 reads. The fourth one is
    // interrupted once and has to be repeated without losing or doubling data.
    VFileIoLimitTransferForTesting(7);
    VFileIoFailForTesting(kVFileIoOpRead, EINTR, 3, 1);
    ASSERT_TRUE(file.OpenRead(Path("f").c_str()));
    EXPECT_EQ(AsBytes(file.Read(2000, &count)), data);
    EXPECT_EQ(count, 1000);

    // A failure after some bytes keeps them; a failure before any byte is -1.
    ASSERT_TRUE(file.OpenRead(Path("f").c_str()));
    // Two reads pass and the third fails. The cap of 7 is still in force, so exactly 14 bytes
    // arrive before the error. The fault has no repeat limit here, so the following Read fails at
    // once and reports -1.
    VFileIoFailForTesting(kVFileIoOpRead, EIO, 2);
    EXPECT_EQ(AsBytes(file.Read(100, &count)), Bytes(data.begin(), data.begin() + 14));
    EXPECT_EQ(count, 14);
    EXPECT_TRUE(file.Read(100, &count).IsEmpty());
    EXPECT_EQ(count, -1);
}

TEST_F(VFileTest, WriteLoopsOverShortWritesAndReportsFailures) {
    const Bytes data = vtest::RandomBytes(1000, 3);
    VFile file;
    int32_t count = 0;
    EXPECT_FALSE(file.Write(VByteBuffer::FromBytes(data.data(), 10), &count));
    EXPECT_EQ(count, -1);  // closed

    ASSERT_TRUE(file.OpenWrite(Path("w").c_str(), kVFileCreateNew));
    // With 9 bytes per write the 1000 bytes take at least 112 writes, and the sixth is interrupted
    // once. Write must carry on from the right offset, which the comparison of the whole file at
    // the end confirms.
    VFileIoLimitTransferForTesting(9);
    VFileIoFailForTesting(kVFileIoOpWrite, EINTR, 5, 1);
    EXPECT_TRUE(file.Write(VByteBuffer::FromBytes(data.data(), uint32_t(data.size())), &count));
    EXPECT_EQ(count, 1000);
    // Writing an empty buffer to an open file succeeds with count 0.
    EXPECT_TRUE(file.Write(VByteBuffer(), &count));
    EXPECT_EQ(count, 0);

    // Two writes of 9 bytes pass before the disk is reported full, so Write returns false with
    // count 18. The next attempt fails before moving a byte and gives -1.
    VFileIoFailForTesting(kVFileIoOpWrite, ENOSPC, 2);
    EXPECT_FALSE(file.Write(VByteBuffer::FromBytes(data.data(), 100), &count));
    EXPECT_EQ(count, 18);
    EXPECT_FALSE(file.Write(VByteBuffer::FromBytes(data.data(), 100), &count));
    EXPECT_EQ(count, -1);
    VFileIoResetFaultsForTesting();
    ASSERT_TRUE(file.Flush());
    file.Close();
    // Bytes written before a failure stay in the file: 1000 from the first write and 18 from the
    // one that broke off.
    Bytes expect = data;
    expect.insert(expect.end(), data.begin(), data.begin() + 18);
    EXPECT_EQ(Contents(Path("w")), expect);
}

TEST_F(VFileTest, OpenWriteDispositions) {
    struct Case {
        const char* name;
        bool exists;
        VFileDisposition disposition;
        bool opens;
        // The expected size is 5 where the text hello must survive and 0 where the file is created
        // or cut. It is not looked at when the file was missing and the open was refused.
        size_t sizeAfterOpen;
    } cases[] = {
        {"create-new on existing", true, kVFileCreateNew, false, 5},
        {"create-new on missing", false, kVFileCreateNew, true, 0},
        {"create-always truncates", true, kVFileCreateAlways, true, 0},
        {"open-existing keeps", true, kVFileOpenExisting, true, 5},
        {"open-existing on missing", false, kVFileOpenExisting, false, 0},
        {"open-always keeps", true, kVFileOpenAlways, true, 5},
        {"open-always creates", false, kVFileOpenAlways, true, 0},
        {"truncate-existing", true, kVFileTruncateExisting, true, 0},
        {"truncate-existing on missing", false, kVFileTruncateExisting, false, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case gets a file name of its own, so the result of one can't serve as the starting
        // state of another.
        const std::string path = Path("d" + std::to_string(i++));
        if (c.exists) {
            ASSERT_TRUE(vtest::WriteFile(path, std::string("hello")));
        }
        VFile file;
        EXPECT_EQ(file.OpenWrite(path.c_str(), c.disposition), c.opens) << c.name;
        EXPECT_EQ(file.IsOpen(), c.opens) << c.name;
        struct stat st;
        if (c.exists || c.opens) {
            ASSERT_EQ(stat(path.c_str(), &st), 0) << c.name;
            EXPECT_EQ(size_t(st.st_size), c.sizeAfterOpen) << c.name;
        } else {
            // A refused open must not have created the file as a side effect.
            EXPECT_NE(stat(path.c_str(), &st), 0) << c.name;
        }
    }
}

TEST_F(VFileTest, OnlyRegularFilesOpenAndNothingBlocks) {
    // A plain blocking open of a FIFO for reading waits until a writer turns up, so an open
    // without protection against that would hang the test here instead of failing.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    VFile file;
    for (const char* bad : {"", "fifo", "dir", "missing"}) {
        // The empty name is passed on as an empty path and not joined to the test folder.
        const std::string path = *bad ? Path(bad) : std::string();
        EXPECT_FALSE(file.OpenRead(path.c_str())) << bad;
        // The missing name is left out because kVFileOpenAlways would rightly create it, and the
        // checks after this one expect no file there.
        if (std::strcmp(bad, "missing") != 0) {
            EXPECT_FALSE(file.OpenWrite(path.c_str(), kVFileOpenAlways)) << bad;
        }
        EXPECT_TRUE(VReadFileBytes(path.c_str()).IsEmpty()) << bad;
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_FALSE(file.OpenRead(nullptr));
    EXPECT_TRUE(VReadFileBytes(nullptr).IsEmpty());
}

TEST_F(VFileTest, AttachDetachSeekEndAndMove) {
    ASSERT_TRUE(vtest::WriteFile(Path("a"), std::string("abc")));
    VFile file;
    ASSERT_TRUE(file.OpenWrite(Path("a").c_str(), kVFileOpenExisting));
    const int64_t handle = file.Handle();
    // An Attach that closed the held handle before taking the new one would leave the object with
    // a dead descriptor in this case.
    file.Attach(handle);  // the same handle: nothing happens
    EXPECT_EQ(file.Handle(), handle);
    // kVFileOpenExisting starts at offset 0; without the seek, def would overwrite abc instead of
    // following it.
    ASSERT_TRUE(file.SeekEnd());
    int32_t count = 0;
    ASSERT_TRUE(file.Write(VByteBuffer::FromBytes("def", 3), &count));
    // Detach hands the descriptor over without closing it, so from here on the test owns it until
    // the second object takes it and closes it.
    EXPECT_EQ(file.Detach(), handle);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(fcntl(int(handle), F_GETFD), FD_CLOEXEC);  // still open, and close-on-exec
    VFile other;
    other.Attach(handle);
    other.Close();
    // fcntl returns -1 for a closed descriptor, which shows that Close really released the
    // attached handle.
    EXPECT_EQ(fcntl(int(handle), F_GETFD), -1);
    EXPECT_EQ(Contents(Path("a")), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));

    ASSERT_TRUE(vtest::WriteFile(Path("b"), std::string("old")));
    EXPECT_TRUE(VMoveFileReplace(Path("a").c_str(), Path("b").c_str()));
    // Six bytes are the content of a; the old content of b had three.
    EXPECT_EQ(Contents(Path("b")).size(), 6u);
    EXPECT_FALSE(VMoveFileReplace(nullptr, Path("b").c_str()));
}

TEST_F(VFileTest, ReadFileBytesIsAllOrNothing) {
    const Bytes data = vtest::RandomBytes(300000, 4);
    ASSERT_TRUE(vtest::WriteFile(Path("big"), data));
    ASSERT_TRUE(vtest::WriteFile(Path("empty"), std::string()));
    EXPECT_EQ(AsBytes(VReadFileBytes(Path("big").c_str())), data);
    // An empty file and a failed read both give an empty buffer, so a caller can't tell them apart
    // from the result alone.
    EXPECT_TRUE(VReadFileBytes(Path("empty").c_str()).IsEmpty());
    VFileIoLimitTransferForTesting(4096);
    // Ten reads of at most 4096 bytes succeed, then the error comes. Up to 40960 bytes had been
    // read by then, and they must be dropped rather than returned as if they were the file.
    VFileIoFailForTesting(kVFileIoOpRead, EIO, 10);
    EXPECT_TRUE(VReadFileBytes(Path("big").c_str()).IsEmpty());
}

TEST_F(VFileTest, CheckedPathWrappers) {
    const std::string d = Path("d"), f = Path("f"), dangling = Path("dangling");
    ASSERT_TRUE(vtest::WriteFile(f, std::string("x")));
    ASSERT_EQ(symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_TRUE(VMakeDir(d.c_str()));
    EXPECT_TRUE(VMakeDir(d.c_str()));   // already a directory
    EXPECT_FALSE(VMakeDir(f.c_str()));  // a file is in the way
    EXPECT_TRUE(VIsDirectory(d.c_str()));
    EXPECT_FALSE(VIsDirectory(f.c_str()));
    EXPECT_TRUE(VPathExists(f.c_str()));
    // The link itself exists but leads nowhere: the check follows links and answers for the
    // target.
    EXPECT_FALSE(VPathExists(dangling.c_str()));
    ASSERT_TRUE(vtest::WriteFile(Path("d/inner"), std::string("y")));
    EXPECT_FALSE(VRemoveDir(d.c_str()));  // not empty
    EXPECT_TRUE(VDeleteFile(Path("d/inner").c_str()));
    EXPECT_TRUE(VRemoveDir(d.c_str()));
    EXPECT_FALSE(VPathExists(d.c_str()));
    // The cast gives both list elements the type const char*; a bare nullptr next to a string
    // literal would keep the list's type from being deduced.
    for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_FALSE(VDeleteFile(bad));
        EXPECT_FALSE(VRemoveDir(bad));
        EXPECT_FALSE(VPathExists(bad));
        EXPECT_FALSE(VIsDirectory(bad));
        EXPECT_FALSE(VMakeDir(bad));
    }
}

// --- Atomic replacement ---

TEST_F(AtomicWrite, CreatesAndReplacesLeavingNothingBehind) {
    const std::string target = Path("t");
    const Bytes first = vtest::RandomBytes(1234, 5);
    const Bytes second = vtest::RandomBytes(3000000, 6);  // three chunks
    ASSERT_TRUE(VAtomicWriteFile(target.c_str(), first.data(), uint32_t(first.size()), false));
    EXPECT_EQ(Contents(target), first);
    ASSERT_TRUE(VAtomicWriteFile(target.c_str(), second.data(), uint32_t(second.size()), false));
    EXPECT_EQ(Contents(target), second);
    // A null pointer is accepted together with size 0 and leaves an empty file; with size 5,
    // further down, the same pointer is refused.
    ASSERT_TRUE(VAtomicWriteFile(target.c_str(), nullptr, 0, false));
    EXPECT_TRUE(Contents(target).empty());
    EXPECT_EQ(Entries(), std::vector<std::string>{"t"});

    EXPECT_FALSE(VAtomicWriteFile(target.c_str(), nullptr, 5, false));
    EXPECT_FALSE(VAtomicWriteFile("", first.data(), 1, false));
    EXPECT_FALSE(VAtomicWriteFile(nullptr, first.data(), 1, false));
    // Missing parent folders are not created; the write just fails.
    EXPECT_FALSE(VAtomicWriteFile(Path("no/such/folder").c_str(), first.data(), 1, false));
    EXPECT_EQ(Entries(), std::vector<std::string>{"t"});
}

// A name up to NAME_MAX can be written and replaced: the temporary's own name is cut so that it
// fits, also inside a multi-byte character.
TEST_F(AtomicWrite, LongNamesUpToTheLimitAreWritten) {
    std::string chinese;
    for (int i = 0; i < 85; ++i) chinese += "\xE6\x96\x87";  // 255 bytes
    // The temporary's suffix, .tmp- and 32 digits, takes 37 bytes, and 255 - 37 = 218. So 219 is
    // the shortest name that has to be cut, and for the three-byte characters a cut at 218 falls
    // inside one, since 72 * 3 = 216.
    for (const std::string& name : {std::string(255, 'n'), std::string(219, 'a'), chinese}) {
        const std::string target = Path(name);
        for (const char* text : {"one", "second"}) {
            ASSERT_TRUE(VAtomicWriteFile(target.c_str(), text, uint32_t(strlen(text)), false)) << name.size();
            // Repeats the write with the keep-aside flag set; the listing below shows that no
            // aside copy stays behind with such long names either.
            ASSERT_TRUE(VAtomicWriteFile(target.c_str(), text, uint32_t(strlen(text)), true)) << name.size();
            EXPECT_EQ(Contents(target), Bytes(text, text + strlen(text)));
        }
        EXPECT_EQ(Entries(), std::vector<std::string>{name});
        ASSERT_TRUE(VDeleteFile(target.c_str()));
    }
}

TEST_F(AtomicWrite, AnyFailureRemovesTheTemporaryAndKeepsTheTarget) {
    const std::string target = Path("t");
    const Bytes old = vtest::RandomBytes(100, 7);
    const Bytes data = vtest::RandomBytes(2200000, 8);  // three chunks
    struct Case {
        const char* name;
        VFileIoOp op;
        int error;
        // Number of calls of this operation that succeed before the fault starts.
        int32_t after;
        bool succeeds;
    } cases[] = {
        {"open fails for every name", kVFileIoOpOpen, EACCES, 0, false},
        {"first chunk fails", kVFileIoOpWrite, ENOSPC, 0, false},
        {"third chunk fails", kVFileIoOpWrite, ENOSPC, 2, false},
        {"three chunks are all it takes", kVFileIoOpWrite, ENOSPC, 3, true},
        {"flush fails", kVFileIoOpSync, EIO, 0, false},
        {"rename fails", kVFileIoOpRename, EXDEV, 0, false},
        {"interrupted write is retried", kVFileIoOpWrite, EINTR, 1, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(vtest::WriteFile(target, old));
        // The interruption must happen just once: it is retried, so an endless run of EINTR would
        // keep the writer looping. The other errors persist, which also defeats attempts under
        // further temporary names. With after == 2 the third chunk fails; with after == 3 a fourth
        // write would fail, and the success shows there is none.
        VFileIoFailForTesting(c.op, c.error, c.after, c.error == EINTR ? 1 : INT32_MAX);
        EXPECT_EQ(VAtomicWriteFile(target.c_str(), data.data(), uint32_t(data.size()), false), c.succeeds)
            << c.name;
        VFileIoResetFaultsForTesting();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
        EXPECT_TRUE(Contents(target) == (c.succeeds ? data : old)) << c.name;
        EXPECT_EQ(Entries(), std::vector<std::string>{"t"}) << c.name;
    }
}

// A failing flush shows whether the write flushed: only a brand-new file written with kSkip may
// go without; a file being replaced is flushed whatever the caller asked, so that a crash never
// leaves its name on a short new file.
TEST_F(AtomicWrite, OnlyANewFileMaySkipTheFlush) {
    const std::string target = Path("t");
    const char* text = "new";
    // The stream writer calls this with the opened file and the context pointer, here the three
    // letters of text. Its result decides the outcome, so a short write has to return false.
    auto write = [](void* context, VFile& file) {
        VByteBuffer bytes = VByteBuffer::FromBytes(context, 3);
        int32_t written = 0;
        return file.Write(static_cast<VByteBuffer&&>(bytes), &written) && written == 3;
    };
    const struct {
        const char* name;
        bool exists;
        VAtomicNewFileSync sync;
        bool flushed;
    } cases[] = {
        {"new file, skip", false, VAtomicNewFileSync::kSkip, false},
        {"new file, flush", false, VAtomicNewFileSync::kFlush, true},
        {"replacement, skip asked", true, VAtomicNewFileSync::kSkip, true},
        {"replacement, flush", true, VAtomicNewFileSync::kFlush, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)VDeleteFile(target.c_str());
        if (c.exists) {
            ASSERT_TRUE(vtest::WriteFile(target, std::string("old")));
        }
        // With the very first flush failing, the result tells whether one took place: success
        // means the flush was skipped, failure means it was attempted.
        VFileIoFailForTesting(kVFileIoOpSync, EIO, 0);
        const bool ok = VAtomicWriteStream(target.c_str(), write, const_cast<char*>(text), false, 0, c.sync);
        VFileIoResetFaultsForTesting();
        EXPECT_EQ(ok, !c.flushed) << c.name;
        // When a new file's flush fails there is no target to read, so the content is checked just
        // in the other cases: new after success, old after a failed replacement.
        if (ok || c.exists) {
            EXPECT_EQ(Contents(target), ok ? Bytes({'n', 'e', 'w'}) : Bytes({'o', 'l', 'd'})) << c.name;
        }
        // No temporary is left behind either way.
        EXPECT_EQ(Entries(), ok || c.exists ? std::vector<std::string>{"t"} : std::vector<std::string>{})
            << c.name;
    }
}

TEST_F(AtomicWrite, RandomNamesAvoidStaleTemporariesAndFailureOfRandomnessWritesNothing) {
    const std::string target = Path("t");
    // The name that 16 zero bytes from the random source produce, two hex digits per byte.
    const std::string zeros = "t.tmp-" + std::string(32, '0');
    ASSERT_TRUE(vtest::WriteFile(Path(zeros), std::string("stale")));
    // Changed after the writes below begin: the temporary of a write still running, kept.
    ASSERT_TRUE(SetModified(Path(zeros), time(nullptr) + 3600));

    // The first two names collide with the stale file; the third is fresh.
    static int calls;
    // The counter is static because the random source is a plain function pointer and its lambda
    // can't capture. Setting it here, not just at the definition, keeps the count right if the
    // test is repeated in one process.
    calls = 0;
    VAtomicWriteSetRandomSourceForTesting([](void* buffer, int32_t n) {
        // Calls 1 and 2 give the all-zero name that is already taken; from call 3 on the name
        // consists of the digit 1.
        std::memset(buffer, ++calls <= 2 ? 0 : 0x11, size_t(n));
        return true;
    });
    ASSERT_TRUE(VAtomicWriteFile(target.c_str(), "new", 3, false));
    // One call for each name tried: two collisions and the one that worked.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(Contents(target), Bytes({'n', 'e', 'w'}));
    EXPECT_EQ(Contents(Path(zeros)), Bytes({'s', 't', 'a', 'l', 'e'}));

    // Four collisions in a row give up.
    VAtomicWriteSetRandomSourceForTesting([](void* buffer, int32_t n) {
        std::memset(buffer, 0, size_t(n));
        return true;
    });
    EXPECT_FALSE(VAtomicWriteFile(target.c_str(), "xyz", 3, false));

    // Without random bytes there is no fallback name: the write fails before a file is created, so
    // fresh does not appear in the listing.
    VAtomicWriteSetRandomSourceForTesting([](void*, int32_t) { return false; });
    EXPECT_FALSE(VAtomicWriteFile(Path("fresh").c_str(), "abc", 3, false));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"t", zeros}));
    EXPECT_EQ(Contents(target), Bytes({'n', 'e', 'w'}));
}

// A write killed before its rename leaves its temporary behind; the next successful write of the
// same file removes such leftovers, and only those.
TEST_F(AtomicWrite, LeftoverTemporariesOfTheSameFileGoWithTheNextWrite) {
    const std::string hex(32, 'a');
    // Both match the writer's pattern exactly: the target's name, .tmp- and 32 lowercase hex
    // digits.
    const std::vector<std::string> stale = {"t.tmp-" + hex, "t.tmp-0123456789abcdef0123456789abcdef"};
    const std::vector<std::string> kept = {
        "t.tmp-" + std::string(32, 'A'),  // not a name this writer makes
        "t.tmp-" + hex + "0",             // one digit too many
        "tt.tmp-" + hex,                  // another file's
        "u.tmp-" + hex,
        "t.tmp-" + std::string(31, 'a'),
        "t.old",
    };
    for (const std::string& name : stale) ASSERT_TRUE(vtest::WriteFile(Path(name), std::string("x")));
    for (const std::string& name : kept) ASSERT_TRUE(vtest::WriteFile(Path(name), std::string("x")));
    const std::string recent = "t.tmp-" + std::string(32, 'b');  // a write still running elsewhere
    ASSERT_TRUE(vtest::WriteFile(Path(recent), std::string("x")));
    ASSERT_TRUE(SetModified(Path(recent), time(nullptr) + 3600));
    // Its name fits the pattern and it is made old below, so what spares it is that it is a folder
    // and not a file.
    const std::string folder = "t.tmp-" + std::string(32, 'c');
    ASSERT_EQ(mkdir(Path(folder).c_str(), 0700), 0);
    // The leftovers were created a moment ago; an hour is taken off their times so that they count
    // as older than the write that follows.
    for (const std::string& name : stale) ASSERT_TRUE(SetModified(Path(name), time(nullptr) - 3600));
    ASSERT_TRUE(SetModified(Path(folder), time(nullptr) - 3600));

    // A failed write removes nothing.
    VFileIoFailForTesting(kVFileIoOpRename, EXDEV, 0);
    EXPECT_FALSE(VAtomicWriteFile(Path("t").c_str(), "new", 3, false));
    VFileIoResetFaultsForTesting();
    // The 2 stands for the recent file and the folder, 10 entries in total. Neither the target nor
    // a temporary of the failed write may be among them.
    EXPECT_EQ(Entries().size(), stale.size() + kept.size() + 2);

    ASSERT_TRUE(VAtomicWriteFile(Path("t").c_str(), "new", 3, false));
    std::vector<std::string> expected = kept;
    expected.push_back(recent);
    expected.push_back(folder);
    expected.push_back("t");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(), expected);
}

TEST_F(AtomicWrite, KeepsPermissionBitsAndNeverReplacesWhatIsNotARegularFile) {
    const std::string target = Path("t");
    ASSERT_TRUE(vtest::WriteFile(target, std::string("old")));
    // 0751 has execute bits, which a newly created file would not get from the usual 0666, so the
    // mode must be carried over from the old file.
    for (mode_t mode : {0600, 0640, 0751}) {
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        ASSERT_TRUE(VAtomicWriteFile(target.c_str(), "new", 3, false));
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    // A new file gets the usual mode for new files.
    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_TRUE(VAtomicWriteFile(Path("n").c_str(), "x", 1, false));
    struct stat st;
    ASSERT_EQ(stat(Path("n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // A mode asked for applies to a new file only; an existing one keeps its own.
    ASSERT_TRUE(VAtomicWriteFile(Path("p").c_str(), "x", 1, false, 0600));
    ASSERT_EQ(stat(Path("p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(VAtomicWriteFile(Path("n").c_str(), "y", 1, false, 0600));
    ASSERT_EQ(stat(Path("n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // Removed so that p does not turn up in the folder listing at the end.
    ASSERT_EQ(std::remove(Path("p").c_str()), 0);

    ASSERT_EQ(symlink(target.c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // The link is refused although its target is a regular file: replacing by rename would put a
    // file in the link's place.
    for (const char* name : {"link", "dir", "fifo"})
        EXPECT_FALSE(VAtomicWriteFile(Path(name).c_str(), "bad", 3, false)) << name;
    EXPECT_EQ(Contents(target), Bytes({'n', 'e', 'w'}));
    struct stat link;
    // lstat looks at the link itself, where stat would report the file behind it.
    ASSERT_EQ(lstat(Path("link").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"dir", "fifo", "link", "n", "t"}));
}

TEST_F(AtomicWrite, KeepAsideRetriesAFailedRenameWithoutTouchingOtherFiles) {
    const std::string target = Path("t");
    ASSERT_TRUE(vtest::WriteFile(target, std::string("old")));
    // A file already named like the first aside candidate is someone else's and stays.
    ASSERT_TRUE(vtest::WriteFile(Path("t.old"), std::string("mine")));

    // One failing rename is enough to fail a write without the keep-aside flag.
    VFileIoFailForTesting(kVFileIoOpRename, EBUSY, 0, 1);
    EXPECT_FALSE(VAtomicWriteFile(target.c_str(), "new", 3, false));
    EXPECT_EQ(Contents(target), Bytes({'o', 'l', 'd'}));

    // With the flag set, the same single failure leads to a second attempt: the old file is moved
    // out of the way and the new one renamed into place. As t.old is taken, another aside name
    // must be used, and the listing shows that it is gone afterwards.
    VFileIoFailForTesting(kVFileIoOpRename, EBUSY, 0, 1);
    EXPECT_TRUE(VAtomicWriteFile(target.c_str(), "new", 3, true));
    EXPECT_EQ(Contents(target), Bytes({'n', 'e', 'w'}));
    EXPECT_EQ(Contents(Path("t.old")), Bytes({'m', 'i', 'n', 'e'}));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"t", "t.old"}));

    // Every rename fails: the old file stays where it is and nothing else is left.
    VFileIoFailForTesting(kVFileIoOpRename, EBUSY, 0);
    // Here moving the old file aside fails too, so the write has to give up with the target still
    // in place and its own temporary removed.
    EXPECT_FALSE(VAtomicWriteFile(target.c_str(), "abc", 3, true));
    VFileIoResetFaultsForTesting();
    EXPECT_EQ(Contents(target), Bytes({'n', 'e', 'w'}));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"t", "t.old"}));
}

}  // namespace
