# Windows services that need no desktop: the process's environment and CPU
# time. Built by the Windows preset only (see CMakeLists.txt beside this file).
add_library(quorril_platform_windows STATIC
  ${CMAKE_CURRENT_LIST_DIR}/windows/cpu_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/process_environment.cpp)
target_link_libraries(quorril_platform_windows PUBLIC quorril_platform quorril_core)
