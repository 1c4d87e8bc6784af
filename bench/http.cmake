# Reference HTTP client to time against, benchmark only.
find_package(CURL REQUIRED)
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE CURL::libcurl)
