# zlib as the oracle of the inflate fuzz target's differential check (fuzz builds only).
find_package(ZLIB REQUIRED)
target_link_libraries(${VELMOR_FUZZ_TARGET} PRIVATE ZLIB::ZLIB)
