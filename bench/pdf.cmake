# libqpdf as the reference of the PDF cross-reference benchmark (benchmarks only).
find_library(VELMOR_BENCH_QPDF qpdf REQUIRED)
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE ${VELMOR_BENCH_QPDF})
