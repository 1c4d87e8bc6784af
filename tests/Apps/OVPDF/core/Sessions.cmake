# The document-session tests drive pdfprobe's scripted sessions and make their fixtures with python.
add_dependencies(${VELMOR_TEST_TARGET} pdfprobe)
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE PDFPROBE_EXE="$<TARGET_FILE:pdfprobe>"
    SESSION_FIXTURES_PY="${CMAKE_CURRENT_LIST_DIR}/document/session_fixtures.py")
# The concurrent-session case also runs under ThreadSanitizer.
velmor_stress_test(tsan.SessionThreads "SessionThreads.*" document/DocumentSessionTest.cpp)
