# In the ThreadSanitizer build the deflate stream's worker cases also run as a CTest test labelled "tsan".
if(VELMOR_TSAN)
    add_test(NAME tsan.DeflateStream COMMAND ${VELMOR_TEST_TARGET} --gtest_filter=DeflateStream.*)
    set_tests_properties(tsan.DeflateStream PROPERTIES LABELS tsan
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
