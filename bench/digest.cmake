# OpenSSL's libcrypto is the reference the digest, MAC and cipher benchmarks compare against.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE OpenSSL::Crypto)
