// VFindBytes / VTwoWaySearch / VFindBytesNoCase against the C library's memmem.
#include "Base/Platform/VCpu.h"
#include "Base/String/VString.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// Turns memmem's pointer into an offset so it compares directly with the searches' results, with
// -1 for no match. Lengths are passed explicitly, so NUL bytes count as ordinary data.
int64_t Reference(const std::string& h, const std::string& n) {
    const void* p = memmem(h.data(), h.size(), n.data(), n.size());
    return p ? static_cast<const char*>(p) - h.data() : -1;
}

// Every comparison runs on the AVX2 path (where the machine has it) and on the 16-wide path.
void ExpectAll(const std::string& h, const std::string& n) {
    const int64_t want = Reference(h, n);
    ASSERT_EQ(VFindBytes(h.data(), int64_t(h.size()), n.data(), int64_t(n.size())), want)
        << "needle length " << n.size() << " haystack length " << h.size();
    const uint32_t previous = VCpuSetFeatureMaskForTesting(1u << kVCpuAvx2);
    // The result is held in a variable and the mask put back before the check, because a failing
    // ASSERT_EQ returns from this function at once and would leave the mask changed for later
    // tests.
    const int64_t narrow = VFindBytes(h.data(), int64_t(h.size()), n.data(), int64_t(n.size()));
    VCpuSetFeatureMaskForTesting(previous);
    ASSERT_EQ(narrow, want) << "16-wide path, needle length " << n.size() << " haystack length " << h.size();
    ASSERT_EQ(VTwoWaySearch(h.data(), int64_t(h.size()), n.data(), int64_t(n.size())), want)
        << "needle length " << n.size() << " haystack length " << h.size();
}

TEST(StringSearch, ContractEdges) {
    EXPECT_EQ(VFindBytes("abc", 3, "", 0), 0);
    // A needle length of zero or less matches at 0, whatever the needle holds; a null pointer with
    // a positive length gives -1.
    EXPECT_EQ(VFindBytes("abc", 3, "x", -1), 0);
    EXPECT_EQ(VFindBytes(nullptr, 3, "a", 1), -1);
    EXPECT_EQ(VFindBytes("abc", 3, nullptr, 1), -1);
    EXPECT_EQ(VFindBytes("ab", 2, "abc", 3), -1);
    EXPECT_EQ(VFindBytes("xxab", 4, "ab", 2), 2);
    EXPECT_EQ(VTwoWaySearch("abc", 3, "", 0), 0);
    EXPECT_EQ(VFindBytesNoCase("Hello World", 11, "WORLD", 5), 6);
    EXPECT_EQ(VFindBytesNoCase("Hello", 5, "", 0), 0);
    EXPECT_EQ(VFindBytesNoCase("ab", 2, "abc", 3), -1);
}

TEST(StringSearch, RandomSmallAlphabetAgreesWithMemmem) {
    std::mt19937_64 rng(1);
    for (int iter = 0; iter < 20000; ++iter) {
        // An alphabet of one letter makes both strings all 'a', so the answer is 0 or, when the
        // haystack is shorter, -1.
        const int alphabet = 1 + int(rng() % 4);
        const size_t hn = rng() % 300;
        const size_t nn = 1 + rng() % 20;
        std::string h(hn, 'a'), n(nn, 'a');
        for (auto& c : h) c = char('a' + rng() % alphabet);
        for (auto& c : n) c = char('a' + rng() % alphabet);
        // Plant the needle somewhere half of the time.
        if ((rng() & 1) && hn >= nn) h.replace(rng() % (hn - nn + 1), nn, n);
        ExpectAll(h, n);
    }
}

TEST(StringSearch, AdversarialInputsSwitchToTwoWay) {
    // Many candidates pass the first/last filter and fail in the middle.
    for (size_t reps : {20u, 65u, 100u, 400u, 5000u}) {
        // With 20 repeats and a needle of 7, "aaaaaab" is first found at 14; with a needle of 33
        // the haystack is too short and the answer is -1.
        for (size_t nn : {3u, 7u, 8u, 9u, 16u, 33u, 100u}) {
            std::string h(reps, 'a');
            h += 'b';
            std::string n(nn - 1, 'a');
            n += 'b';
            ExpectAll(h, n);
            // Only the 3-byte form, "aba", occurs in the doubled haystack, at reps - 1; longer
            // ones need two or more b's in a row.
            std::string n2 = "a" + std::string(nn - 2, 'b') + "a";
            ExpectAll(h + h, n2);
            // First and last bytes always match; the needle is absent.
            std::string n3 = "a" + std::string(nn - 2, 'c') + "a";
            ExpectAll(std::string(reps, 'a'), n3);
            // Periodic needles with a late match.
            std::string per;
            while (per.size() < nn) per += "abaab";
            std::string h4;
            while (h4.size() < reps * 3) h4 += "abaabaab";
            // Guarantees at least one match, though short needles occur sooner: "abaab" is already
            // at 0.
            h4 += per;
            ExpectAll(h4, per);
        }
    }
}

TEST(StringSearch, StringFindThroughTheSwitch) {
    std::string hay(300, 'x');
    hay += 'y';
    VString s(hay.c_str());
    // The match starts at the number of x's in the text less those in the needle, here 292.
    EXPECT_EQ(s.Find("xxxxxxxxy"), 300 - 8);
    EXPECT_EQ(s.Find("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxy"), 300 - 32);
}

TEST(StringSearch, RandomBinaryAndLongNeedles) {
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 2000; ++iter) {
        const size_t hn = 1 + rng() % 5000;
        std::string h(hn, '\0');
        for (auto& c : h) c = char(rng());
        const size_t start = rng() % hn;
        // The needle ends within the haystack, so substr returns exactly nn bytes.
        const size_t nn = 1 + rng() % (hn - start);
        std::string n = h.substr(start, nn);
        // Flipping one bit makes a near miss; memmem still decides, since the changed needle may
        // occur elsewhere.
        if (rng() % 3 == 0) n[rng() % nn] ^= 1;
        ExpectAll(h, n);
    }
}

TEST(StringSearch, NoCaseAgreesWithFoldedMemmem) {
    std::mt19937_64 rng(3);
    auto fold = [](std::string s) {
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
        return s;
    };
    for (int iter = 0; iter < 5000; ++iter) {
        std::string h(rng() % 100, 'a'), n(1 + rng() % 5, 'a');
        for (auto& c : h) c = "aAbB["[rng() % 5];
        // '{' is '[' plus 32, so folding that shifts more than the letters A to Z would wrongly
        // match the two.
        for (auto& c : n) c = "aAbB{"[rng() % 5];
        const int64_t want = Reference(fold(h), fold(n));
        ASSERT_EQ(VFindBytesNoCase(h.data(), int64_t(h.size()), n.data(), int64_t(n.size())), want)
            << h << " / " << n;
    }
}

}  // namespace
