# Reference decoder for the Zstandard benchmark.
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE zstd)
