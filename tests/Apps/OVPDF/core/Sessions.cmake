# The document-session tests drive pdfprobe's scripted sessions and make their fixtures with python.
add_dependencies(${VELMOR_TEST_TARGET} pdfprobe)
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE PDFPROBE_EXE="$<TARGET_FILE:pdfprobe>"
    SESSION_FIXTURES_PY="${CMAKE_CURRENT_LIST_DIR}/session_fixtures.py")
# In the ThreadSanitizer build the concurrent-session case also runs as a CTest test labelled "tsan".
if(VELMOR_TSAN)
    add_test(NAME tsan.SessionThreads COMMAND ${VELMOR_TEST_TARGET} --gtest_filter=SessionThreads.*)
    set_tests_properties(tsan.SessionThreads PROPERTIES LABELS tsan
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
