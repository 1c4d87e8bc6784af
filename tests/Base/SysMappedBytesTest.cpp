#include "Base/File/VFile.h"
#include "Base/Platform/VSysMappedBytes.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kPage = 4096;

// A file of the given size whose byte i is (i * 7 + i / 4096) & 0xff, so that every page differs;
// its times set back a day, so that a rewrite within the same clock tick still changes them.
std::string MakeFile(const vtest::TempDir& dir, const char* name, int64_t size) {
    const std::string path = dir.File(name);
    std::string bytes(size_t(size), '\0');
    for (int64_t i = 0; i < size; ++i) bytes[size_t(i)] = char((i * 7 + i / 4096) & 0xff);
    EXPECT_TRUE(vtest::WriteFile(path, bytes));
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 86400;
    times[1] = times[0];
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
}

uint8_t Expected(int64_t i) { return uint8_t((i * 7 + i / 4096) & 0xff); }

VByteBuffer Map(const std::string& path, int64_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    VByteBuffer bytes = VSysMapFileBytes(fd, size);
    close(fd);  // the view keeps what it needs
    return bytes;
}

TEST(SysMappedBytes, ViewReadsTheFileAndWritersGetCopies) {
    vtest::TempDir dir;
    const int64_t size = 5 * kPage + 123;
    const std::string path = MakeFile(dir, "a.bin", size);
    VByteBuffer bytes = Map(path, size);
    ASSERT_EQ(int64_t(bytes.Size()), size);
    EXPECT_TRUE(bytes.IsForeign());
    EXPECT_TRUE(VSysIsMappedBytes(bytes.Data() + size - 1));
    for (int64_t i = 0; i < size; i += 997) ASSERT_EQ(bytes.Data()[i], Expected(i)) << i;
    EXPECT_FALSE(VSysMappedBytesChanged(bytes));

    // Pages handed back come again from the file.
    VSysDropMappedPages(bytes.Data() + 10, size - 20);
    EXPECT_EQ(bytes.Data()[3 * kPage + 5], Expected(3 * kPage + 5));
    EXPECT_EQ(bytes.Data()[size - 1], Expected(size - 1));

    // Every way of writing to a buffer leaves the view alone and works on a copy of its own.
    VByteBuffer written = bytes;
    ASSERT_TRUE(written.PrepareWrite(10));
    VByteBuffer grown = bytes;
    ASSERT_TRUE(grown.Resize(uint32_t(size + 1)));
    grown.MutableData()[size] = 9;
    VByteBuffer alone = Map(path, size);
    ASSERT_TRUE(alone.IsForeign());
    ASSERT_TRUE(alone.PrepareWrite(10));
    EXPECT_FALSE(alone.IsForeign());
    alone.MutableData()[0] = uint8_t(~Expected(0));
    VByteBuffer wiped = Map(path, size);
    wiped.Wipe();
    EXPECT_FALSE(wiped.IsForeign());
    EXPECT_EQ(wiped.At(uint32_t(size - 1)), 0);
    VByteBuffer released = Map(path, size);
    released.SecureRelease();
    EXPECT_EQ(bytes.Data()[0], Expected(0));
    EXPECT_EQ(grown.Data()[size - 1], Expected(size - 1));
    EXPECT_EQ(grown.Data()[size], 9);

    // The last handle unmaps the view.
    const uint8_t* data = bytes.Data();
    bytes.Reset();
    written.Reset();
    EXPECT_FALSE(VSysIsMappedBytes(data));

    // Sizes that cannot be viewed.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(VSysMapFileBytes(fd, size + 1).IsEmpty());
    EXPECT_TRUE(VSysMapFileBytes(fd, 0).IsEmpty());
    EXPECT_TRUE(VSysMapFileBytes(-1, size).IsEmpty());
    close(fd);
}

