# The cases of X11HostTest.cpp need a display: CTest runs them once, as "x11.UIWebHost", under a
# private X server with openbox (tests/support/xdisplay) against tools/uiweb-testhost; the
# ordinary discovery leaves them out. WebKit and GTK keep caches for the life of the process,
# which the leak checker would report.
set(VELMOR_TEST_FILTER "-X11Host.*:X11Dialog.*:X11Clipboard.*:X11Window.*:X11Print.*")
add_test(NAME x11.UIWebHost
    COMMAND ${VELMOR_ROOT}/tests/support/xdisplay --openbox -- $<TARGET_FILE:${VELMOR_TEST_TARGET}>
            --gtest_filter=X11Host.*)
set_tests_properties(x11.UIWebHost PROPERTIES LABELS x11 SKIP_RETURN_CODE 77 TIMEOUT 900
    ENVIRONMENT "VELMOR_UIWEB_HOST=$<TARGET_FILE:uiweb-testhost>;ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
# The file dialogs and the clipboard (FileDialogTest.cpp), the print dialog (PrintPagesTest.cpp)
# and the host window's event taking (UIWindowTest.cpp) run in this process under a private X
# server: "x11.FileDialogs". xclip reads the clipboard back.
add_test(NAME x11.FileDialogs
    COMMAND ${VELMOR_ROOT}/tests/support/xdisplay -- $<TARGET_FILE:${VELMOR_TEST_TARGET}>
            --gtest_filter=X11Dialog.*:X11Clipboard.*:X11Window.*:X11Print.*)
set_tests_properties(x11.FileDialogs PROPERTIES LABELS x11 SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
