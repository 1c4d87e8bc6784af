# The PDF engine's picture codecs from the system: jbig2dec for JBIG2Decode (VPdfJbig2.cpp) and
# OpenJPEG for JPXDecode (VPdfJpx.cpp), each called only from its adapter.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMOR_OPENJPEG REQUIRED IMPORTED_TARGET libopenjp2)
find_library(VELMOR_JBIG2DEC NAMES jbig2dec REQUIRED)
target_link_libraries(${VELMOR_TARGET} PRIVATE PkgConfig::VELMOR_OPENJPEG ${VELMOR_JBIG2DEC})
