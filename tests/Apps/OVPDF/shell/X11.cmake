# The print operation (PrintExportTest.cpp) needs a display: CTest runs its cases once, as
# "x11.PrintExport", under a private X server (tests/support/xdisplay); the ordinary discovery
# leaves them out. GTK keeps caches for the life of the process, which the leak checker would report.
set(VELMOR_TEST_FILTER "-X11Print.*")
add_test(NAME x11.PrintExport
    COMMAND ${VELMOR_ROOT}/tests/support/xdisplay -- $<TARGET_FILE:${VELMOR_TEST_TARGET}>
            --gtest_filter=X11Print.*)
set_tests_properties(x11.PrintExport PROPERTIES LABELS x11 SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
