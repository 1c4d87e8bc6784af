/*
 * Checks VString as a copy-on-write handle to a counted block, by looking at its text and also at
 * the block's address, count and capacity. A positive count is the number of references, -1 marks
 * the shared empty block and -2 a block that must not be shared. Most tests pair a write through
 * one handle with a check that another handle on the same block still reads the old text.
 * Allocation failures are forced inside inner scopes, so strings prepared before them show what a
 * refused request leaves behind.
 */
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using vtest::Str;

// An empty string has two forms: the shared empty block, and a private block of length 0. Both
// answer IsEmpty, so only IsSharedEmpty tells them apart.
TEST(String, EmptyFormsAndPrivateEmptyBlocks) {
    VString a;
    EXPECT_TRUE(a.IsSharedEmpty());
    EXPECT_EQ(a.Header()->count, -1);
    EXPECT_STREQ(a.Data(), "");
    VString b(static_cast<const char*>(nullptr));
    EXPECT_TRUE(b.IsSharedEmpty());
    VString c("abc");
    c.Clear();
    EXPECT_TRUE(c.IsSharedEmpty());

    // A non-null pointer to empty text gets a private block, where a null pointer gives the shared
    // one.
    VString d("");
    EXPECT_FALSE(d.IsSharedEmpty());
    EXPECT_TRUE(d.IsEmpty());
    VString e;
    e.AssignCStr("");
    EXPECT_FALSE(e.IsSharedEmpty());
    EXPECT_TRUE(e.IsEmpty());

    VString f;
    // Zero bytes from a valid pointer still give a private block; a null pointer or a negative
    // length falls back to the shared one.
    f.InitFromBytes("x", 0);
    EXPECT_FALSE(f.IsSharedEmpty());
    f.InitFromBytes(nullptr, 3);
    EXPECT_TRUE(f.IsSharedEmpty());
    f.InitFromBytes("x", -1);
    EXPECT_TRUE(f.IsSharedEmpty());
    // Unlike InitFromBytes, a fill of length 0 ends on the shared block.
    f.InitFilled('z', 0);
    EXPECT_TRUE(f.IsSharedEmpty());
    f.InitFilled('z', 3);
    EXPECT_EQ(Str(f), "zzz");
}

TEST(String, ConstructionKeepsEmbeddedNulsAndExactCapacity) {
    VString s("a\0b\0", 4);
    EXPECT_EQ(s.Length(), 4);
    // Capacity leaves out the terminator: four bytes of text give 4, and the closing NUL sits at
    // index 4.
    EXPECT_EQ(s.Header()->capacity, 4);
    EXPECT_EQ(s.Data()[4], '\0');
    EXPECT_EQ(std::memcmp(s.Data(), "a\0b\0", 4), 0);
    VString t("hello");
    EXPECT_EQ(t.Header()->capacity, 5);
    EXPECT_EQ(t.Header()->count, 1);
}

