# OpenSSL's libcrypto as the oracle of the differential ECDSA verification target (fuzz and seed
# builds only, never the framework); its EC_KEY interface is marked deprecated in OpenSSL 3.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${VELMOR_FUZZ_TARGET} PRIVATE OpenSSL::Crypto)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/ecdsa_verify.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    OPENSSL_SUPPRESS_DEPRECATED)
