# Colour management is checked against lcms2, the PNG colour chunks against zlib-made chunks.
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE lcms2 z)
