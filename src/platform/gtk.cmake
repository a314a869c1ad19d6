# The desktop shell on GTK 3 and WebKitGTK 4.1 (X11 backend of GDK), built as
# the module "quorril-desktop-shell.so" beside the executable, which opens it
# only when the desktop starts (linux/desktop_shell_module.h): the one-shot
# runs never map the toolkit libraries.
pkg_check_modules(QUORRIL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)

# The interface revision both sides are built with: a digest of the headers
# they share and of the build's flavour.
set(_shell_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(_shell_revision ${_shell_generated}/platform/linux/desktop_shell_revision.h)
file(GLOB _shell_interfaces CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/core/*.h ${CMAKE_SOURCE_DIR}/src/platform/*.h)
list(APPEND _shell_interfaces
  ${CMAKE_CURRENT_LIST_DIR}/linux/gtk_shell.h ${CMAKE_CURRENT_LIST_DIR}/linux/desktop_shell_module.h)
list(SORT _shell_interfaces)
set(_shell_flavour "${CMAKE_BUILD_TYPE} sanitize=${QUORRIL_SANITIZE} tsan=${QUORRIL_TSAN} ${CMAKE_CXX_COMPILER_VERSION}")
set(_shell_revision_script ${CMAKE_SOURCE_DIR}/tools/shell/desktop_shell_revision.cmake)
add_custom_command(OUTPUT ${_shell_revision}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_shell_revision} "-DFLAVOUR=${_shell_flavour}"
          "-DFILES=${_shell_interfaces}" -P ${_shell_revision_script}
  DEPENDS ${_shell_interfaces} ${_shell_revision_script}
  COMMENT "Computing the desktop shell's interface revision"
  VERBATIM)
add_custom_target(quorril_desktop_shell_revision DEPENDS ${_shell_revision})

# The module. It takes what it needs of the program (the logging functions)
# from the executable instead of linking the core: one logging state, one
# set of sinks. Only its entry symbol is exported.
add_library(quorril_desktop_shell MODULE
  ${CMAKE_CURRENT_LIST_DIR}/linux/gtk_shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/desktop_shell_entry.cpp)
add_dependencies(quorril_desktop_shell quorril_desktop_shell_revision)
set_target_properties(quorril_desktop_shell PROPERTIES
  OUTPUT_NAME quorril-desktop-shell PREFIX "" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${QUORRIL_BIN_DIR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quorril_desktop_shell PRIVATE ${_shell_generated}
  $<TARGET_PROPERTY:quorril_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(quorril_desktop_shell PRIVATE
  $<TARGET_PROPERTY:quorril_core,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(quorril_desktop_shell PRIVATE PkgConfig::QUORRIL_GTK
  fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)

# What the executable must define and export for the module: written from the
# module's undefined symbols after each build of it. The executable links
# quorril_desktop_shell_exports, which passes these options to the linker.
set(_shell_exports ${CMAKE_CURRENT_BINARY_DIR}/desktop_shell_exports.ld)
set(_shell_dynamic_list ${CMAKE_CURRENT_BINARY_DIR}/desktop_shell.dynamic-list)
set(_shell_exports_script ${CMAKE_SOURCE_DIR}/tools/shell/desktop_shell_exports.cmake)
add_custom_command(OUTPUT ${_shell_exports} ${_shell_dynamic_list}
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:quorril_desktop_shell>
          -DOUT=${_shell_exports} -DLIST=${_shell_dynamic_list} -P ${_shell_exports_script}
  DEPENDS quorril_desktop_shell ${_shell_exports_script}
  COMMENT "Listing what the desktop shell takes from the executable"
  VERBATIM)
add_custom_target(quorril_desktop_shell_export_list DEPENDS ${_shell_exports})
add_library(quorril_desktop_shell_exports INTERFACE)
target_link_options(quorril_desktop_shell_exports INTERFACE "LINKER:@${_shell_exports}")
set_property(TARGET quorril_desktop_shell_exports APPEND PROPERTY INTERFACE_LINK_DEPENDS ${_shell_exports})
add_dependencies(quorril_desktop_shell_exports quorril_desktop_shell_export_list)

# The loader, linked into the executable: no toolkit header or library.
add_library(quorril_platform_desktop_shell STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/desktop_shell_loader.cpp)
add_dependencies(quorril_platform_desktop_shell quorril_desktop_shell_revision)
target_include_directories(quorril_platform_desktop_shell PRIVATE ${_shell_generated})
target_link_libraries(quorril_platform_desktop_shell PUBLIC quorril_platform quorril_core
  PRIVATE ${CMAKE_DL_LIBS})
