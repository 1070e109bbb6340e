# The session's input, clipboard, audio and microphone through the controller, end to end
# with the local test service and test host: XTest types into its session window, so it
# runs on a display of its own inside the service's namespace (the same condition as
# controller_session_test's).
if(TARGET zv_session AND TARGET zv_session_media_tracks AND NOT ZV_SANITIZE STREQUAL "thread"
   AND NOT ZV_CORE_ONLY)
  zv_add_test(controller_session_io_test DISPLAY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerSessionIoTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ControllerSessionFixture.h
    LIBS zv_app zv_test_service zv_test_audio zv_test_audio_devices zv_test_x11 Qt6::Test
    LABELS network audio
    TIMEOUT 240
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace ${PROJECT_SOURCE_DIR}/tests/support/own-display)
  if(TARGET controller_session_io_test)
    target_include_directories(controller_session_io_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    zv_test_uses_host(controller_session_io_test)
    set_tests_properties(controller_session_io_test PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()

# The controller's unit tests build the audio player and the microphone but use no sound
# device: without a sound server libpulse cannot abort them at start or exit.
if(TEST controller_core_test)
  set_property(TEST controller_core_test APPEND PROPERTY ENVIRONMENT
               PULSE_SERVER=unix:/nonexistent/zorvanesse-no-sound-server)
endif()
