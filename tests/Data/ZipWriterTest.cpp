// ZIP writer: archives checked by the reference tools (unzip -t, zipinfo, python zipfile) and
// the record layout for the cases the tools cannot tell apart.
#include "Data/Archive/VZipFile.h"
#include "Data/Compress/VDeflate.h"
#include "support/TestSupport.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

using vtest::ToBytes;

// Reads two bytes in little-endian order, the order ZIP records use. Nothing checks the range, so
// the caller must know that at + 1 lies inside the buffer.
uint32_t U16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
// Joins two U16 halves, low half first: the bytes 50 4B 03 04 read as 0x04034B50. U16 returns an
// unsigned 32-bit value, so the shift by 16 cannot overflow a signed int.
uint32_t U32(const Bytes& b, size_t at) { return U16(b, at) | (U16(b, at + 2) << 16); }

struct Item {
    std::string name;
    Bytes data;
    bool compress;
};

// The entries only borrow the names and bytes held by the items, so the items must stay alive and
// unchanged until BuildArchive returns. A refused archive comes back as an empty vector, which
// callers test for.
Bytes Build(const std::vector<Item>& items) {
    std::vector<VZipWriteEntry> entries(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        entries[i].name = items[i].name.c_str();
        // data() of an empty vector may or may not be null. Passing null explicitly makes an empty
        // item always test the case of no pointer with length 0.
        entries[i].data = items[i].data.empty() ? nullptr : items[i].data.data();
        entries[i].length = uint32_t(items[i].data.size());
        entries[i].compress = items[i].compress;
    }
    return ToBytes(VZipFile::BuildArchive(entries.data(), uint32_t(entries.size())));
}

// Callers rely on the order: index 1 must stay the large text item, because other tests fetch it
// by position.
std::vector<Item> SampleItems() {
    Bytes text;
    // The number repeats every 97 lines, or 2997 bytes, well within deflate's 32 KB window, so the
    // 92,690 bytes of text are sure to shrink.
    for (int i = 0; i < 3000; ++i) {
        const std::string line = "line " + std::to_string(i % 97) + " of the sample document\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    return {
        {"mimetype", Bytes{'a', 'p', 'p', 'l', 'i', 'c', 'a', 't', 'i', 'o', 'n'}, false},
        {"OEBPS/text.txt", text, true},
        {"noise.bin", vtest::RandomBytes(70000, 3), true},
        {"empty.txt", {}, true},
        {"caf\xC3\xA9/na\xC3\xAFve.txt", Bytes(1000, 'x'), true},        // two-byte UTF-8
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", Bytes{'j', 'p'}, false},        // three-byte UTF-8
        {"\xF0\x9F\x98\x80.txt", Bytes{'e', 'm', 'o', 'j', 'i'}, true},  // four-byte UTF-8
    };
}

TEST(ZipWriter, ReferenceToolsAcceptTheArchive) {
    VTEST_REQUIRE_TOOL("unzip");
    VTEST_REQUIRE_TOOL("zipinfo");
    VTEST_REQUIRE_TOOL("python3");
    const std::vector<Item> items = SampleItems();
    const Bytes archive = Build(items);
    ASSERT_FALSE(archive.empty());
    vtest::TempDir dir;
    const std::string path = dir.File("out.zip");
    ASSERT_TRUE(vtest::WriteFile(path, archive));

    // The -t option inflates every member and checks its CRC-32, so exit code 0 covers the
    // contents as well as the records.
    const vtest::ToolResult test = vtest::RunTool({"unzip", "-t", path});
    EXPECT_EQ(test.exitCode, 0) << std::string(test.out.begin(), test.out.end()) << test.err;
    const vtest::ToolResult info = vtest::RunTool({"zipinfo", path});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    // The -p option writes the member's bare bytes to standard output, with no file names mixed
    // in, so they can be compared directly.
    const vtest::ToolResult one = vtest::RunTool({"unzip", "-p", path, "OEBPS/text.txt"});
    EXPECT_EQ(one.out, items[1].data);

    // Python reads every name (as UTF-8 where flagged) and every byte back.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    sys.stdout.buffer.write(i.filename.encode('utf-8') + b'\\0' + str(i.compress_type).encode() +\n"
        "        b'\\0' + str(i.flag_bits & 0x800).encode() + b'\\0' + z.read(i) + b'\\1\\2\\3')\n";
    const vtest::ToolResult py = vtest::RunTool({"python3", "-c", script, path});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    Bytes expected;
    // Rebuilds the script's output in archive order: name, method, UTF-8 flag, each followed by a
    // zero byte, then the data and the bytes 1, 2, 3. For the first item that is "mimetype", "0",
    // "0" and "application".
    for (const Item& item : items) {
        bool high = false;
        // Plain char may be signed, which would make 0xC3 negative and the comparison false; the
        // cast prevents that. One such byte means flag bit 11, 0x800, is expected, which Python
        // prints as 2048.
        for (char c : item.name) high |= uint8_t(c) >= 0x80;
        // Asking for compression is not enough: the random bytes and the very short or empty items
        // are expected to be stored with method 0. Only these two items gain from deflate.
        const bool deflated = (item.name == "OEBPS/text.txt" || item.name.rfind("caf", 0) == 0);
        const std::string head =
            item.name + '\0' + (deflated ? "8" : "0") + '\0' + (high ? "2048" : "0") + '\0';
        expected.insert(expected.end(), head.begin(), head.end());
        expected.insert(expected.end(), item.data.begin(), item.data.end());
        expected.insert(expected.end(), {1, 2, 3});
    }
    EXPECT_EQ(py.out, expected);
}

