# X11 key-state polling: the keyboard through XQueryKeymap, the mouse buttons
# through XQueryPointer, and the keyboard layout's physical positions.
pkg_check_modules(QUORRIL_X11_KEYS REQUIRED IMPORTED_TARGET x11)
add_library(quorril_platform_x11_keys STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/x11_keys.cpp)
target_link_libraries(quorril_platform_x11_keys PUBLIC quorril_platform PRIVATE PkgConfig::QUORRIL_X11_KEYS)
