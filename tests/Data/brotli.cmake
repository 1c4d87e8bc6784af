# Reference Brotli encoder and decoder (libbrotli-dev) for the differential tests, and OpenSSL's
# libcrypto for the SHA-256 that pins the built-in dictionary; test executable only.
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE brotlienc brotlidec brotlicommon crypto)
