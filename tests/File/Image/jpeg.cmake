# libjpeg (libjpeg-turbo) is the reference decoder and encoder of the JPEG tests.
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE jpeg)
