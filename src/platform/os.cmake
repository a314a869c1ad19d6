# The file primitives and the process on Unix (files.h, process.h, and the
# system halves of core/fs.h and of the application paths of core/app.h), below core: core links this library and this
# library uses only core's header-only parts. The Windows build defines the
# same library from windows/ (windows.cmake).
add_library(quorril_platform_os STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/process.cpp)
target_include_directories(quorril_platform_os PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quorril_platform_os PUBLIC Threads::Threads
  PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
