# The NIST curve tests drive OpenSSL's EC_KEY and ECDSA_SIG interfaces as their reference; OpenSSL 3
# marks those deprecated, which must not fail the build of the test executable.
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE OPENSSL_SUPPRESS_DEPRECATED)
