# Linux services that need no window system: the single-instance service on
# Unix sockets, start at login through an XDG autostart entry, the owners of
# loopback connections, the termination signals, the process's environment
# and CPU time.
add_library(quorril_platform_unix STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/cpu_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/proc_net_peers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/process_environment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/signal_termination.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/xdg_autostart.cpp)
target_link_libraries(quorril_platform_unix PUBLIC quorril_platform quorril_core)
