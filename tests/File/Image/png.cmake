# libpng as the reference decoder and encoder of the PNG tests (test executable only).
find_package(PNG REQUIRED)
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE PNG::PNG)
