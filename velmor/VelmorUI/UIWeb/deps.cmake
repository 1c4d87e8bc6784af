# GLib: the UI thread's main context, which runs work posted from other threads.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMOR_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(${VELMOR_TARGET} PUBLIC PkgConfig::VELMOR_GLIB)
