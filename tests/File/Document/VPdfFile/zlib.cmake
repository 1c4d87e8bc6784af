# zlib makes the deflate data of the stream-filter tests (tests only, never the engine).
find_package(ZLIB REQUIRED)
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE ZLIB::ZLIB)
