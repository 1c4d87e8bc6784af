# libwebp as the reference of the WebP decode benchmark (benchmarks only).
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE webp)
