# The bridge tests make their PDFs with bridge_pdfs.py (reportlab).
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE BRIDGE_PDFS_PY="${CMAKE_CURRENT_LIST_DIR}/bridge_pdfs.py")
# The bridge's thread cases also run under ThreadSanitizer.
velmor_stress_test(tsan.BridgeThreads "BridgeThreads.*" BridgeThreadsTest.cpp)
