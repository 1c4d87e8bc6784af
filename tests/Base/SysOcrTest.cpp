// The private page-image file the OCR layer writes: a fresh name per call, mode 0600, nothing left
// behind on failure.
#include "Base/Platform/VSysOcr.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

TEST(SysOcr, UniqueFileIsPrivateAndFresh) {
    vtest::TempDir dir;
    const uint8_t bytes[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
    char first[512], second[512];
    // A trailing separator on the folder is allowed, as the temporary folder comes with one.
    ASSERT_TRUE(VSysWriteUniqueFile((dir.Path() + "/").c_str(), "ovpdf_ocr_page", ".png", bytes, sizeof bytes,
                                    first, sizeof first));
    ASSERT_TRUE(VSysWriteUniqueFile(dir.Path().c_str(), "ovpdf_ocr_page", ".png", bytes, sizeof bytes, second,
                                    sizeof second));
    EXPECT_STRNE(first, second);
    for (const char* path : {first, second}) {
        const std::string name = std::filesystem::path(path).filename().string();
        EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dir.Path()));
        EXPECT_EQ(name.rfind("ovpdf_ocr_page", 0), 0u) << name;
        EXPECT_EQ(name.size(), std::string("ovpdf_ocr_page").size() + 6 + 4) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".png");
        struct stat info {};
        ASSERT_EQ(lstat(path, &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        vtest::Bytes read;
        ASSERT_TRUE(vtest::ReadFile(path, read));
        EXPECT_EQ(read, vtest::Bytes(bytes, bytes + sizeof bytes));
    }
}

TEST(SysOcr, UniqueFileRefusals) {
    vtest::TempDir dir;
    const uint8_t bytes[] = {1, 2, 3};
    char path[64] = "unchanged";
    // A missing folder, a path buffer too small for the name, no data for a size.
    EXPECT_FALSE(
        VSysWriteUniqueFile((dir.Path() + "/missing").c_str(), "p", ".png", bytes, 3, path, sizeof path));
    EXPECT_FALSE(VSysWriteUniqueFile(dir.Path().c_str(), "p", ".png", bytes, 3, path, 8));
    EXPECT_FALSE(VSysWriteUniqueFile(dir.Path().c_str(), "p", ".png", nullptr, 3, path, sizeof path));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

}  // namespace
