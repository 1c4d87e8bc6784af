# zlib decodes the PNG fixture's rows independently for the front-end test (tests only).
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE z)
