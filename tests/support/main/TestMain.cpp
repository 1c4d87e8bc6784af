// The main of every test executable. As GoogleTest's own, except for two outcomes CTest would
// otherwise count as passes: a run whose filter chose no case at all (a mistyped or stale filter)
// fails, and a run in which every chosen case skipped itself (a reference tool or file is
// missing) exits with 77, which CTest reports as skipped.
#include <gtest/gtest.h>

#include <cstdio>

// Leaks the leak checker reports in libraries we do not own: fontconfig loses a few bytes while
// it parses the system's configuration, once per process that asks it about fonts.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (GTEST_FLAG_GET(list_tests)) return status;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    const int toRun = unit.test_to_run_count();
    if (status == 0 && toRun == 0) {
        std::fprintf(stderr, "no test case matches the filter\n");
        return 1;
    }
    if (status == 0 && unit.skipped_test_count() == toRun) return 77;
    return status;
}
