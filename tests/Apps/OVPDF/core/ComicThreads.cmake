# In the ThreadSanitizer build the comic converter's worker case also runs as a CTest test labelled "tsan".
if(VELMOR_TSAN)
    add_test(NAME tsan.ComicParallel COMMAND ${VELMOR_TEST_TARGET}
        --gtest_filter=ComicConverter.ParallelDecodingMakesTheSerialDocument)
    set_tests_properties(tsan.ComicParallel PROPERTIES LABELS tsan
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
