# The audio area as the recording pipeline's audio entries.
add_library(quorril_audio_services STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_services.cpp)
target_link_libraries(quorril_audio_services PUBLIC quorril_audio quorril_pipeline quorril_shortcuts)

# Connects the shortcut system to the running program's pipeline, overlay and
# shell.
add_library(quorril_shortcuts_live STATIC ${CMAKE_CURRENT_LIST_DIR}/shortcuts_live.cpp)
target_link_libraries(quorril_shortcuts_live PUBLIC quorril_shortcuts PRIVATE quorril_pipeline quorril_audio quorril_dictionary quorril_wake_word quorril_overlay quorril_llm
  quorril_backends)
