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

# Addresses the program names but does not own: every default lies under the reserved ".invalid"
# domain (RFC 2606), so no build reaches a real site unless it is configured to.
set(OVPDF_OFFICIAL_URL_ZH "https://orvane-pdf.invalid/zh/" CACHE STRING "Chinese product page shown in About")
set(OVPDF_OFFICIAL_URL_EN "https://ovpdf.orvane-pdf.invalid/" CACHE STRING "English product page shown in About")
# The update service answers under the origin of the product pages (a page per application) and
# under a sub-domain of the application domain per application.
set(OVPDF_PLATFORM_ORIGIN "https://orvane-pdf.invalid" CACHE STRING "Origin of the product pages and update service")
set(OVPDF_APP_DOMAIN "orvane-pdf.invalid" CACHE STRING "The application's own domain")
target_compile_definitions(${VELMOR_TARGET} PRIVATE
    "OVPDF_OFFICIAL_URL_ZH=\"${OVPDF_OFFICIAL_URL_ZH}\"" "OVPDF_OFFICIAL_URL_EN=\"${OVPDF_OFFICIAL_URL_EN}\""
    "OVPDF_PLATFORM_ORIGIN=\"${OVPDF_PLATFORM_ORIGIN}\"" "OVPDF_APP_DOMAIN=\"${OVPDF_APP_DOMAIN}\"")
