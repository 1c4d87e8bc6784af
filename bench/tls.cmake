# OpenSSL's libssl: the TLS server on a thread of the benchmark and the client ours is timed against
# (benchmark only).
if(NOT TARGET OpenSSL::SSL)
    find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
endif()
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE OpenSSL::SSL)
