# zlib and libdeflate as the references of the inflate/deflate benchmarks (benchmarks only).
find_package(ZLIB REQUIRED)
find_library(VELMOR_BENCH_LIBDEFLATE deflate REQUIRED)
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE ZLIB::ZLIB ${VELMOR_BENCH_LIBDEFLATE})
