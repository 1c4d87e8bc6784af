# libavif (with the aom encoder and the dav1d decoder inside) and libdav1d as the references of the
# AVIF benchmark (benchmarks only; packages libavif-dev and libdav1d-dev).
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE avif dav1d)
