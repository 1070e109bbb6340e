zv_add_test(opus_playback_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OpusPlaybackTest.cpp
  LIBS zv_audio_core zv_test_audio)
