target_sources(quorril_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
target_link_libraries(quorril_commands PUBLIC quorril_config)
