# The controller against each of the test host's hostile scenarios (HostileHostTest.cpp), on
# a display of its own (clipboard, grabs) inside the service's namespace (the same condition
# as controller_session_test's). ASan's quarantine is kept small: freed blocks it holds
# would count as resident memory against the test's bound. The optimised build runs it too:
# races between the client's threads and a fast hostile peer show at its speed.
if(TARGET zv_session AND TARGET zv_session_media_tracks AND NOT ZV_SANITIZE STREQUAL "thread"
   AND NOT ZV_CORE_ONLY)
  zv_add_test(hostile_host_test DISPLAY OPTIMISED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostileHostTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ControllerSessionFixture.h
    LIBS zv_app zv_test_service zv_test_x11 Qt6::Test
    LABELS network
    TIMEOUT 300
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace ${PROJECT_SOURCE_DIR}/tests/support/own-display)
  if(TARGET hostile_host_test)
    target_include_directories(hostile_host_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    zv_test_uses_host(hostile_host_test)
    set_tests_properties(hostile_host_test PROPERTIES RUN_SERIAL TRUE)
    set_property(TEST hostile_host_test APPEND PROPERTY ENVIRONMENT
                 ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0:quarantine_size_mb=16
                 PULSE_SERVER=unix:/nonexistent/zorvanesse-no-sound-server)
  endif()
endif()
# The checkerboard window shape again at a scale factor of 2 (the shape is scaled).
if(TEST hostile_host_test)
  add_test(NAME hostile_host_scaled_test
           COMMAND ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace
                   ${PROJECT_SOURCE_DIR}/tests/support/own-display $<TARGET_FILE:hostile_host_test>
                   --gtest_filter=HostileHost.ACheckerboardWindowShape)
  set_tests_properties(hostile_host_scaled_test PROPERTIES RUN_SERIAL TRUE TIMEOUT 300 LABELS "network;display;optimised"
                       SKIP_REGULAR_EXPRESSION "zv-test: tests skipped, none failed:"
                       ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_SCALE_FACTOR=2;ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0:quarantine_size_mb=16;PULSE_SERVER=unix:/nonexistent/zorvanesse-no-sound-server")
endif()