// The file followed by a tail in one block: the file's bytes, then the tail's, whatever the file's
// length in pages; handing the view's pages back keeps the tail; the file and its first view are
// untouched; a buffer that is no view gives nothing.
TEST(SysMappedBytes, ViewWithTailReadsTheFileThenTheTail) {
    vtest::TempDir dir;
    for (const int64_t size : {int64_t(3 * kPage), 3 * kPage + 1, 3 * kPage + kPage - 5}) {
        SCOPED_TRACE(size);
        const std::string path = MakeFile(dir, ("t" + std::to_string(size)).c_str(), size);
        const VByteBuffer view = Map(path, size);
        ASSERT_EQ(int64_t(view.Size()), size);
        for (const int64_t tailSize : {int64_t(1), int64_t(17), 2 * kPage + 9}) {
            std::string tail(size_t(tailSize), '\0');
            for (int64_t i = 0; i < tailSize; ++i) tail[size_t(i)] = char('a' + i % 26);
            VByteBuffer joined =
                VSysMappedBytesWithTail(view, reinterpret_cast<const uint8_t*>(tail.data()), tailSize);
            ASSERT_EQ(int64_t(joined.Size()), size + tailSize) << tailSize;
            VSysDropMappedPages(joined.Data(), int64_t(joined.Size()));
            for (int64_t i = 0; i < size; ++i) ASSERT_EQ(joined.Data()[i], Expected(i)) << i;
            EXPECT_EQ(memcmp(joined.Data() + size, tail.data(), size_t(tailSize)), 0);
            EXPECT_FALSE(VSysMappedBytesChanged(joined));
        }
        EXPECT_EQ(view.Data()[size - 1], Expected(size - 1));
        vtest::Bytes file;
        ASSERT_TRUE(vtest::ReadFile(path, file));
        EXPECT_EQ(int64_t(file.size()), size);
    }
    VByteBuffer plain;
    ASSERT_TRUE(plain.Resize(64));
    const uint8_t tail[1] = {'x'};
    EXPECT_TRUE(VSysMappedBytesWithTail(plain, tail, 1).IsEmpty());
}

// Copies of a view's bytes are read from its file and leave the view's pages unmapped (so out of
// the resident size). Ranges reaching past the file, into a view's tail or in other memory, and
// a file cut short under the view, give no copy: the caller reads those bytes in place.
TEST(SysMappedBytes, CopiesComeFromTheFileWithoutMappingTheView) {
    vtest::TempDir dir;
    const int64_t size = 40 * kPage + 123;
    const std::string path = MakeFile(dir, "copy.bin", size);
    const VByteBuffer view = Map(path, size);
    ASSERT_TRUE(view.IsForeign());
    struct Case {
        int64_t at;
        int64_t length;
        bool copied;
    };
    const Case cases[] = {{0, 1, true},     {20 * kPage - 3, 9, true}, {size - 50, 50, true},
                          {0, size, true},  {size - 10, 11, false},    {size, 1, false},
                          {kPage, 0, false}};
    std::vector<uint8_t> out(size_t(size) + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.length));
        ASSERT_EQ(VSysReadMappedBytes(view.Data() + c.at, c.length, out.data()), c.copied);
        for (int64_t i = 0; c.copied && i < c.length; ++i) ASSERT_EQ(out[size_t(i)], Expected(c.at + i)) << i;
    }
    if (vtest::PageMapped(view.Data()) < 0) GTEST_SKIP() << "no /proc/self/pagemap";
    for (int64_t at = 0; at < size; at += kPage) ASSERT_EQ(vtest::PageMapped(view.Data() + at), 0) << at;
    // The probe sees a page read in place.
    EXPECT_EQ(view.Data()[3 * kPage], Expected(3 * kPage));
    EXPECT_EQ(vtest::PageMapped(view.Data() + 3 * kPage), 1);

    VByteBuffer heap;
    ASSERT_TRUE(heap.Resize(64));
    EXPECT_FALSE(VSysReadMappedBytes(heap.Data(), 8, out.data()));
    const uint8_t tail[17] = {'t'};
    const VByteBuffer joined = VSysMappedBytesWithTail(view, tail, 17);
    ASSERT_EQ(int64_t(joined.Size()), size + 17);
    EXPECT_TRUE(VSysReadMappedBytes(joined.Data() + 5, 20, out.data()));
    EXPECT_EQ(out[0], Expected(5));
    EXPECT_FALSE(VSysReadMappedBytes(joined.Data() + size - 4, 8, out.data()));

    ASSERT_EQ(truncate(path.c_str(), kPage + 10), 0);
    EXPECT_TRUE(VSysReadMappedBytes(view.Data() + kPage, 10, out.data()));
    EXPECT_FALSE(VSysReadMappedBytes(view.Data() + kPage, 11, out.data()));
    EXPECT_FALSE(VSysReadMappedBytes(view.Data() + 2 * kPage, 1, out.data()));
}

