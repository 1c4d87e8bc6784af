# FreeType as the reference font reader and rasteriser of the text engine tests (test executable only).
find_package(Freetype REQUIRED)
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE Freetype::Freetype)
