# The session's input, audio, microphone and clipboard services the controller owns.
target_sources(zv_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/TransportInputSink.h)
target_link_libraries(zv_app PUBLIC zv_input zv_clipboard zv_audio)
