// The main of every test executable. As GoogleTest's own, except that a run in which every
// chosen case skipped itself (a reference tool or file is missing) exits with 77, so that
// CTest, which runs one suite per process, reports the suite as skipped rather than passed.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    const int toRun = unit.test_to_run_count();
    if (status == 0 && toRun > 0 && unit.skipped_test_count() == toRun) return 77;
    return status;
}
