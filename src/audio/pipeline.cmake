# The recording pipeline: session, chunking, chunk worker, streaming preview,
# final text stage, WAV file transcription.
add_library(quorril_pipeline STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunking.cpp
  ${CMAKE_CURRENT_LIST_DIR}/neighbours.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/streaming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_reader.cpp)
target_link_libraries(quorril_pipeline PUBLIC quorril_core quorril_platform quorril_clipboard quorril_shortcuts
  quorril_settings quorril_dictionary quorril_engine quorril_model quorril_history quorril_stats quorril_audio quorril_formatting_rules quorril_input_session quorril_wake_word
  PRIVATE ICU::uc ICU::i18n ICU::data)
