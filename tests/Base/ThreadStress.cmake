# In the ThreadSanitizer build the thread stress cases (and the logger's asynchronous writer)
# also run as one CTest test labelled
# "tsan": cmake -B build/tsan -DVELMOR_TSAN=ON && ctest --test-dir build/tsan -L tsan
if(VELMOR_TSAN)
    add_test(NAME tsan.ThreadStress COMMAND ${VELMOR_TEST_TARGET} --gtest_filter=ThreadStress.*:Log.Async*)
    set_tests_properties(tsan.ThreadStress PROPERTIES LABELS tsan
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
