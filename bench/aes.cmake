# OpenSSL's libcrypto is the reference the AES benchmarks run against (benchmark program only).
if(NOT TARGET OpenSSL::Crypto)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE OpenSSL::Crypto)
