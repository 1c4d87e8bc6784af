# The reference Brotli decoder the fuzz target compares against.
target_link_libraries(${VELMOR_FUZZ_TARGET} PRIVATE brotlidec)
