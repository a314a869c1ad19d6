# The Windows backends, built by the Windows preset alone (see CMakeLists.txt
# beside this file).
#
# The file primitives and the process (files.h, process.h), below core as on
# Linux.
target_sources(quorril_platform_os PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/windows/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/private_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/wide_text.cpp)
target_link_libraries(quorril_platform_os PRIVATE spdlog::spdlog advapi32 shell32 ole32)

# Services that need no desktop: the process's environment and CPU time.
add_library(quorril_platform_windows STATIC
  ${CMAKE_CURRENT_LIST_DIR}/windows/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/cpu_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/process_environment.cpp)
target_link_libraries(quorril_platform_windows PUBLIC quorril_platform quorril_core)

# The desktop and system services on Win32 (win32_backends.h): key state
# and the shortcut keys' hook, input, clipboard, credentials, start at login, single instance, network
# facts, dialogs, monitors and cursor.
add_library(quorril_platform_win32 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/windows/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/credential_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/held_back_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/key_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/local_peers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/named_single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/network_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/run_key_autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/send_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/termination.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/wasapi_audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/win32_shell.cpp)
target_link_libraries(quorril_platform_win32 PUBLIC quorril_platform quorril_platform_os quorril_core
  PRIVATE nlohmann_json::nlohmann_json user32 advapi32 iphlpapi ws2_32 comdlg32 shell32 ole32 uuid windowscodecs gdi32)

# Every executable carries the manifest that makes UTF-8 its code page, and
# puts its standard output and error in binary mode.
target_sources(quorril_platform_os INTERFACE
  $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${CMAKE_CURRENT_LIST_DIR}/windows/utf8_manifest.rc>
  $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${CMAKE_CURRENT_LIST_DIR}/windows/binary_streams.cpp>)
