# The desktop shell on GTK 3 and WebKitGTK 4.1 (X11 backend of GDK).
pkg_check_modules(QUORRIL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
add_library(quorril_platform_gtk STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/gtk_shell.cpp)
target_link_libraries(quorril_platform_gtk PUBLIC quorril_platform quorril_core
  PRIVATE PkgConfig::QUORRIL_GTK)
