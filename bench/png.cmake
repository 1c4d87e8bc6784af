# libpng as the reference of the PNG benchmarks (benchmarks only).
find_package(PNG REQUIRED)
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE PNG::PNG)