TEST(String, CopiesShareAndWritesStayPrivate) {
    VString a("shared text");
    VString b = a;
    EXPECT_EQ(a.Data(), b.Data());
    EXPECT_EQ(a.Header()->count, 2);
    // The write moves b to a block of its own first, which is why the count on a's block falls
    // back to 1.
    b.SetAt(0, 'S');
    EXPECT_EQ(Str(a), "shared text");
    EXPECT_EQ(Str(b), "Shared text");
    EXPECT_EQ(a.Header()->count, 1);

    VString c = a;
    c.AppendCStr("!");
    EXPECT_EQ(Str(a), "shared text");
    VString d = a;
    d.MakeLower();
    d.Trim();
    EXPECT_EQ(Str(a), "shared text");

    VString moved = std::move(c);
    EXPECT_TRUE(c.IsSharedEmpty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(Str(moved), "shared text!");
}

TEST(String, AssignSharesOrCopiesByTheRules) {
    VString a("one");
    VString b("two");
    b.Assign(a);
    EXPECT_EQ(a.Data(), b.Data());
    // Self-assignment while a holds the same block; the text must survive the exchange of
    // references.
    b.Assign(b);
    EXPECT_EQ(Str(b), "one");

    // Assigning the shared empty string: an exclusive block is emptied in place...
    VString c("three");
    const char* block = c.Data();
    c.Assign(VString());
    EXPECT_EQ(c.Data(), block);
    EXPECT_TRUE(c.IsEmpty());
    // ...a shared one is left for a private empty block.
    VString d("four");
    VString e = d;
    e.Assign(VString());
    EXPECT_FALSE(e.IsSharedEmpty());
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_EQ(Str(d), "four");

    VString f("long enough text");
    f = "short";
    EXPECT_EQ(Str(f), "short");
    // Null drops to the shared empty block, whereas assigning an empty VString above kept the
    // exclusive block.
    f = static_cast<const char*>(nullptr);
    EXPECT_TRUE(f.IsSharedEmpty());
}

TEST(String, AssignFromOwnSuffix) {
    VString s("prefix/suffix");
    // The source lies 7 bytes into the string's own block, so it must be read before that block is
    // given up. Capacity ends at 6, the suffix's length, not the original 13.
    s.AssignCStr(s.Data() + 7);
    EXPECT_EQ(Str(s), "suffix");
    EXPECT_EQ(s.Header()->capacity, 6);
}

TEST(String, AppendGrowthRuleAndSelfAppend) {
    VString s;
    s.AppendCStr("0123456789");
    EXPECT_EQ(s.Length(), 10);
    // Growth asks for one and a half times the needed length: 10 bytes give 15. The eleventh byte
    // then fits without another block.
    EXPECT_EQ(s.Header()->capacity, 15);
    s.AppendChar('\0');
    EXPECT_EQ(s.Length(), 11);
    EXPECT_EQ(s.Header()->capacity, 15);

    // In place: capacity room for the doubled text.
    VString a;
    a.Reserve(20);
    a.AppendCStr("abcdef");
    const char* before = a.Data();
    // The 12 bytes fit in the reserved 20, so the block stays put and source and destination are
    // the same memory.
    a.Append(a);
    EXPECT_EQ(a.Data(), before);
    EXPECT_EQ(Str(a), "abcdefabcdef");
    // Reallocating: the source lies in the block being replaced.
    VString b("xyz");
    // Six bytes do not fit in the exact capacity of 3, so a block of 9 replaces it; the next
    // append needs 12 and outgrows that one too.
    b.AppendCStr(b.Data());
    EXPECT_EQ(Str(b), "xyzxyz");
    EXPECT_EQ(b.Header()->capacity, 9);
    b.Append(b);
    EXPECT_EQ(Str(b), "xyzxyzxyzxyz");

    VString c;
    // Appending nothing, or from null, must not trade the shared empty block for a private one.
    c.AppendBytes("q", 0);
    c.AppendBytes(nullptr, 4);
    c.AppendCStr(nullptr);
    EXPECT_TRUE(c.IsSharedEmpty());
}

TEST(String, ConcatenationOperators) {
    VString a("foo");
    VString r = a + "bar";
    EXPECT_EQ(Str(r), "foobar");
    EXPECT_EQ(r.Header()->capacity, 9);
    EXPECT_EQ(Str("<" + a + ">"), "<foo>");
    EXPECT_EQ(Str(a + a), "foofoo");
    EXPECT_EQ(Str(a + 'x'), "foox");
    EXPECT_TRUE((VString() + VString()).IsSharedEmpty());
    VString bad;
    bad.InitConcat(-1, "a", 1, "b");
    EXPECT_TRUE(bad.IsSharedEmpty());
    // The total passes the limit by one. It has to be refused before any copying, as the first
    // source really holds far fewer bytes than the length claims.
    bad.InitConcat(VString::kMaxLength, "a", 1, "b");
    EXPECT_TRUE(bad.IsSharedEmpty());
}

// Refuses every request above a size, so the grown block fails and the exact one is served.
class CappedAllocator final : public VAllocator {
public:
    // The inner allocator is borrowed, not owned, and must outlive this object.
    CappedAllocator(VAllocator* inner, uint64_t cap) : inner_(inner), cap_(cap) {}
    VAllocator* Destroy(uint32_t) override { return this; }
    void* Alloc(uint64_t size) override { return size > cap_ ? nullptr : inner_->Alloc(size); }
    void* Realloc(void* b, uint64_t size) override {
        // A refusal never reaches the inner allocator, so the old block stays valid for the
        // caller.
        return size > cap_ ? nullptr : inner_->Realloc(b, size);
    }
    void* Calloc(int32_t n, uint64_t size) override { return inner_->Calloc(n, size); }
    // Frees pass straight through, so blocks obtained before the swap can be released during it,
    // and the other way round.
    void Free(void* b) override { inner_->Free(b); }

private:
    VAllocator* inner_;
    uint64_t cap_;
};

TEST(String, GrowthFallsBackToAnExactBlock) {
    const std::string hundred(100, 'h');
    VString s(hundred.substr(0, 60).c_str());
    VString c;
    {
        const uint32_t slot = VGetThreadAllocator();
        // The cap lies between the two requests: a header plus 150 bytes is refused, while the
        // exact 100 still fits under a header plus 140.
        CappedAllocator capped(VRuntimeSlotAllocator(slot), sizeof(VStringHeader) + 140);
        VAllocator* previous = VRuntimeReplaceSlotAllocatorForTesting(slot, &capped);
        s.AppendCStr(hundred.substr(60, 40).c_str());  // wants 150, gets exactly 100
        c.InitConcat(50, hundred.data(), 50, hundred.data());
        // The previous allocator must return before capped goes out of scope, or the slot would
        // point at a dead object.
        VRuntimeReplaceSlotAllocatorForTesting(slot, previous);
    }
    EXPECT_EQ(Str(s), hundred);
    EXPECT_EQ(s.Header()->capacity, 100);
    EXPECT_EQ(c.Length(), 100);
    EXPECT_EQ(c.Header()->capacity, 100);
    // Both sizes refused: unchanged.
    VString t("abcd");
    {
        vtest::VScopedAllocFailure fail(0);
        t.AppendCStr("ef");
    }
    EXPECT_EQ(Str(t), "abcd");
    EXPECT_EQ(t.Header()->capacity, 4);
}

TEST(String, AccessAndComparison) {
    VString s("Hello");
    EXPECT_EQ(s.CharAt(0), 'H');
    // Index 5 is the terminator's place and reads as 0, as does any index outside the text; SetAt
    // ignores such indexes.
    EXPECT_EQ(s.CharAt(5), 0);
    EXPECT_EQ(s.CharAt(-1), 0);
    s.SetAt(10, 'x');
    s.SetAt(-1, 'x');
    EXPECT_EQ(Str(s), "Hello");

    // A null argument compares like empty text: equal to an empty string, less than any other.
    EXPECT_EQ(VString().Compare(nullptr), 0);
    EXPECT_EQ(s.Compare(nullptr), 1);
    EXPECT_EQ(s.Compare("Hello"), 0);
    EXPECT_EQ(s.Compare("Hellp"), -1);
    EXPECT_EQ(s.Compare("Hell"), 1);
    // The result is only a sign: the bytes differ by 158, yet 1 comes back.
    EXPECT_EQ(VString("\xff").Compare("a"), 1);  // unsigned bytes
    EXPECT_EQ(VString("abd").CompareNoCase("ABC"), 1);
    EXPECT_EQ(VString("ABC").CompareNoCase("abd"), -1);
    EXPECT_EQ(VString("MiXeD").CompareNoCase("mixed"), 0);

    VString n1("a\0b", 3), n2("a\0c", 3);
    // The strings differ only behind the NUL, so equality has to use the stored lengths.
    EXPECT_FALSE(VString::Equals(n1, n2));
    EXPECT_TRUE(VString::Equals(n1, VString("a\0b", 3)));
    EXPECT_TRUE(s == "Hello");
    EXPECT_FALSE(s == "Hell");
    EXPECT_EQ(VCStrLen(nullptr), 0u);
}

TEST(String, CharacterSearch) {
    VString s("abcabc");
    EXPECT_EQ(s.FindChar('c'), 2);
    EXPECT_EQ(s.FindCharFrom('a', 1), 3);
    EXPECT_EQ(s.FindCharFrom('a', 6), -1);
    EXPECT_EQ(s.FindCharFrom('a', -1), -1);
    EXPECT_EQ(s.ReverseFindChar('b'), 4);
    // Searching for NUL can find the terminator, at index 6; with an embedded NUL the earlier one
    // wins.
    EXPECT_EQ(s.FindChar('\0'), 6);
    EXPECT_EQ(VString().FindChar('a'), -1);
    VString nul("ab\0ab", 5);
    EXPECT_EQ(nul.FindChar('\0'), 2);
    EXPECT_EQ(nul.ReverseFindChar('b'), 1);  // stops at the first NUL
    EXPECT_EQ(nul.ReverseFindChar('\0'), 2);
}

TEST(String, SubstringSearch) {
    VString s("the cat sat on the mat");
    EXPECT_EQ(s.Find("the"), 0);
    EXPECT_EQ(s.FindFrom("the", 1), 15);
    EXPECT_EQ(s.Find("dog"), -1);
    EXPECT_EQ(s.Find(nullptr), -1);
    EXPECT_EQ(s.Find(""), 0);
    EXPECT_EQ(s.FindNoCase("THE MAT", 0), 15);
    EXPECT_EQ(s.FindNoCase("", 3), 3);
    // An empty needle matches at the start position up to and including the length, so 5 is valid
    // for five letters but not for four.
    EXPECT_EQ(VString("abcde").FindFrom("", 5), 5);
    EXPECT_EQ(VString("abcd").FindFrom("", 5), -1);
    EXPECT_EQ(s.FindFrom("at", -1), -1);
    // The search stops at the first NUL inside the string.
    VString nul("ab\0cd", 5);
    EXPECT_EQ(nul.Find("cd"), -1);
    // Starting behind the NUL makes the rest of the text visible, and the offset still counts from
    // the string's beginning.
    EXPECT_EQ(nul.FindFrom("cd", 3), 3);
}

TEST(String, SubstringsClampAndShareTheEmptyBlock) {
    VString s("abcdef");
    // A negative start becomes 0 and the count stays 2; it is not shortened by the part cut off.
    EXPECT_EQ(Str(s.Substr(-3, 2)), "ab");
    EXPECT_TRUE(s.Left(-1).IsSharedEmpty());
    EXPECT_EQ(Str(s.Left(100)), "abcdef");
    EXPECT_EQ(Str(s.SubstrFrom(4)), "ef");
    EXPECT_TRUE(s.SubstrFrom(9).IsSharedEmpty());
    EXPECT_EQ(Str(s.Substr(2, 100)), "cdef");
    EXPECT_TRUE(s.Substr(2, -5).IsSharedEmpty());
    VString sub = s.Substr(1, 3);
    EXPECT_EQ(sub.Header()->capacity, 3);
    VString range;
    // The count comes before the start: two bytes from index 3 give "de". An empty range or a
    // start past the end leaves the shared empty block.
    range.CopyRange(s, 2, 3);
    EXPECT_EQ(Str(range), "de");
    range.CopyRange(s, 0, 3);
    EXPECT_TRUE(range.IsSharedEmpty());
    range.CopyRange(s, 10, 4);  // clamped to the source: never reads past it
    EXPECT_EQ(Str(range), "ef");
    range.CopyRange(s, 3, 99);
    EXPECT_TRUE(range.IsSharedEmpty());
}

TEST(String, TrimAndLower) {
    VString s(" \t\r\n\v\fmiddle text \n");
    s.Trim();
    EXPECT_EQ(Str(s), "middle text");
    VString blanks("   \t ");
    const char* block = blanks.Data();
    // Text made only of blanks is emptied in place and keeps its block.
    blanks.Trim();
    EXPECT_EQ(blanks.Length(), 0);
    EXPECT_EQ(blanks.Data(), block);
    VString nul("x \0  ", 5);
    // The last two bytes are blanks, but they lie behind a NUL and are left alone.
    nul.TrimRight();
    EXPECT_EQ(nul.Length(), 5);
    VString mixed("MiXeD 123 ÄB");
    // Only ASCII letters change; the bytes of Ä stay as they are while the B after it is lowered.
    mixed.MakeLower();
    EXPECT_EQ(Str(mixed), "mixed 123 Äb");
}

TEST(String, SecureClear) {
    VString a("password");
    VString b = a;
    // The block is shared, so b only lets go of it; wiping would destroy a's text. That leaves a
    // as sole owner, and its own SecureClear below wipes in place.
    b.SecureClear();
    EXPECT_TRUE(b.IsSharedEmpty());
    EXPECT_EQ(Str(a), "password");
    const char* block = a.Data();
    a.SecureClear();
    EXPECT_EQ(a.Data(), block);
    EXPECT_EQ(a.Length(), 0);
    // The loop includes index capacity, so the terminator and any unused room are checked as well.
    for (int i = 0; i <= a.Header()->capacity; ++i) EXPECT_EQ(a.Data()[i], 0);
    VString e;
    e.SecureClear();
    EXPECT_TRUE(e.IsSharedEmpty());
}

TEST(String, PrintfAndFormat) {
    VString s("abc");
    // Both arguments point into the string being replaced, so the output must be complete before
    // the old text is overwritten or freed.
    EXPECT_EQ(s.Printf("%s-%s", s.Data(), s.Data()), 7);
    EXPECT_EQ(Str(s), "abc-abc");
    VString shared = s;
    EXPECT_EQ(s.Printf("%d", 42), 2);
    EXPECT_EQ(Str(s), "42");
    EXPECT_EQ(Str(shared), "abc-abc");
    EXPECT_EQ(Str(VString::Format("%d 0 obj", 12)), "12 0 obj");
    EXPECT_TRUE(VString::Format(nullptr).IsSharedEmpty());
    EXPECT_TRUE(VString::Format("%s", "").IsSharedEmpty());
    VString e;
    EXPECT_EQ(e.Printf("%s", ""), 0);
    EXPECT_TRUE(e.IsSharedEmpty());
}

TEST(String, BufferAccess) {
    VString s("abc");
    s.Reserve(100);
    EXPECT_EQ(s.Header()->capacity, 100);
    EXPECT_EQ(Str(s), "abc");
    // A size that cannot be served leaves the text and the capacity of 100 as they were.
    s.Reserve(int32_t(0x7fffffff));
    EXPECT_EQ(s.Header()->capacity, 100);

    VString t;
    EXPECT_EQ(t.GetBuffer(-1), nullptr);
    // GetBuffer(0) on the shared empty block gives a private, writable block: the terminator
    // may be written (the shared block is read-only).
    char* empty = t.GetBuffer(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(empty, VString::SharedEmptyData());
    empty[0] = '\0';
    t.ReleaseBuffer(0);
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_FALSE(t.IsSharedEmpty());
    VString u;
    char* set = u.GetBufferSetLength(0);
    ASSERT_NE(set, nullptr);
    set[0] = '\0';
    EXPECT_TRUE(u.IsEmpty());
    // Empty printf output on the shared empty block keeps it.
    VString v;
    EXPECT_EQ(v.Printf("%s", ""), 0);
    EXPECT_TRUE(v.IsSharedEmpty());
    char* p = t.GetBuffer(16);
    ASSERT_NE(p, nullptr);
    std::strcpy(p, "direct");
    // Without an argument the length is taken from the first NUL, here 6. An explicit length cuts
    // the text, and one beyond the block is clamped to its capacity of 16.
    t.ReleaseBuffer();
    EXPECT_EQ(Str(t), "direct");
    t.ReleaseBuffer(3);
    EXPECT_EQ(Str(t), "dir");
    t.ReleaseBuffer(1000);
    EXPECT_EQ(t.Length(), 16);
    // The length and the terminator are set at once, so no ReleaseBuffer call is needed.
    char* q = t.GetBufferSetLength(4);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(t.Length(), 4);
    EXPECT_EQ(q[4], 0);

    VString shared("xy");
    VString other = shared;
    // Asking for a writable buffer separates the handle from the shared block before the caller
    // can write.
    char* w = other.GetBuffer(2);
    w[0] = 'Q';
    EXPECT_EQ(Str(shared), "xy");
}

TEST(String, BlockLevelOperations) {
    VString s("block");
    // Adds a reference that no VString owns; whoever holds the header must hand it back.
    VStringHeader* h = s.RetainHeader();
    EXPECT_EQ(h->count, 2);
    VString t;
    // Attach takes over that reference without raising the count, and Forget drops the pointer
    // without lowering it, so the count stays 2 throughout. The second Attach lets t's destructor
    // release it.
    t.Attach(const_cast<char*>(s.Data()));
    EXPECT_EQ(s.Data(), t.Data());
    t.Forget();
    EXPECT_TRUE(t.IsSharedEmpty());
    EXPECT_EQ(h->count, 2);
    t.Attach(const_cast<char*>(s.Data()));  // hand the reference back
    EXPECT_EQ(VString().RetainHeader()->count, -1);

    VString u;
    ASSERT_TRUE(u.AllocExact(5));
    EXPECT_EQ(u.Length(), 5);
    EXPECT_EQ(u.Header()->capacity, 5);
    EXPECT_FALSE(u.AllocExact(VString::kMaxLength + 1));
    // The block is exclusive and large enough, so it is reused; w below shares its block and gets
    // another even though 2 bytes would fit.
    ASSERT_TRUE(u.PrepareWrite(3));
    EXPECT_EQ(u.Header()->capacity, 5);
    VString v("abc");
    VString w = v;
    ASSERT_TRUE(w.PrepareWrite(2));
    EXPECT_NE(w.Data(), v.Data());
    ASSERT_TRUE(w.MakeUnique());

    VString x;
    ASSERT_TRUE(x.MakeUnique());
    EXPECT_FALSE(x.IsSharedEmpty());
    EXPECT_EQ(x.Header()->capacity, 0);
}

TEST(String, NotShareableBlocksAreCopied) {
    VString locked("locked");
    // Setting the count to -2 by hand marks the block as not shareable, so copying and assigning
    // from it must duplicate the text.
    __atomic_store_n(&locked.Header()->count, -2, __ATOMIC_RELAXED);
    VString copy = locked;
    EXPECT_NE(copy.Data(), locked.Data());
    EXPECT_EQ(Str(copy), "locked");
    VString target("x");
    target.Assign(locked);
    EXPECT_NE(target.Data(), locked.Data());
    // Writes into such a string stay in its block and keep the mark; even Clear does not switch to
    // the shared empty block.
    locked.Assign(VString("in"));
    EXPECT_EQ(locked.Header()->count, -2);
    EXPECT_EQ(Str(locked), "in");
    locked.Clear();
    EXPECT_FALSE(locked.IsSharedEmpty());
    EXPECT_EQ(locked.Printf("%d", 7), 1);
    EXPECT_EQ(locked.Header()->count, -2);
}

TEST(String, AllocationFailureLeavesValuesIntact) {
    VString s("keep");
    VString shared = s;
    {
        vtest::VScopedAllocFailure fail(0);
        VString c("new");
        EXPECT_TRUE(c.IsSharedEmpty());
        // Writing to a shared block needs a private copy first. When that fails the write is
        // dropped, and calls with a result report it as -1, false or null.
        shared.AppendCStr("more");
        EXPECT_EQ(Str(shared), "keep");
        shared.SetAt(0, 'K');
        EXPECT_EQ(Str(shared), "keep");
        EXPECT_EQ(shared.Printf("%s", "zz"), -1);
        EXPECT_EQ(Str(shared), "keep");
        EXPECT_FALSE(shared.MakeUnique());
        EXPECT_EQ(shared.GetBuffer(50), nullptr);
        EXPECT_TRUE(VString::Format("%d", 5).IsSharedEmpty());
    }
    // Both handles still hold the block, so no failed write lost or added a reference.
    EXPECT_EQ(s.Header()->count, 2);
}

TEST(String, SharedHandlesAcrossThreads) {
    VString base("shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&base] {
            for (int i = 0; i < 20000; ++i) {
                // Each pass takes two references and drops them again while other threads do the
                // same. A single lost update would leave the final count different from 1.
                VString c = base;
                VString d = c;
                ASSERT_EQ(d.Length(), base.Length());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(base.Header()->count, 1);
}

}  // namespace
