target_sources(quorril_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/shell.cpp)
target_link_libraries(quorril_commands PUBLIC quorril_overlay quorril_settings)
