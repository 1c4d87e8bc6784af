// ZIP reader: archives made by the reference tools at test time (zip, 7z, python zipfile) are
// extracted and compared with what unzip -p / 7z x give; hand-built archives pin the rules the
// tools never exercise.
#include "Crypto/VAes.h"
#include "Data/Archive/VZipFile.h"
#include "support/TestSupport.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

using vtest::Str;
using vtest::ToBytes;

// Makes text from fifty different words, which compresses well, and the same seed gives the same
// text. Asking for 0 bytes skips the loop and so its remainder by n.
Bytes TextBytes(size_t n, uint64_t seed) {
    Bytes out;
    const Bytes noise = vtest::RandomBytes(n, seed);
    for (size_t i = 0; out.size() < n; ++i) {
        const std::string w = "word" + std::to_string(noise[i % n] % 50) + (i % 9 ? " " : "\n");
        out.insert(out.end(), w.begin(), w.end());
    }
    // The last word may overshoot, so the text is cut to exactly n bytes.
    out.resize(n);
    return out;
}

// Holds the three results of one extraction together, so a test can check that a failure gives an
// error and no data.
struct Extracted {
    Bytes data;
    bool ok = false;
    std::string error;
};

// The index goes through unchecked, so tests can pass -1 or one past the end. A null password
// means that none was given.
Extracted Extract(const Bytes& zip, int index, const char* password = nullptr) {
    Extracted r;
    VString error;
    r.data =
        ToBytes(VZipFile::ExtractEntry(zip.data(), uint32_t(zip.size()), index, password, &r.ok, &error));
    r.error = Str(error);
    return r;
}

// A folder of files for the archivers, named as in the archive.
struct Sources {
    // The folder belongs to this object, so paths taken from it are good only while the Sources
    // object lives.
    vtest::TempDir dir;
    std::vector<std::pair<std::string, Bytes>> files;
    Sources() {
        // The contents cover data that shrinks under deflate, random data that does not, a
        // two-byte file and an empty one, so an archiver may store some entries and compress
        // others.
        files = {{"text.txt", TextBytes(50000, 1)},
                 {"random.bin", vtest::RandomBytes(3000, 2)},
                 {"small.txt", Bytes{'h', 'i'}},
                 {"empty.txt", {}}};
        // WriteFile is not given an empty vector: its data pointer may be null.
        for (const auto& f : files) {
            if (f.second.empty()) vtest::WriteFile(dir.File(f.first), std::string());
            else vtest::WriteFile(dir.File(f.first), f.second);
        }
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> n;
        for (const auto& f : files) n.push_back(f.first);
        return n;
    }
};

// Every non-directory entry must extract to the source file of the same name.
void ExpectAllEntries(const Bytes& zip, const Sources& src, const char* password, const std::string& what) {
    // The count must equal the number of source files, so this helper suits archives without
    // directory entries.
    const int32_t count = VZipFile::GetEntryCount(zip.data(), uint32_t(zip.size()), nullptr, nullptr);
    ASSERT_EQ(count, int32_t(src.files.size())) << what;
    // Reads the same archive through the index as well, so both ways of extracting are held to the
    // source files.
    VZipIndex index;
    ASSERT_TRUE(index.Open(zip.data(), uint32_t(zip.size()))) << what;
    ASSERT_EQ(index.Count(), count) << what;
    for (int32_t i = 0; i < count; ++i) {
        VZipEntry e;
        ASSERT_TRUE(VZipFile::GetEntry(zip.data(), uint32_t(zip.size()), i, &e)) << what;
        const std::string name = Str(e.name);
        // Entries are matched by name and not by position, since an archiver may order the files
        // in its own way. An unknown name leaves the pointer null and stops the test.
        const Bytes* expected = nullptr;
        for (const auto& f : src.files) {
            if (f.first == name) expected = &f.second;
        }
        ASSERT_NE(expected, nullptr) << what << " " << name;
        const Extracted x = Extract(zip, i, password);
        EXPECT_TRUE(x.ok) << what << " " << name << " " << x.error;
        EXPECT_EQ(x.data, *expected) << what << " " << name;
        bool indexOk = false;
        EXPECT_EQ(ToBytes(index.ExtractEntry(i, password, &indexOk, nullptr)), *expected)
            << what << " " << name;
        EXPECT_TRUE(indexOk) << what << " " << name;
        // A wrong password and a missing one must give different errors, because a caller would
        // ask again in one case and ask for the first time in the other. Empty entries are left
        // out of these checks.
        if (password && e.uncompressedSize > 0) {
            const Extracted wrong = Extract(zip, i, "not the password");
            EXPECT_FALSE(wrong.ok) << what << " " << name;
            EXPECT_TRUE(wrong.data.empty());
            EXPECT_EQ(wrong.error, "WRONG_PASSWORD") << what << " " << name;
            EXPECT_EQ(Extract(zip, i, nullptr).error, "PASSWORD_REQUIRED");
        }
    }
}

