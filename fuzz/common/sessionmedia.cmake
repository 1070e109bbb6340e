zv_add_fuzzer(session_media_signaling_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionMediaSignalingFuzz.cpp
  LIBS zv_session_media
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/sessionmedia-signaling)
