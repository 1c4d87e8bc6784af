# libwebp is the reference decoder and encoder of the WebP tests (test executable only).
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE webp)
# The demuxer and muxer: animation frames and ICC profiles of the WebP file tests.
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE webpdemux webpmux)
