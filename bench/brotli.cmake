# Reference Brotli encoder (to make the inputs) and decoder (to time against), benchmark only.
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE brotlienc brotlidec)
