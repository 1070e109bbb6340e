zv_add_test(opus_playback_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OpusPlaybackTest.cpp
  LIBS zv_audio_core zv_test_audio)
zv_add_test(microphone_encoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MicrophoneEncoderTest.cpp
  LIBS zv_audio_core zv_test_audio)
# Without a sound server: PULSE_SERVER points nowhere, so Qt lists no audio device.
zv_add_test(audio_player_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioPlayerTest.cpp
  LIBS zv_audio zv_test_audio Qt6::Test)
if(TARGET audio_player_test)
  set_property(TEST audio_player_test APPEND PROPERTY ENVIRONMENT
               PULSE_SERVER=unix:/nonexistent/zorvanesse-no-sound-server)
endif()
# Real devices of the test sound server (scripts/with-test-services): few tests, in their
# own program, since libpulse has been seen to abort at start or exit on rare runs.
zv_add_test(audio_device_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioDeviceTest.cpp
  LIBS zv_audio zv_test_audio zv_test_audio_devices Qt6::Test
  LABELS audio)
zv_add_test(microphone_capture_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MicrophoneCaptureTest.cpp
  LIBS zv_audio Qt6::Test)
if(TARGET microphone_capture_test)
  set_property(TEST microphone_capture_test APPEND PROPERTY ENVIRONMENT
               PULSE_SERVER=unix:/nonexistent/zorvanesse-no-sound-server)
endif()
# Qt-free, so it also runs under ThreadSanitizer; the core's source is built in directly
# because the media area is not part of the Qt-free build.
zv_add_test(audio_queue_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioQueueConcurrencyTest.cpp
          ${PROJECT_SOURCE_DIR}/src/media/audio/OpusPlayback.cpp
  LIBS PkgConfig::OPUS zv_test_audio
  LABELS tsan)
# Both directions through a real session with the local test host: needs the test
# namespace and the test sound server (scripts/with-test-services). Shares the null sink's
# monitor with the device tests, so it runs alone.
if(TARGET zv_test_host AND TARGET zv_transport)
  zv_add_test(audio_end_to_end_test QT
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioEndToEndTest.cpp
    LIBS zv_audio zv_transport zv_test_audio zv_test_audio_devices Qt6::Test
    LABELS network audio
    TIMEOUT 180)
  if(TARGET audio_end_to_end_test)
    zv_test_uses_host(audio_end_to_end_test)
    set_tests_properties(audio_end_to_end_test PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
