target_sources(quorril_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/smartmic.cpp)
target_link_libraries(quorril_commands PUBLIC quorril_smartmic)
