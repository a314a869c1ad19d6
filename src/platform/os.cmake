# The Unix half of the operating system's library (see CMakeLists.txt beside
# this file); the Windows build adds its own from windows/ (windows.cmake).
target_sources(quorril_platform_os PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/linux/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/process.cpp)
