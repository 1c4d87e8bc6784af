# The bridge tests make their PDFs with bridge_pdfs.py (reportlab).
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE BRIDGE_PDFS_PY="${CMAKE_CURRENT_LIST_DIR}/bridge_pdfs.py")
# In the ThreadSanitizer build the bridge's thread cases also run as a CTest test labelled "tsan".
if(VELMOR_TSAN)
    add_test(NAME tsan.BridgeThreads COMMAND ${VELMOR_TEST_TARGET} --gtest_filter=BridgeThreads.*)
    set_tests_properties(tsan.BridgeThreads PROPERTIES LABELS tsan
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
