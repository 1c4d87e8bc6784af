# OpenSSL's libcrypto is the reference the AES tests compare against; linked into the test
# executable only, never into the framework. Harmless when another file links it as well.
if(NOT TARGET OpenSSL::Crypto)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE OpenSSL::Crypto)
