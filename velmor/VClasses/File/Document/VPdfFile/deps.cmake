# FreeType reads the font programs documents embed (VPdfFontProgram, the one adapter that calls it).
find_package(Freetype REQUIRED)
target_link_libraries(${VELMOR_TARGET} PUBLIC Freetype::Freetype)
