/*
 * Checks the UTF-16 string class: its shared empty block, clamped access, growth, refused
 * requests, comparison and direct buffer use. Many checks look at which block a string holds as
 * well as at its text, since an empty string may sit on the shared block or own one. Others pass a
 * string its own data as the source, or make a request fail and then confirm that the old text is
 * still there.
 */
#include "Base/String/VWString.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string Str(const VWString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

TEST(WString, SharesTheEmptyBlockWithVString) {
    VString a;
    VWString b;
    EXPECT_EQ(static_cast<const void*>(a.Data()), static_cast<const void*>(b.Data()));
    { VWString c; }
    // A count of -1 marks the shared block, and it must still be -1 after c has come and gone.
    EXPECT_EQ(b.Header()->count, -1);
    EXPECT_EQ(b.Data()[0], 0);
    EXPECT_TRUE(VWString(static_cast<const char16_t*>(nullptr)).IsSharedEmpty());
    VWString e(u"");
    EXPECT_FALSE(e.IsSharedEmpty());
    EXPECT_TRUE(e.IsEmpty());
    VWString f;
    f.AssignWCStr(u"");
    EXPECT_FALSE(f.IsSharedEmpty());
}

TEST(WString, RightClampsToTheText) {
    VWString path(u"C:\\dir\\");
    EXPECT_EQ(Str(path.Right(1)), u"\\");
    EXPECT_TRUE(path.Right(-1).IsSharedEmpty());
    VWString five(u"abcde");
    EXPECT_EQ(Str(five.Right(100)), u"abcde");
    EXPECT_EQ(five.CharAt(4), u'e');
    // An index outside the text yields 0 instead of reading past it.
    EXPECT_EQ(five.CharAt(5), 0);
    EXPECT_EQ(five.CharAt(-1), 0);
}

TEST(WString, AppendGrowthInUnits) {
    VWString a;
    a.AppendChar(u'x');
    EXPECT_EQ(a.Length(), 1);
    EXPECT_EQ(a.Header()->capacity, 1);
    VWString b;
    b.AppendWCStr(u"0123456789");
    // Both capacities fit the length plus half of it, rounded down: 1 + 0 = 1 and 10 + 5 = 15.
    EXPECT_EQ(b.Header()->capacity, 15);
    b.AppendCore(b.Length(), b.Data());  // from its own block, in place
    EXPECT_EQ(Str(b), u"01234567890123456789");
    // The source lies in the block being replaced, so its 20 units must be copied before that
    // block is released.
    b.AppendWCStr(b.Data());  // reallocating
    EXPECT_EQ(b.Length(), 40);
    EXPECT_EQ(Str(b).substr(20), u"01234567890123456789");
}

TEST(WString, RequestsAboveTheLimitFail) {
    VWString a(u"keep");
    EXPECT_EQ(a.GetBuffer(VWString::kMaxLength + 1), nullptr);
    EXPECT_FALSE(a.AllocExact(VWString::kMaxLength + 1));
    EXPECT_FALSE(a.PrepareWrite(VWString::kMaxLength + 1));
    // The length claimed here runs far beyond the block, so the call must refuse before it reads
    // the source.
    a.AppendCore(VWString::kMaxLength, a.Data());  // would pass the limit
    EXPECT_EQ(Str(a), u"keep");
    {
        vtest::VScopedAllocFailure fail(0);
        a.AppendWCStr(u"more");
        EXPECT_EQ(Str(a), u"keep");
        VWString b(u"x");
        EXPECT_TRUE(b.IsSharedEmpty());
    }
}

TEST(WString, CompareAssignAndBuffers) {
    VWString a(u"abc");
    EXPECT_EQ(a.Compare(u"abc"), 0);
    EXPECT_EQ(a.Compare(u"abd"), -1);
    EXPECT_EQ(a.Compare(u"ab"), 1);
    // Null compares like an empty text: less than "abc", equal to an empty string.
    EXPECT_EQ(a.Compare(nullptr), 1);
    EXPECT_EQ(VWString().Compare(nullptr), 0);
    VWString hi(u"\xd800");
    EXPECT_EQ(hi.Compare(u"a"), 1);  // unsigned units

    VWString s(u"prefix-suffix");
    // The source starts inside the string's own text, 7 units in, just after the hyphen.
    s.AssignWCStr(s.Data() + 7);
    EXPECT_EQ(Str(s), u"suffix");
    s = static_cast<const char16_t*>(nullptr);
    EXPECT_TRUE(s.IsSharedEmpty());

    char16_t* p = s.GetBuffer(8);
    ASSERT_NE(p, nullptr);
    p[0] = u'h';
    p[1] = u'i';
    // ReleaseBuffer without a length finds the end by this terminator.
    p[2] = 0;
    s.ReleaseBuffer();
    EXPECT_EQ(Str(s), u"hi");
    ASSERT_NE(s.GetBufferSetLength(5), nullptr);
    EXPECT_EQ(s.Length(), 5);
    // GetBuffer(0) on the shared empty block gives a writable block of its own.
    VWString e;
    char16_t* z = e.GetBuffer(0);
    ASSERT_NE(z, nullptr);
    z[0] = 0;
    EXPECT_FALSE(e.IsSharedEmpty());
    EXPECT_TRUE(e.IsEmpty());

    VWString m(u"moved");
    VWString n = std::move(m);
    EXPECT_TRUE(m.IsSharedEmpty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(Str(n), u"moved");
    VWString r;
    // The count comes before the start: 3 units from index 1 of "moved" give "ove".
    r.CopyRange(n, 3, 1);
    EXPECT_EQ(Str(r), u"ove");
    n.Swap(r);
    EXPECT_EQ(Str(n), u"ove");
    ASSERT_TRUE(r.MakeUnique());
}

}  // namespace
