# The network facts on Linux (addresses, default route, host name), part of
# the window-system-free backends of unix.cmake.
target_sources(quorril_platform_unix PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/network_facts.cpp)
