# Reference HPACK coder (to make the header blocks and to time against), benchmark only.
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE nghttp2)
