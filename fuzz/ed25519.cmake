# OpenSSL's libcrypto as the oracle of the differential Ed25519 fuzz target (fuzz and seed builds
# only, never the framework).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${VELMOR_FUZZ_TARGET} PRIVATE OpenSSL::Crypto)
