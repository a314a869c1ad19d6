# The log-size watchdog.
add_library(quorril_log_watchdog STATIC ${CMAKE_CURRENT_LIST_DIR}/log_watchdog.cpp)
target_link_libraries(quorril_log_watchdog PUBLIC quorril_core)
