# The page, its shared script and the logo are carried inside the program: ui/embed.cmake turns
# them into byte arrays at build time (PDFPageAssets.h declares them).
set(ovpdf_ui ${VELMOR_ROOT}/Apps/OVPDF/shell/ui)
set(ovpdf_assets ${CMAKE_BINARY_DIR}/generated/PDFPageAssets.cpp)
add_custom_command(OUTPUT ${ovpdf_assets}
    COMMAND ${CMAKE_COMMAND} -DOUT=${ovpdf_assets} -DUI=${ovpdf_ui} -P ${ovpdf_ui}/embed.cmake
    DEPENDS ${ovpdf_ui}/index.html ${ovpdf_ui}/shared/ov-common.js ${ovpdf_ui}/logo.png ${ovpdf_ui}/embed.cmake
    COMMENT "Embedding the page files"
    VERBATIM)
target_sources(${VELMOR_TARGET} PRIVATE ${ovpdf_assets})