TEST(SysMappedBytes, FileCutShortReadsAsZerosAndCountsAsChanged) {
    vtest::TempDir dir;
    const int64_t size = 6 * kPage;
    const std::string path = MakeFile(dir, "cut.bin", size);
    const VByteBuffer bytes = Map(path, size);
    ASSERT_EQ(int64_t(bytes.Size()), size);
    ASSERT_EQ(truncate(path.c_str(), kPage + 10), 0);
    // The page that still holds bytes keeps them; the ones past the new end read as zeros
    // instead of ending the process.
    EXPECT_EQ(bytes.Data()[kPage + 5], Expected(kPage + 5));
    uint64_t sum = 0;
    for (int64_t i = 2 * kPage; i < size; ++i) sum += bytes.Data()[i];
    EXPECT_EQ(sum, 0u);
    EXPECT_TRUE(VSysMappedBytesChanged(bytes));
}

TEST(SysMappedBytes, RewrittenInPlaceCountsAsChanged) {
    vtest::TempDir dir;
    const int64_t size = 3 * kPage;
    const std::string path = MakeFile(dir, "same.bin", size);
    const VByteBuffer bytes = Map(path, size);
    EXPECT_FALSE(VSysMappedBytesChanged(bytes));
    // The same size, one byte different, as a program writing over its output does.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t other = uint8_t(~Expected(100));
    ASSERT_EQ(pwrite(fd, &other, 1, 100), 1);
    close(fd);
    EXPECT_EQ(bytes.Data()[100], other);
    EXPECT_TRUE(VSysMappedBytesChanged(bytes));
    // A copy in ordinary memory is never "changed".
    EXPECT_FALSE(VSysMappedBytesChanged(VByteBuffer::FromBytes(bytes.Data(), 10)));
}

TEST(SysMappedBytes, FilesToKeepAreViewedFromTheThreshold) {
    vtest::TempDir dir;
    const std::string small = MakeFile(dir, "small.bin", 3 * kPage);
    VFile file;
    ASSERT_TRUE(file.OpenRead(small.c_str()));
    const VByteBuffer read = VFileBytesToKeep(file, file.Size());
    ASSERT_EQ(read.Size(), uint32_t(3 * kPage));
    EXPECT_FALSE(read.IsForeign());
    EXPECT_EQ(read.Data()[kPage + 1], Expected(kPage + 1));

    // A sparse file of the threshold's size costs no disk.
    const std::string large = dir.File("large.bin");
    const int fd = open(large.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kVFileMapFromBytes), 0);
    ASSERT_EQ(pwrite(fd, "end", 3, kVFileMapFromBytes - 3), 3);
    close(fd);
    VFile big;
    ASSERT_TRUE(big.OpenRead(large.c_str()));
    const VByteBuffer viewed = VFileBytesToKeep(big, big.Size());
    ASSERT_EQ(int64_t(viewed.Size()), kVFileMapFromBytes);
    EXPECT_TRUE(viewed.IsForeign());
    EXPECT_EQ(std::memcmp(viewed.Data() + kVFileMapFromBytes - 3, "end", 3), 0);
    EXPECT_TRUE(VFileBytesToKeep(big, 0).IsEmpty());
}

}  // namespace
