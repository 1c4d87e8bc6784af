# Base64 is compared with OpenSSL's block encoder (libcrypto, test only).
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE crypto)
