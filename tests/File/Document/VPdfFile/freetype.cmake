# FreeType as the reference glyph reader of the TrueType outline tests (test executable only).
find_package(Freetype REQUIRED)
target_link_libraries(${VELMOR_TEST_TARGET} PRIVATE Freetype::Freetype)
