# OpenSSL's libcrypto reads the same certificates in the certificate benchmark (benchmark only).
if(NOT TARGET OpenSSL::Crypto)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE OpenSSL::Crypto)
