# Reference decoder for the differential Zstandard fuzz target.
target_link_libraries(${VELMOR_FUZZ_TARGET} PRIVATE zstd)
