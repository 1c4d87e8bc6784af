# libwebp as the reference encoder and decoder of the WebP tests (test executable only).
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE webp)
