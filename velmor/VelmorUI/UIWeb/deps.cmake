# GLib: the UI thread's main context, which runs work posted from other threads.
# GTK 3 and WebKitGTK 4.1: the host window and the browser that shows the page.
# fontconfig: which font families a page names are installed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMOR_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(VELMOR_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 fontconfig)
target_link_libraries(${VELMOR_TARGET} PUBLIC PkgConfig::VELMOR_GLIB PkgConfig::VELMOR_WEBKIT velmor_image)
