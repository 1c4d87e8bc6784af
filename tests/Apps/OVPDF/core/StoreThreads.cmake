# In the ThreadSanitizer build the store's thread case also runs as a CTest test labelled "tsan".
if(VELMOR_TSAN)
    add_test(NAME tsan.StoreThreads COMMAND ${VELMOR_TEST_TARGET} --gtest_filter=StoreThreads.*)
    set_tests_properties(tsan.StoreThreads PROPERTIES LABELS tsan
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
