# Reference decoder and hash for the Zstandard tests.
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE zstd xxhash)
