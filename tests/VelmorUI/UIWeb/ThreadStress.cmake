# In the ThreadSanitizer build the thread cases of the web shell and the UI language run as one
# CTest test labelled "tsan":
# cmake -B build/tsan -DVELMOR_TSAN=ON && ctest --test-dir build/tsan -L tsan
if(VELMOR_TSAN)
    add_test(NAME tsan.WebShellThreads COMMAND ${VELMOR_TEST_TARGET} --gtest_filter=WebShellThreads.*:I18nThreads.*)
    set_tests_properties(tsan.WebShellThreads PROPERTIES LABELS tsan
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