// Runs a shell command in the source folder with the file names appended; its standard output.
Bytes RunZip(const Sources& src, const std::string& command) {
    // Changing into the folder first makes zip store bare file names. The names contain no spaces,
    // so they are appended without quotes.
    std::string cmd = "cd '" + src.dir.Path() + "' && " + command;
    for (const std::string& n : src.Names()) cmd += " " + n;
    const vtest::ToolResult r = vtest::RunTool({"sh", "-c", cmd});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// A failed read is recorded but does not stop the test, so the caller may go on with whatever
// bytes were read.
Bytes ReadZipFile(const std::string& path) {
    Bytes b;
    EXPECT_TRUE(vtest::ReadFile(path, b));
    return b;
}

// Lets the zip tool make stored, deflated and encrypted archives and compares the extracted bytes
// with the source files and with unzip. The plain archive built here is used again for the stub
// case at the end.
TEST(ZipReader, ArchivesOfTheZipTool) {
    VTEST_REQUIRE_TOOL("zip");
    Sources src;
    // Stored, deflated, traditional encryption, and data descriptors (zip writing to a pipe).
    const std::string zipPath = src.dir.File("a.zip");
    for (const char* command :
         {"zip -q -0 -", "zip -q -9 -", "zip -q -P secret -", "zip -q -0 -P secret -"}) {
        const Bytes zip = RunZip(src, command);
        // The password goes along just for the commands that encrypt, which also switches the
        // wrong-password checks on or off in ExpectAllEntries.
        ExpectAllEntries(zip, src, std::strstr(command, "-P") ? "secret" : nullptr, command);
    }
    // The same files written to an archive file (no data descriptors) match unzip -p.
    RunZip(src, "zip -q -X '" + zipPath + "'");
    const Bytes zip = ReadZipFile(zipPath);
    for (int i = 0; i < 4; ++i) {
        VZipEntry e;
        ASSERT_TRUE(VZipFile::GetEntry(zip.data(), uint32_t(zip.size()), i, &e));
        // With -p unzip writes the raw file bytes to its output and no messages, so the two can be
        // compared directly.
        const vtest::ToolResult ref = vtest::RunTool({"unzip", "-p", zipPath, Str(e.name)});
        EXPECT_EQ(Extract(zip, i).data, ref.out) << Str(e.name);
    }

    // -fz writes ZIP64 records with 0xFFFFFFFF in the 32-bit size fields of small entries; the
    // size caps go by the 64-bit sizes, so those entries extract.
    const std::string forced = src.dir.File("fz.zip");
    RunZip(src, "zip -q -fz '" + forced + "'");
    ExpectAllEntries(ReadZipFile(forced), src, nullptr, "zip -fz");

    // A self-extractor stub in front: the prefix shifts every offset.
    Bytes stub = vtest::RandomBytes(100, 9);
    // A first byte of 'M' ensures that the random stub does not begin with the "PK" of a ZIP
    // signature.
    stub[0] = 'M';
    Bytes withStub = stub;
    withStub.insert(withStub.end(), zip.begin(), zip.end());
    // Starts at -1 so that the check for 100 also shows that the call wrote the value.
    int32_t prefix = -1;
    EXPECT_EQ(VZipFile::GetEntryCount(withStub.data(), uint32_t(withStub.size()), nullptr, &prefix), 4);
    EXPECT_EQ(prefix, 100);
    // The offsets stored in the archive are now 100 too small for this buffer, so extraction works
    // only if the prefix is added to them.
    ExpectAllEntries(withStub, src, nullptr, "stub");
}

// Checks AES entries for two key lengths against the source files and 7z, then damages one byte to
// show that altered data is refused without returning any of it.
TEST(ZipReader, WinZipAesOf7z) {
    VTEST_REQUIRE_TOOL("7z");
    Sources src;
    for (const char* mode : {"-mem=AES128", "-mem=AES256"}) {
        const std::string path = src.dir.File(std::string("aes") + mode + ".zip");
        std::vector<std::string> argv = {"7z", "a", "-tzip", mode, "-pSecret7", path};
        // 7z is given full paths, yet the entries must carry the bare file names, because
        // ExpectAllEntries looks them up that way.
        for (const std::string& n : src.Names()) argv.push_back(src.dir.File(n));
        const vtest::ToolResult r = vtest::RunTool(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes zip = ReadZipFile(path);
        ExpectAllEntries(zip, src, "Secret7", mode);
        VZipEntry e;
        ASSERT_TRUE(VZipFile::GetEntry(zip.data(), uint32_t(zip.size()), 0, &e));
        // Method 99 is the marker WinZip AES puts in the method field, the true method being kept
        // in an extra field, so the raw value is checked apart from the kind of encryption.
        EXPECT_EQ(e.encryption, 2);
        EXPECT_EQ(e.rawMethod, 99);
        // 7z x agrees on the first entry.
        const vtest::ToolResult ref = vtest::RunTool({"7z", "x", "-so", "-pSecret7", path, Str(e.name)});
        EXPECT_EQ(Extract(zip, 0, "Secret7").data, ref.out);
        // One flipped bit of the encrypted data fails authentication, before any decryption.
        const size_t local = size_t(e.localHeaderOffset);
        // The local header has 30 fixed bytes, then the name and the extra field, whose lengths
        // are little-endian at 26 and 28. An 8-byte name and an 11-byte extra field would put the
        // payload 49 bytes in.
        const size_t payload =
            local + 30 + (zip[local + 26] | zip[local + 27] << 8) + (zip[local + 28] | zip[local + 29] << 8);
        // The salt is half the key length: 8 bytes for AES-128 and 16 for AES-256.
        const size_t salt = std::strcmp(mode, "-mem=AES128") == 0 ? 8 : 16;
        Bytes flipped = zip;
        // After the salt come two password check bytes, then the encrypted data, of which this
        // changes the sixth byte. The check bytes stay intact, so the password itself still
        // matches and the authentication code has to catch the change.
        flipped[payload + salt + 2 + 5] ^= 0x10;
        const Extracted bad = Extract(flipped, 0, "Secret7");
        EXPECT_FALSE(bad.ok);
        EXPECT_TRUE(bad.data.empty());
        EXPECT_EQ(bad.error, "WRONG_PASSWORD");
    }
}

// Python can force ZIP64 records on a small file and write names outside ASCII, and it leaves room
// for a hand-made extra field, so one script covers these cases.
TEST(ZipReader, PythonZip64AndUnicodeNames) {
    VTEST_REQUIRE_TOOL("python3");
    vtest::TempDir dir;
    const std::string path = dir.File("py.zip");
    // The last entry carries a Unicode Path field: its id, its size, a version of 1, the CRC-32 of
    // the stored name and then the UTF-8 name. The size is 5 plus the name length, for the version
    // byte and the CRC.
    const std::string script =
        "import sys, zipfile, struct, zlib\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
        "with z.open('big.txt', 'w', force_zip64=True) as f:\n"
        "    f.write(b'zip64 line\\n' * 5000)\n"
        "z.writestr('caf\\u00e9/\\u65e5\\u672c.txt', b'unicode name')\n"
        "z.writestr('dir/', b'')\n"
        "i = zipfile.ZipInfo('old.txt')\n"
        "u = 'new-\\u00fc.txt'.encode()\n"
        "i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(b'old.txt')) + u\n"
        "z.writestr(i, b'renamed')\n"
        "z.close()\n";
    const vtest::ToolResult r = vtest::RunTool({"python3", "-c", script, path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Bytes zip = ReadZipFile(path);
    ASSERT_EQ(VZipFile::GetEntryCount(zip.data(), uint32_t(zip.size()), nullptr, nullptr), 4);
    VZipEntry e;
    ASSERT_TRUE(VZipFile::GetEntry(zip.data(), uint32_t(zip.size()), 0, &e));
    // The file is just 55,000 bytes, so the flag comes from the record being present and not from
    // the size.
    EXPECT_TRUE(e.zip64);
    Bytes big;
    for (int i = 0; i < 5000; ++i)
        big.insert(big.end(), {'z', 'i', 'p', '6', '4', ' ', 'l', 'i', 'n', 'e', '\n'});
    EXPECT_EQ(Extract(zip, 0).data, big);
    ASSERT_TRUE(VZipFile::GetEntry(zip.data(), uint32_t(zip.size()), 1, &e));
    EXPECT_EQ(Str(e.name), "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt");
    EXPECT_EQ(Extract(zip, 1).data, (Bytes{'u', 'n', 'i', 'c', 'o', 'd', 'e', ' ', 'n', 'a', 'm', 'e'}));
    ASSERT_TRUE(VZipFile::GetEntry(zip.data(), uint32_t(zip.size()), 2, &e));
    // A directory extracts successfully with no data, so an empty result alone is not a sign of
    // failure.
    EXPECT_TRUE(e.directory);
    const Extracted d = Extract(zip, 2);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.data.empty());
    ASSERT_TRUE(VZipFile::GetEntry(zip.data(), uint32_t(zip.size()), 3, &e));
    // The CRC in the field matches the stored name, so the Unicode name takes its place, while
    // rawName keeps the name as stored.
    EXPECT_EQ(Str(e.name), "new-\xC3\xBC.txt");
    EXPECT_EQ(Str(e.rawName), "old.txt");
}

// ---- Hand-built archives -------------------------------------------------------------------------

struct Raw {
    // These values are written to the archive as they stand. Nothing is worked out from the
    // payload, which lets a test declare a size, method or CRC that does not fit the data.
    std::string name;
    Bytes payload;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t uncompressed = 0;
    uint16_t flags = 0;
    uint32_t external = 0;
    // Goes into the central record alone; the local header is written with an extra length of 0.
    Bytes centralExtra;
};

// Keeps the low 16 bits, lowest byte first, as ZIP stores its numbers: 0x7075 becomes 75 70 in
// hex. Larger values are cut without notice.
void Put16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// Builds local headers with their data, then the central directory, then the 22-byte end record.
// It writes no ZIP64 records, so counts and sizes must fit the classic fields.
Bytes HandZip(const std::vector<Raw>& entries) {
    // Two buffers grow side by side, because the central directory must follow the last entry but
    // needs each entry's offset.
    Bytes local, central;
    for (const Raw& e : entries) {
        // Taken before the header is appended, since the central record must point at the header's
        // first byte.
        const uint32_t offset = uint32_t(local.size());
        Put32(local, 0x04034B50);
        Put16(local, 20);
        Put16(local, e.flags);
        Put16(local, e.method);
        Put16(local, 0);
        // A DOS date packs the year since 1980, month and day; 0x21 is 1 January 1980, a valid
        // date, where 0 would have month and day zero.
        Put16(local, 0x21);
        Put32(local, e.crc);
        Put32(local, e.compressed);
        Put32(local, e.uncompressed);
        Put16(local, uint32_t(e.name.size()));
        Put16(local, 0);
        local.insert(local.end(), e.name.begin(), e.name.end());
        local.insert(local.end(), e.payload.begin(), e.payload.end());
        Put32(central, 0x02014B50);
        Put16(central, 20);
        Put16(central, 20);
        Put16(central, e.flags);
        Put16(central, e.method);
        Put16(central, 0);
        Put16(central, 0x21);
        Put32(central, e.crc);
        Put32(central, e.compressed);
        Put32(central, e.uncompressed);
        Put16(central, uint32_t(e.name.size()));
        Put16(central, uint32_t(e.centralExtra.size()));
        // Three empty fields: comment length, disk number and internal attributes. They must be
        // written, because the external attributes and the offset are found by position.
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, e.external);
        Put32(central, offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
        central.insert(central.end(), e.centralExtra.begin(), e.centralExtra.end());
    }
    Bytes zip = local;
    zip.insert(zip.end(), central.begin(), central.end());
    Put32(zip, 0x06054B50);
    // Covers two 16-bit disk numbers at once, both zero for an archive in one piece.
    Put32(zip, 0);
    // The entry count appears twice, for this disk and for the whole archive, and both are the
    // same here.
    Put16(zip, uint32_t(entries.size()));
    Put16(zip, uint32_t(entries.size()));
    Put32(zip, uint32_t(central.size()));
    // The directory starts right behind the local entries, so their total length is its offset.
    Put32(zip, uint32_t(local.size()));
    Put16(zip, 0);
    return zip;
}

// Makes a consistent stored entry that tests then spoil in one place. For empty data the CRC is 0,
// whether or not the pointer is null.
Raw Stored(const std::string& name, const Bytes& data) {
    Raw r;
    r.name = name;
    r.payload = data;
    r.crc = uint32_t(crc32(0, data.data(), uInt(data.size())));
    r.compressed = r.uncompressed = uint32_t(data.size());
    return r;
}

// Each entry is sound except for what its case is about, so the expected message shows which check
// refused it. The unspoiled Zstandard entry shows that the builder itself is right.
TEST(ZipReader, ZstdEntryAndExtractionErrors) {
    const Bytes content = TextBytes(20000, 5);
    Bytes frame(ZSTD_compressBound(content.size()));
    // The buffer first has the worst-case size and is then cut to the length the compressor
    // returned, as leftover bytes would become part of the payload.
    frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 5));
    Raw zstd = Stored("z.txt", content);
    // Method 93 is Zstandard in the ZIP format. The CRC and uncompressed size from Stored still
    // describe the content, so only the payload and compressed size change.
    zstd.method = 93;
    zstd.payload = frame;
    zstd.compressed = uint32_t(frame.size());

    Raw mismatch = Stored("m.txt", Bytes(10, 'm'));
    // A stored entry must have equal sizes, so 10 against 11 is refused.
    mismatch.uncompressed = 11;
    Raw unsupported = Stored("u.txt", Bytes(10, 'u'));
    unsupported.method = 12;
    Raw huge = Stored("h.txt", Bytes(10, 'h'));
    // One byte above 512 MB (0x20000000). The declared size alone decides, since the payload is
    // just 10 bytes long.
    huge.uncompressed = 0x20000001;
    Raw badCrc = Stored("c.txt", Bytes(10, 'c'));
    // Changes one bit of the expected CRC and leaves the data alone, so the mismatch shows up once
    // the data has been read.
    badCrc.crc ^= 1;
    Raw attrDir = Stored("folder", {});
    // The DOS directory attribute. The name has no trailing slash, so this bit alone marks the
    // entry as a folder.
    attrDir.external = 0x10;
    // Deflate data of "ab" with a declared size of 1.
    Raw overlong = Stored("d.txt", {});
    overlong.method = 8;
    overlong.payload = {0x4B, 0x4C, 0x02, 0x00};
    overlong.compressed = 4;
    // The decoder produces two bytes where one is declared, so it must fail instead of returning a
    // shortened result.
    overlong.uncompressed = 1;

    // The order matters, because the checks below address the entries by position.
    const Bytes zip = HandZip({zstd, mismatch, unsupported, huge, badCrc, attrDir, overlong});
    EXPECT_EQ(Extract(zip, 0).data, content);
    EXPECT_EQ(Extract(zip, 1).error, "Stored size mismatch");
    EXPECT_EQ(Extract(zip, 2).error, "Unsupported compression method");
    EXPECT_EQ(Extract(zip, 3).error, "Entry exceeds maximum safe extraction size (512 MB)");
    EXPECT_EQ(Extract(zip, 4).error, "CRC32 checksum mismatch");
    const Extracted dir = Extract(zip, 5);
    EXPECT_TRUE(dir.ok);
    EXPECT_TRUE(dir.error.empty());
    EXPECT_EQ(Extract(zip, 6).error, "Deflate decompression failed");
    // Seven entries have indexes 0 to 6, so 7 is the first one out of range; -1 covers the lower
    // side.
    EXPECT_EQ(Extract(zip, 7).error, "Invalid archive or entry index");
    EXPECT_EQ(Extract(zip, -1).error, "Invalid archive or entry index");
}

TEST(ZipReader, StructureAndNames) {
    const Bytes one = HandZip({Stored("a.txt", Bytes{'a'}), Stored("b.txt", Bytes{'b'})});
    // A count of 3 over 2 headers.
    Bytes wrongCount = one;
    // With no comment the end record is the last 22 bytes. Its two counts start at offsets 8 and
    // 10, which are 14 and 12 bytes from the end, and the high bytes stay 0.
    wrongCount[wrongCount.size() - 12] = 3;
    wrongCount[wrongCount.size() - 14] = 3;
    EXPECT_EQ(VZipFile::GetEntryCount(wrongCount.data(), uint32_t(wrongCount.size()), nullptr, nullptr), -1);
    // A 65535-byte archive comment is found; a comment that runs past the end is passed over.
    Bytes commented = one;
    // The last two bytes are the comment length, and 0xFFFF is the largest the field can hold, so
    // the end record now lies as far from the end as it can.
    commented[commented.size() - 2] = 0xFF;
    commented[commented.size() - 1] = 0xFF;
    // Copied before the comment is appended, so it claims 65535 bytes that are not there.
    const Bytes truncated = commented;
    commented.insert(commented.end(), 65535, 'c');
    VString comment;
    EXPECT_EQ(VZipFile::GetEntryCount(commented.data(), uint32_t(commented.size()), &comment, nullptr), 2);
    EXPECT_EQ(comment.Length(), 65535);
    EXPECT_EQ(VZipFile::GetEntryCount(truncated.data(), uint32_t(truncated.size()), nullptr, nullptr), -1);

    // Names: GBK bytes without (and with) the UTF-8 flag decode as GB18030; UTF-8 with a
    // three-byte sequence and no flag is kept.
    const uint8_t gbk[] = {0xC4, 0xE3, 0xBA, 0xC3};
    EXPECT_EQ(Str(VZipFile::DecodeEntryName(gbk, 4, false)), "\xE4\xBD\xA0\xE5\xA5\xBD");
    // These bytes are not valid UTF-8, so the flag cannot be followed and the name is decoded as
    // without it.
    EXPECT_EQ(Str(VZipFile::DecodeEntryName(gbk, 4, true)), "\xE4\xBD\xA0\xE5\xA5\xBD");
    const uint8_t utf8[] = {0xE6, 0x97, 0xA5};
    EXPECT_EQ(Str(VZipFile::DecodeEntryName(utf8, 3, false)), "\xE6\x97\xA5");

    // A Unicode Path field whose CRC-32 does not match the stored name is ignored.
    Raw renamed = Stored("old.txt", Bytes{'x'});
    const std::string u = "new.txt";
    Put16(renamed.centralExtra, 0x7075);
    // The size is 5 + 7 = 12: one version byte, four CRC bytes and the seven letters of the name.
    Put16(renamed.centralExtra, uint32_t(5 + u.size()));
    renamed.centralExtra.push_back(1);
    Put32(renamed.centralExtra, 0x12345678);
    renamed.centralExtra.insert(renamed.centralExtra.end(), u.begin(), u.end());
    const Bytes withField = HandZip({renamed});
    VZipEntry e;
    ASSERT_TRUE(VZipFile::GetEntry(withField.data(), uint32_t(withField.size()), 0, &e));
    EXPECT_EQ(Str(e.name), "old.txt");

    // A ZIP64 record holding only the offset is read from its first eight bytes.
    uint64_t unc = 0, comp = 0, off = 0;
    // A record with id 1 and size 8, followed by the 64-bit value 0x2A, which is 42.
    const uint8_t z64[] = {0x01, 0x00, 0x08, 0x00, 0x2A, 0, 0, 0, 0, 0, 0, 0};
    // A field is taken from the record only where its 32-bit value is 0xFFFFFFFF. The sizes 5 and
    // 6 are real, so they pass through and the first eight bytes belong to the offset, not to a
    // size.
    EXPECT_TRUE(VZipFile::ReadZip64ExtraField(z64, 12, 5, 6, 0xFFFFFFFFu, &unc, &comp, &off));
    EXPECT_EQ(off, 42u);
    EXPECT_EQ(unc, 5u);
    EXPECT_EQ(comp, 6u);

    EXPECT_TRUE(VZipFile::HasZipSignature(one.data(), uint32_t(one.size())));
    // Three bytes are too few for a four-byte signature, even when they match as far as they go.
    EXPECT_FALSE(VZipFile::HasZipSignature(one.data(), 3));
}

TEST(ZipReader, CounterModeAndZipCrypto) {
    // Counter values 1, 2, 3 for 33 bytes: the keystream of zeros is the encrypted counters.
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Two full blocks and one byte, so the last block is used in part.
    uint8_t zeros[33] = {}, stream[33];
    VZipFile::AesCtrCrypt(key, 16, zeros, 33, stream);
    uint8_t again[33];
    // Counter mode combines data and keystream by XOR, so running it twice with the same key gives
    // the input back.
    VZipFile::AesCtrCrypt(key, 16, stream, 33, again);
    EXPECT_EQ(std::memcmp(again, zeros, 33), 0);
    // The counter starts at 1 with its lowest byte first, so the third block encrypts 3 followed
    // by zeros. Its first output byte is byte 32 of the stream.
    const uint8_t third[16] = {3};
    uint8_t expected[16];
    VAes::EncryptBlockWithKey(third, expected, key, 16);
    EXPECT_EQ(stream[32], expected[0]);
}

// The index gives what the static calls give, entry by entry, and refuses what counting refuses.
TEST(ZipReader, IndexAgreesWithTheStaticCalls) {
    std::vector<std::string> names;
    std::vector<Bytes> contents;
    for (int i = 0; i < 300; ++i) {
        // Every fiftieth name ends in a slash and has no content, which gives six directories
        // among the 300 entries.
        names.push_back(i % 50 == 0 ? "dir" + std::to_string(i) + "/" : "f" + std::to_string(i) + ".txt");
        contents.push_back(i % 50 == 0 ? Bytes() : TextBytes(size_t(i * 7), uint64_t(i)));
    }
    std::vector<VZipWriteEntry> entries(names.size());
    // The write entries hold pointers into names and contents, so neither vector may change before
    // BuildArchive has returned. The fourth field alternates so that both of its settings occur.
    for (size_t i = 0; i < names.size(); ++i)
        entries[i] = {names[i].c_str(), contents[i].data(), uint32_t(contents[i].size()), i % 2 == 0};
    const VByteBuffer built = VZipFile::BuildArchive(entries.data(), uint32_t(entries.size()));
    ASSERT_FALSE(built.IsEmpty());
    // Behind a stub and with an archive comment.
    Bytes zip(100, 'S');
    zip.insert(zip.end(), built.Data(), built.Data() + built.Size());
    // Sets the comment length while the end record is still the last thing in the buffer; once the
    // three letters are appended, this position would be wrong.
    zip[zip.size() - 2] = 3;
    zip.insert(zip.end(), {'c', 'm', 't'});

    VZipIndex index;
    ASSERT_TRUE(index.Open(zip.data(), uint32_t(zip.size())));
    EXPECT_EQ(index.Count(), 300);
    EXPECT_EQ(index.Prefix(), 100);
    EXPECT_EQ(Str(index.Comment()), "cmt");
    for (int32_t i = 0; i < 300; ++i) {
        VZipEntry a, b;
        // Both readers must agree on the fields that extraction depends on, and on the content
        // below, so callers can switch from one to the other.
        ASSERT_TRUE(VZipFile::GetEntry(zip.data(), uint32_t(zip.size()), i, &a));
        ASSERT_TRUE(index.GetEntry(i, &b));
        EXPECT_EQ(Str(a.name), Str(b.name));
        EXPECT_EQ(a.localHeaderOffset, b.localHeaderOffset);
        EXPECT_EQ(a.compressedSize, b.compressedSize);
        EXPECT_EQ(a.crc32, b.crc32);
        EXPECT_EQ(a.directory, b.directory);
        bool ok = false;
        EXPECT_EQ(ToBytes(index.ExtractEntry(i, nullptr, &ok, nullptr)), contents[size_t(i)]) << i;
        EXPECT_TRUE(ok);
    }
    VString error;
    // Preset to true, so that false afterwards shows that the failing call wrote it.
    bool ok = true;
    EXPECT_TRUE(index.ExtractEntry(300, nullptr, &ok, &error).IsEmpty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(Str(error), "Invalid archive or entry index");
    EXPECT_FALSE(index.GetEntry(-1, nullptr));

    // A count of 301 over 300 headers: counting gives -1 and the index does not open.
    Bytes wrongCount = zip;
    // Steps back over the 3 comment bytes and the 22-byte end record to where that record starts;
    // its two counts follow at 8 and 10.
    const size_t end = wrongCount.size() - 3 - 22;
    // 301 is 0x012D, so the low byte is 0x2D and the high byte 1. A single byte would not hold it.
    wrongCount[end + 8] = wrongCount[end + 10] = uint8_t(301 & 0xFF);
    wrongCount[end + 9] = wrongCount[end + 11] = uint8_t(301 >> 8);
    EXPECT_EQ(VZipFile::GetEntryCount(wrongCount.data(), uint32_t(wrongCount.size()), nullptr, nullptr), -1);
    // The index was open on a good archive until now. A failed Open must drop that content too, so
    // the count is 0 and entry 0 can no longer be read.
    EXPECT_FALSE(index.Open(wrongCount.data(), uint32_t(wrongCount.size())));
    EXPECT_EQ(index.Count(), 0);
    EXPECT_FALSE(index.GetEntry(0, nullptr));
    EXPECT_FALSE(index.Open(nullptr, 0));
}

// The batched counter mode equals one block at a time with WinZip's little-endian counter,
// across the carry into the second counter byte and the batch boundaries.
TEST(ZipReader, CounterModeOverManyBlocks) {
    // One 32-byte array serves three key lengths; for 16 and 24 just the leading bytes are the
    // key.
    const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    for (int32_t keyLength : {16, 24, 32}) {
        // 4805 bytes make 300 full blocks and one of 5 bytes. The counter thus passes from 255 to
        // 256, and the last block is a partial one.
        const int32_t n = 300 * 16 + 5;
        const Bytes input = vtest::RandomBytes(size_t(n), 7);
        Bytes output(static_cast<size_t>(n));
        VZipFile::AesCtrCrypt(key, keyLength, input.data(), n, output.data());
        uint8_t counter[16] = {1};
        for (int32_t at = 0; at < n; at += 16) {
            uint8_t stream[16];
            VAes::EncryptBlockWithKey(counter, stream, key, keyLength);
            // The second condition stops within the final block, where only 5 bytes of input are
            // left.
            for (int32_t i = 0; i < 16 && at + i < n; ++i)
                ASSERT_EQ(output[size_t(at + i)], uint8_t(input[size_t(at + i)] ^ stream[i]))
                    << keyLength << " " << at;
            // Adds one to the little-endian counter inside the loop condition, so the body is
            // empty. It moves to the next byte only when the current one wraps to 0: 255, 0
            // becomes 0, 1.
            for (int i = 0; i < 16 && ++counter[i] == 0; ++i) {
            }
        }
    }
}

}  // namespace
