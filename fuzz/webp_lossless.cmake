# libwebp as the oracle of the lossless and alpha fuzz target's differential check (fuzz builds
# and the seed runner only).
target_link_libraries(${VELMOR_FUZZ_TARGET} PRIVATE webp)
