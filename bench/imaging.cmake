# lcms2 as the reference of the colour-conversion benchmark (benchmarks only).
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE lcms2)