TEST(ZipWriter, OurReaderReadsItBack) {
    const std::vector<Item> items = SampleItems();
    const Bytes archive = Build(items);
    ASSERT_EQ(VZipFile::GetEntryCount(archive.data(), uint32_t(archive.size()), nullptr, nullptr),
              int32_t(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        VZipEntry e;
        ASSERT_TRUE(VZipFile::GetEntry(archive.data(), uint32_t(archive.size()), int32_t(i), &e));
        EXPECT_EQ(std::string(e.name.Data(), size_t(e.name.Length())), items[i].name);
        EXPECT_EQ(e.crc32, uint32_t(crc32(0, items[i].data.data(), uInt(items[i].data.size()))));
        // Starts false so that success has to be reported by the call. It also tells the empty
        // item's empty buffer from a failed extraction.
        bool ok = false;
        const VByteBuffer data = VZipFile::ExtractEntry(archive.data(), uint32_t(archive.size()), int32_t(i),
                                                        nullptr, &ok, nullptr);
        EXPECT_TRUE(ok) << items[i].name;
        EXPECT_EQ(ToBytes(data), items[i].data) << items[i].name;
    }
}

TEST(ZipWriter, RecordLayout) {
    // No entries: the end record alone.
    Bytes end(22, 0);
    end[0] = 0x50, end[1] = 0x4B, end[2] = 5, end[3] = 6;
    EXPECT_EQ(ToBytes(VZipFile::BuildArchive(nullptr, 0)), end);

    // Ten bytes stay stored even when compression is asked for; 1000 equal bytes are deflated;
    // an empty entry is stored with CRC 0.
    const Bytes ten = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const Bytes archive = Build({{"a", ten, true}, {"b", Bytes(1000, 7), true}, {"c", {}, true}});
    ASSERT_FALSE(archive.empty());
    size_t at = 0;
    const uint32_t methods[] = {0, 8, 0};
    // Null skips the CRC comparison against zlib: the second entry's CRC is not checked in this
    // test, and the third has its own checks for zero below.
    const Bytes* data[] = {&ten, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        // Fatal on a mismatch, since every later offset is computed from this header and would be
        // meaningless.
        ASSERT_EQ(U32(archive, at), 0x04034B50u);
        EXPECT_EQ(U16(archive, at + 4), 20u);
        EXPECT_EQ(U16(archive, at + 6), 0u);
        EXPECT_EQ(U16(archive, at + 8), methods[i]) << i;
        EXPECT_EQ(U16(archive, at + 10), 0u);
        // In the DOS date format 0x21 is day 1, month 1, year 1980 + 0. With the zero time above,
        // it keeps the output independent of the clock.
        EXPECT_EQ(U16(archive, at + 12), 0x21u);
        if (data[i]) {
            EXPECT_EQ(U32(archive, at + 14), uint32_t(crc32(0, data[i]->data(), uInt(data[i]->size()))));
        }
        if (i == 2) {
            EXPECT_EQ(U32(archive, at + 14), 0u);
            EXPECT_EQ(U32(archive, at + 18), 0u);
            EXPECT_EQ(U32(archive, at + 22), 0u);
        }
        // Steps over the 30 fixed bytes, the name and the stored data; the first entry takes 30 +
        // 1 + 10 = 41 bytes. An extra field is not counted, so writing one would make the next
        // signature check fail.
        at += 30 + U16(archive, at + 26) + U32(archive, at + 18);
    }
    ASSERT_EQ(U32(archive, at), 0x02014B50u);
    // The end record is exactly the last 22 bytes only while the archive has no trailing comment.
    const size_t eocd = archive.size() - 22;
    EXPECT_EQ(U32(archive, eocd), 0x06054B50u);
    EXPECT_EQ(U16(archive, eocd + 8), 3u);
    EXPECT_EQ(U32(archive, eocd + 16), uint32_t(at));
    // The central directory must fill the whole gap between the last entry's data and the end
    // record.
    EXPECT_EQ(U32(archive, eocd + 12), uint32_t(eocd - at));
}

// An entry the caller deflated already is stored as it stands, with the caller's CRC-32 and size;
// unzip and python check both against the data they inflate.
TEST(ZipWriter, TakesAReadyDeflatedEntry) {
    VTEST_REQUIRE_TOOL("unzip");
    VTEST_REQUIRE_TOOL("python3");
    const Bytes text = SampleItems()[1].data;
    const VByteBuffer stream = VDeflateRaw(text.data(), int32_t(text.size()), 6);
    std::vector<VZipWriteEntry> entries(2);
    entries[0].name = "plain.txt";
    entries[0].data = text.data();
    entries[0].length = uint32_t(text.size());
    entries[0].compress = true;
    entries[1].name = "ready.txt";
    entries[1].data = stream.Data();
    // This is the deflated size; the original size goes in inflatedLength. The stream buffer must
    // outlive both BuildArchive calls, because the entry points into it.
    entries[1].length = stream.Size();
    entries[1].compress = true;  // ignored: the bytes are not deflated again
    entries[1].deflated = true;
    entries[1].crc = uint32_t(crc32(0, text.data(), uInt(text.size())));
    entries[1].inflatedLength = uint32_t(text.size());
    const Bytes archive = ToBytes(VZipFile::BuildArchive(entries.data(), 2));
    ASSERT_FALSE(archive.empty());
    // Both entries hold the same stream: the one-pass encoder made both.
    const size_t second = 30 + 9 + U32(archive, 18);
    // The offset of the second header relies on "plain.txt" being 9 characters long. "ready.txt"
    // has the same length, so 30 + 9 also skips to the data of either entry below.
    EXPECT_EQ(U16(archive, second + 8), 8u);
    EXPECT_EQ(U32(archive, second + 14), entries[1].crc);
    EXPECT_EQ(U32(archive, second + 18), stream.Size());
    EXPECT_EQ(U32(archive, second + 22), uint32_t(text.size()));
    EXPECT_TRUE(Bytes(archive.begin() + 30 + 9, archive.begin() + second) ==
                Bytes(archive.begin() + second + 30 + 9, archive.begin() + second + 30 + 9 + stream.Size()));

    vtest::TempDir dir;
    const std::string path = dir.File("ready.zip");
    ASSERT_TRUE(vtest::WriteFile(path, archive));
    const vtest::ToolResult test = vtest::RunTool({"unzip", "-t", path});
    EXPECT_EQ(test.exitCode, 0) << std::string(test.out.begin(), test.out.end()) << test.err;
    const vtest::ToolResult py = vtest::RunTool(
        {"python3", "-c",
         "import sys, zipfile\nsys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read('ready.txt'))",
         path});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(py.out, text);

    // A wrong CRC-32 is the caller's to answer for, but readers catch it.
    entries[1].crc ^= 1;
    // The archive is still built, since the writer copies the given CRC without inflating the
    // stream to compare it.
    const Bytes broken = ToBytes(VZipFile::BuildArchive(entries.data(), 2));
    bool ok = true;
    (void)VZipFile::ExtractEntry(broken.data(), uint32_t(broken.size()), 1, nullptr, &ok, nullptr);
    EXPECT_FALSE(ok);
    // An empty stream is no deflate stream at all.
    entries[1].length = 0;
    EXPECT_TRUE(VZipFile::BuildArchive(entries.data(), 2).IsEmpty());
}

// One entry is changed step by step, so each check depends on the fields set before it. The
// accepted case in the middle shows that name, data and length are then valid, and that the next
// refusal comes from the length alone.
TEST(ZipWriter, RefusedInputs) {
    const uint8_t byte = 1;
    VZipWriteEntry e;
    e.name = "";
    EXPECT_TRUE(VZipFile::BuildArchive(&e, 1).IsEmpty());
    e.name = nullptr;
    EXPECT_TRUE(VZipFile::BuildArchive(&e, 1).IsEmpty());
    e.name = "x";
    e.length = 1;  // no data
    EXPECT_TRUE(VZipFile::BuildArchive(&e, 1).IsEmpty());
    e.data = &byte;
    EXPECT_FALSE(VZipFile::BuildArchive(&e, 1).IsEmpty());
    // Only one byte stands behind the pointer, so the length must be refused before any data is
    // read.
    e.length = 0x80000000u;
    EXPECT_TRUE(VZipFile::BuildArchive(&e, 1).IsEmpty());
    // A null array is refused only with a nonzero count; with count 0 it gives the bare end
    // record.
    EXPECT_TRUE(VZipFile::BuildArchive(nullptr, 1).IsEmpty());

    // The name length is a 16-bit field, so 65535 is the longest that fits and 65536 would wrap to
    // 0.
    const std::string longName(65536, 'n');
    const std::string maxName(65535, 'n');
    VZipWriteEntry named;
    named.name = longName.c_str();
    EXPECT_TRUE(VZipFile::BuildArchive(&named, 1).IsEmpty());
    named.name = maxName.c_str();
    EXPECT_FALSE(VZipFile::BuildArchive(&named, 1).IsEmpty());

    // 65535 entries are the most one end record can count.
    std::vector<VZipWriteEntry> many(65536);
    // All entries share one name, so this also relies on the writer accepting duplicates.
    for (VZipWriteEntry& m : many) m.name = "m";
    EXPECT_TRUE(VZipFile::BuildArchive(many.data(), 65536).IsEmpty());
    const Bytes full = ToBytes(VZipFile::BuildArchive(many.data(), 65535));
    ASSERT_FALSE(full.empty());
    // Size minus 14 is offset 8 of the 22-byte end record, the 16-bit entry count.
    EXPECT_EQ(U16(full, full.size() - 14), 65535u);
}

}  // namespace
