# Reference compressors the compression tests compare against (tests only, never the framework).
find_package(ZLIB REQUIRED)
find_library(VELMOR_LIBDEFLATE deflate REQUIRED)
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE ZLIB::ZLIB ${VELMOR_LIBDEFLATE})
