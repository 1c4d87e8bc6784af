# libwebp as the oracle of the WebP fuzz target's plane comparison (fuzz builds and the seed runner
# only).
target_link_libraries(${VELMOR_FUZZ_TARGET} PRIVATE webp)
