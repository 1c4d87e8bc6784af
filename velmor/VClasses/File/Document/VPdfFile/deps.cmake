# The PDF engine's codecs from the system, each called only from its adapter: jbig2dec for
# JBIG2Decode (VPdfJbig2.cpp), OpenJPEG for JPXDecode (VPdfJpx.cpp) and FreeType for the font
# programs documents embed (VPdfFontProgram).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMOR_OPENJPEG REQUIRED IMPORTED_TARGET libopenjp2)
find_library(VELMOR_JBIG2DEC NAMES jbig2dec REQUIRED)
target_link_libraries(${VELMOR_TARGET} PRIVATE PkgConfig::VELMOR_OPENJPEG ${VELMOR_JBIG2DEC})
find_package(Freetype REQUIRED)
target_link_libraries(${VELMOR_TARGET} PUBLIC Freetype::Freetype)
