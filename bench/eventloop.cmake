# Reference event loop for the round-trip benchmark (libevent-dev).
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE event_core)
