/*
 * Runs the load, probe and save paths of VFormatFile against a tiny format whose hooks count their
 * calls. Loads take input from temporary files or buffers, and the tests read the outcome from the
 * return value, error code, message and loaded flag. Saving goes the other way: the payload kept
 * by a successful load is serialized again and the bytes on disk are compared. The call counters
 * show which inputs the base class turns down before a format hook sees them.
 */
#include "Base/File/VFormatFile.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A toy format: files that start with "TOY" and carry a payload after it.
class ToyFile : public VFormatFile {
public:
    int parseCalls = 0;
    int probeCalls = 0;
    VByteBuffer payload;
    // Makes Serialize return an empty buffer, which SaveFile has to report as a failure.
    bool serializeNothing = false;

    bool Parse(const uint8_t* data, int32_t length) override {
        ++parseCalls;
        ClearError();
        // The length is tested first so that memcmp never reads past a short buffer: "xx" with
        // length 2 is rejected without any comparison.
        if (length < 3 || std::memcmp(data, "TOY", 3) != 0) {
            SetError(kErrorNotThisFormat, "not a toy file");
            return false;
        }
        // Keeps what follows the three marker bytes: "TOYdata" leaves the 4 bytes "data", and a
        // bare "TOY" leaves a length of 0.
        payload = VByteBuffer::FromBytes(data + 3, uint32_t(length - 3));
        SetLoaded(true);
        return true;
    }
    VByteBuffer Serialize() override {
        if (serializeNothing) return VByteBuffer();
        VByteBuffer out;
        if (!out.Allocate(payload.Size() + 3)) return VByteBuffer();
        std::memcpy(out.MutableData(), "TOY", 3);
        // Skipped for an empty payload, so memcpy is not handed the data pointer of an empty
        // buffer.
        if (payload.Size()) std::memcpy(out.MutableData() + 3, payload.Data(), payload.Size());
        return out;
    }
    bool ProbeBytes(const uint8_t* data, int32_t length) override {
        ++probeCalls;
        return length >= 3 && std::memcmp(data, "TOY", 3) == 0;
    }
    const char* FormatName() const override { return "TOY"; }
    const char* MimeType() const override { return "application/x-toy"; }
    VVariantMap* HeaderFields() override { return nullptr; }
};

std::string Msg(const VFormatFile& f) { return f.ErrorMessage().Data(); }

TEST(FormatFile, LoadingErrors) {
    vtest::TempDir dir;
    ToyFile toy;
    EXPECT_FALSE(toy.LoadFile(""));
    EXPECT_EQ(toy.ErrorCode(), VFormatFile::kErrorInvalidArgument);
    EXPECT_EQ(Msg(toy), "invalid file path");
    EXPECT_FALSE(toy.LoadFile(nullptr));
    EXPECT_FALSE(toy.LoadFile(dir.File("missing").c_str()));
    EXPECT_EQ(toy.ErrorCode(), VFormatFile::kErrorInputMissing);
    EXPECT_EQ(Msg(toy), "file not found or empty");
    ASSERT_TRUE(vtest::WriteFile(dir.File("empty"), ""));
    EXPECT_FALSE(toy.LoadFile(dir.File("empty").c_str()));
    EXPECT_EQ(toy.ErrorCode(), VFormatFile::kErrorInputMissing);
    EXPECT_FALSE(toy.LoadBuffer(VByteBuffer()));
    EXPECT_EQ(toy.ErrorCode(), VFormatFile::kErrorInputMissing);
    EXPECT_EQ(Msg(toy), "buffer is empty");
    // The five failed loads above were all settled before Parse, so the error codes come from the
    // base class and not from the toy format.
    EXPECT_EQ(toy.parseCalls, 0);
    EXPECT_FALSE(toy.IsLoaded());

    ASSERT_TRUE(vtest::WriteFile(dir.File("bad"), "NOPE"));
    EXPECT_FALSE(toy.LoadFile(dir.File("bad").c_str()));
    EXPECT_EQ(toy.ErrorCode(), VFormatFile::kErrorNotThisFormat);
    ASSERT_TRUE(vtest::WriteFile(dir.File("good"), "TOYdata"));
    EXPECT_TRUE(toy.LoadFile(dir.File("good").c_str()));
    EXPECT_TRUE(toy.IsLoaded());
    EXPECT_EQ(toy.ErrorCode(), VFormatFile::kErrorNone);
    EXPECT_EQ(Msg(toy), "");
    // A failed reload leaves the object not loaded with the new error.
    EXPECT_FALSE(toy.Load(VByteBuffer::FromBytes("xx", 2)));
    EXPECT_FALSE(toy.IsLoaded());
    EXPECT_EQ(toy.ErrorCode(), VFormatFile::kErrorNotThisFormat);
}

TEST(FormatFile, ProbeSkipsEmptyInput) {
    ToyFile toy;
    EXPECT_FALSE(toy.Probe(VByteBuffer()));
    // An empty buffer is answered with false without asking the format.
    EXPECT_EQ(toy.probeCalls, 0);
    EXPECT_TRUE(toy.Probe(VByteBuffer::FromBytes("TOY!", 4)));
    EXPECT_EQ(toy.ErrorCode(), VFormatFile::kErrorNone);
}

TEST(FormatFile, SaveReplacesAtomicallyAndCleansUp) {
    vtest::TempDir dir;
    const std::string path = dir.File("out.toy");
    ToyFile toy;
    ASSERT_TRUE(toy.LoadBuffer(VByteBuffer::FromBytes("TOYnew", 6)));
    ASSERT_TRUE(vtest::WriteFile(path, "old"));
    // The leftover sits at the target's name plus ".tmp". It must neither block the save nor still
    // be there afterwards.
    ASSERT_TRUE(vtest::WriteFile(path + ".tmp", "stale temporary from an interrupted save"));
    EXPECT_TRUE(toy.SaveFile(path.c_str()));
    vtest::Bytes got;
    ASSERT_TRUE(vtest::ReadFile(path, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "TOYnew");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

    toy.serializeNothing = true;
    EXPECT_FALSE(toy.SaveFile(dir.File("never").c_str()));
    // access() returns 0 when the path exists, so a nonzero result shows that the failed save
    // created no target.
    EXPECT_NE(access(dir.File("never").c_str(), F_OK), 0);
    EXPECT_FALSE(toy.SaveFile(""));
    toy.serializeNothing = false;

    // Never replaces a folder or a link.
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
    EXPECT_FALSE(toy.SaveFile(dir.File("folder").c_str()));
    ASSERT_EQ(symlink(path.c_str(), dir.File("link").c_str()), 0);
    EXPECT_FALSE(toy.SaveFile(dir.File("link").c_str()));
    struct stat st;
    // lstat looks at the link itself. stat would follow it to out.toy, and the test could not tell
    // whether the link had been replaced.
    ASSERT_EQ(lstat(dir.File("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A failed save into a missing folder leaves no temporary behind.
    EXPECT_FALSE(toy.SaveFile(dir.File("nofolder/x").c_str()));
}

TEST(FormatFile, DestroyWithFreeFlag) {
    // Has to come from new, because Destroy(1) stands in for delete here and the pointer is dead
    // after it.
    ToyFile* toy = new ToyFile();
    ASSERT_NE(toy, nullptr);
    toy->Destroy(1);  // ASan reports a leak or a bad free if this goes wrong
}

}  // namespace
