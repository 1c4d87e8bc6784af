# The page's SVG drawn by WebKitGTK (GlyphRenderingTest.cpp, X11Glyphs*) needs a display: CTest runs
# those cases under a private X server (tests/support/xdisplay) with tools/svgshot, a quarter of
# the manual pages as "x11.PdfSvgWebKit" and all of them as "x11.PdfSvgWebKitLong"; the ordinary
# discovery leaves them out. WebKit and GTK keep caches for the life of the process, which the
# leak checker would report.
set(VELMOR_TEST_FILTER "-X11Glyphs.*:X11GlyphsLong.*")
set(webkit_env "VELMOR_SVGSHOT=$<TARGET_FILE:svgshot>;WEBKIT_DISABLE_DMABUF_RENDERER=1;NO_AT_BRIDGE=1;ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
add_test(NAME x11.PdfSvgWebKit
    COMMAND ${VELMOR_ROOT}/tests/support/xdisplay -- $<TARGET_FILE:${VELMOR_TEST_TARGET}>
            --gtest_filter=X11Glyphs.*)
set_tests_properties(x11.PdfSvgWebKit PROPERTIES LABELS x11 SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "${webkit_env}")
add_test(NAME x11.PdfSvgWebKitLong
    COMMAND ${VELMOR_ROOT}/tests/support/xdisplay -- $<TARGET_FILE:${VELMOR_TEST_TARGET}>
            --gtest_filter=X11GlyphsLong.*)
set_tests_properties(x11.PdfSvgWebKitLong PROPERTIES LABELS "x11;long" SKIP_RETURN_CODE 77 TIMEOUT 900
    ENVIRONMENT "${webkit_env}")
