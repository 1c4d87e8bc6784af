# Base64 is timed against OpenSSL's block encoder.
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE crypto)
