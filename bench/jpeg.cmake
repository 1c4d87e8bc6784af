# Reference codec (libjpeg-turbo) for the JPEG benchmark.
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE jpeg)
