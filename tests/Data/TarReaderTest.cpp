// TAR reader: archives made by GNU tar in each of its formats list and extract as tar itself does;
// hand-built headers pin the path, bounds and checksum rules.
#include "Data/Archive/VTarFile.h"
#include "support/TestSupport.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

using vtest::ToBytes;

// An empty input is passed as a null pointer with length 0, so the result does not depend on what
// data() gives for an empty vector.
bool Load(VTarFile& tar, const Bytes& bytes) {
    return tar.Parse(bytes.empty() ? nullptr : bytes.data(), int32_t(bytes.size()));
}

// Uses the installed tar as the judge: it writes the archive, lists it and extracts it, and the
// reader must agree on names, sizes and bytes. Serialize must then give back the archive byte for
// byte.
TEST(TarReader, GnuTarFormatsMatchTar) {
    VTEST_REQUIRE_TOOL("tar");
    vtest::TempDir dir;
    const std::string root = dir.File("in");
    ASSERT_EQ(vtest::RunTool({"mkdir", "-p", root + "/sub"}).exitCode, 0);
    ASSERT_TRUE(vtest::WriteFile(root + "/a.txt", std::string("first file\n")));
    // The sizes test block padding: 5000 bytes fill nine blocks and part of a tenth, 1024 bytes
    // fill exactly two with no padding, and the empty file has no data block.
    ASSERT_TRUE(vtest::WriteFile(root + "/sub/b.bin", vtest::RandomBytes(5000, 4)));
    ASSERT_TRUE(vtest::WriteFile(root + "/sub/exact.bin", vtest::RandomBytes(1024, 5)));
    ASSERT_TRUE(vtest::WriteFile(root + "/empty", std::string()));
    for (const char* format : {"ustar", "v7", "gnu", "pax"}) {
        const std::string path = dir.File(std::string(format) + ".tar");
        // The -C option makes tar store names relative to the folder; absolute names would be
        // refused as unsafe paths.
        const vtest::ToolResult made =
            vtest::RunTool({"tar", "--format", format, "-cf", path, "-C", root, "a.txt", "sub", "empty"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(path, bytes));
        VTarFile tar;
        ASSERT_TRUE(Load(tar, bytes)) << format << " " << tar.ErrorMessage().Data();

        // Names of the member entries (extended headers of pax and gnu are entries of their own).
        const vtest::ToolResult listed = vtest::RunTool({"tar", "-tf", path});
        std::vector<std::string> expected, ours;
        std::istringstream lines(std::string(listed.out.begin(), listed.out.end()));
        for (std::string line; std::getline(lines, line);) expected.push_back(line);
        for (int32_t i = 0; i < tar.EntryCount(); ++i) {
            VTarEntry e;
            ASSERT_TRUE(tar.GetEntryInfo(i, &e));
            // These types carry pax records or GNU long names for a following entry. The reader
            // counts them as entries but tar -tf does not list them, so they are left out of the
            // comparison.
            if (e.typeFlag == 'x' || e.typeFlag == 'g' || e.typeFlag == 'L' || e.typeFlag == 'K') continue;
            ours.push_back(e.name);
            EXPECT_EQ(e.ustar, std::strcmp(format, "v7") != 0) << format;  // gnu writes "ustar  "
            // Older archives mark a regular file with a NUL type byte instead of '0', so both
            // count. The directory entry has no data to compare.
            if (e.typeFlag == '0' || e.typeFlag == 0) {
                const vtest::ToolResult data = vtest::RunTool({"tar", "-xOf", path, e.name});
                EXPECT_EQ(ToBytes(tar.GetEntryData(i)), data.out) << format << " " << e.name;
                EXPECT_EQ(e.size, data.out.size());
            }
        }
        EXPECT_EQ(ours, expected) << format;
        EXPECT_EQ(ToBytes(tar.Serialize()), bytes);
    }
}

// One header block with a correct checksum, then the data padded to whole blocks.
Bytes Member(const std::string& name, const Bytes& data, char type = '0', const std::string& link = "") {
    Bytes block(512, 0);
    std::memcpy(block.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(&block[100]), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(&block[108]), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(&block[116]), 8, "%07o", 0);
    // Sizes are octal text, eleven digits and a NUL: 2000 bytes become 00000003720.
    std::snprintf(reinterpret_cast<char*>(&block[124]), 12, "%011o", unsigned(data.size()));
    std::snprintf(reinterpret_cast<char*>(&block[136]), 12, "%011o", 0);
    block[156] = uint8_t(type);
    std::memcpy(&block[157], link.data(), std::min<size_t>(link.size(), 100));
    // The literal is split because "\000" in one piece would read as a single octal escape. The
    // two pieces give the eight bytes of magic, NUL and version.
    std::memcpy(&block[257],
                "ustar\0"
                "00",
                8);
    // The checksum is defined over the header with its own field read as spaces, so this must come
    // after the other fields are filled and before the sum.
    std::memset(&block[148], ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : block) sum += b;
    // Six digits and a NUL take seven bytes, and the eighth keeps its space, as the format lays it
    // out.
    std::snprintf(reinterpret_cast<char*>(&block[148]), 8, "%06o", sum);
    block.insert(block.end(), data.begin(), data.end());
    // Rounds up to whole blocks: one data byte makes 513, which becomes 1024, while a header
    // without data stays at 512.
    block.resize((block.size() + 511) / 512 * 512, 0);
    return block;
}

TEST(TarReader, UnsafePathsAndBounds) {
    // The first two archives fail on the entry's own name, the other two on a link target under a
    // harmless name. Both climbing and absolute paths are covered.
    struct Case {
        Bytes archive;
        const char* message;
    } cases[] = {
        {Member("../evil.txt", {'x'}), "TAR entry has unsafe path"},
        {Member("/etc/passwd", {'x'}), "TAR entry has unsafe path"},
        {Member("ok.txt", {'x'}, '2', "../../outside"), "TAR symlink/hardlink has unsafe target"},
        {Member("ok.txt", {'x'}, '1', "/abs"), "TAR symlink/hardlink has unsafe target"},
    };
    for (const Case& c : cases) {
        VTarFile tar;
        EXPECT_FALSE(Load(tar, c.archive));
        EXPECT_STREQ(tar.ErrorMessage().Data(), c.message);
        EXPECT_EQ(tar.ErrorCode(), VFormatFile::kErrorCorrupt);
        EXPECT_FALSE(tar.IsLoaded());
    }
    // A link with an empty or safe target passes; bytes after the first zero block are ignored.
    Bytes good = Member("dir/link", {}, '2', "sibling.txt");
    const Bytes data = {'d', 'a', 't', 'a'};
    const Bytes file = Member("dir/file.txt", data);
    good.insert(good.end(), file.begin(), file.end());
    good.insert(good.end(), 512, 0);
    // The trailing 100 bytes are neither a whole block nor a valid header, so reading past the
    // zero block would make the load fail.
    good.insert(good.end(), 100, 0xEE);
    VTarFile tar;
    ASSERT_TRUE(Load(tar, good)) << tar.ErrorMessage().Data();
    EXPECT_EQ(tar.EntryCount(), 2);
    EXPECT_EQ(ToBytes(tar.GetEntryData(1)), data);
    EXPECT_TRUE(tar.GetEntryData(0).IsEmpty());
    // An index past the last entry gives an empty buffer, the same answer as for a link without
    // data.
    EXPECT_TRUE(tar.GetEntryData(2).IsEmpty());

    // Data running past the end, a broken checksum, a short input.
    Bytes cut = Member("big.bin", Bytes(2000, 1));
    // The header still promises 2000 bytes, but after the cut only 512 of them follow it.
    cut.resize(1024);
    EXPECT_FALSE(Load(tar, cut));
    EXPECT_STREQ(tar.ErrorMessage().Data(), "TAR entry exceeds archive bounds");
    Bytes bad = Member("a.txt", {'a'});
    // Changing the name after the checksum was written puts the sum off by one, enough to be
    // refused.
    bad[0] = 'b';
    EXPECT_FALSE(Load(tar, bad));
    EXPECT_STREQ(tar.ErrorMessage().Data(), "TAR first block checksum mismatch");
    EXPECT_FALSE(Load(tar, Bytes(100, 0)));
    EXPECT_EQ(tar.ErrorCode(), VFormatFile::kErrorTruncated);
    // The same damage in a later header gives another message, so a caller can tell a file that is
    // no TAR from one broken further in.
    Bytes second = Member("a.txt", {'a'});
    Bytes broken = Member("b.txt", {'b'});
    broken[0] = 'c';
    second.insert(second.end(), broken.begin(), broken.end());
    EXPECT_FALSE(Load(tar, second));
    EXPECT_STREQ(tar.ErrorMessage().Data(), "TAR mid-archive header parse failed");

    // Octal fields with leading spaces; a NUL-led field reads as 0.
    Bytes spaced = Member("s.txt", {'1', '2', '3'});
    std::memcpy(&spaced[100], "  755 \0", 8);
    std::memset(&spaced[108], 0, 8);
    // Editing the mode and uid fields made the old checksum wrong, so it is computed again in the
    // same way as in Member.
    std::memset(&spaced[148], ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += spaced[i];
    std::snprintf(reinterpret_cast<char*>(&spaced[148]), 8, "%06o", sum);
    ASSERT_TRUE(Load(tar, spaced));
    VTarEntry e;
    ASSERT_TRUE(tar.GetEntryInfo(0, &e));
    EXPECT_EQ(e.mode, 0755);
    EXPECT_EQ(e.uid, 0);
    EXPECT_TRUE(tar.ProbeBytes(spaced.data(), int32_t(spaced.size())));
    EXPECT_FALSE(tar.GetEntryInfo(1, &e));
    // A span is the header plus the data rounded up to whole blocks. For the largest 64-bit size
    // that sum would overflow, and 0 reports it.
    EXPECT_EQ(VTarFile::EntrySpan(0), 512u);
    EXPECT_EQ(VTarFile::EntrySpan(1), 1024u);
    EXPECT_EQ(VTarFile::EntrySpan(UINT64_MAX), 0u);
}

}  // namespace
