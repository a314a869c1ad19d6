# The audio area as the recording pipeline's audio entries.
add_library(quorril_audio_services STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_services.cpp)
target_link_libraries(quorril_audio_services PUBLIC quorril_audio quorril_pipeline quorril_shortcuts)

