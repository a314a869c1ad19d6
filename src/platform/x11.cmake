# X11 backends: the clipboard through X selections, input through XTest.
pkg_check_modules(QUORRIL_X11 REQUIRED IMPORTED_TARGET x11 xtst libpng)
add_library(quorril_platform_x11 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_common.cpp)
target_link_libraries(quorril_platform_x11 PUBLIC quorril_platform PRIVATE PkgConfig::QUORRIL_X11)
