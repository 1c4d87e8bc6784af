# OpenSSL's libcrypto is the reference the crypto tests compare against; it is linked into the
# test executable only, never into the framework.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE OpenSSL::Crypto)
