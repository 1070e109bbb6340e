zv_add_test(tray_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientTrayTest.cpp
  LIBS zv_app)

# Start-up runs in child processes of the test program (each scenario is one process
# life) under the test display.
zv_add_test(startup_test DISPLAY NO_MAIN OPTIMISED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupTest.cpp
  LIBS zv_app Qt6::Test)
if(TARGET startup_test)
  target_compile_definitions(startup_test PRIVATE
    ZV_CLIENT_BINARY="$<TARGET_FILE:zorvanesse-client>")
  add_dependencies(startup_test zorvanesse-client)
endif()

# The controller without a network: state machine, record dispatch, built records,
# notifications and the bounded stop of its threads.
zv_add_test(controller_core_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerCoreTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ControllerTestAccess.h
  LIBS zv_app Qt6::Test)
if(TARGET controller_core_test)
  target_include_directories(controller_core_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()

# End to end with the local test service (as the real API origin, in a private mount
# namespace) and the local test host; opens sockets, so it runs inside
# scripts/with-test-services, alone.
# (The same condition as the test host's, which is defined after this file.)
if(TARGET zv_session AND TARGET zv_session_media_tracks AND NOT ZV_SANITIZE STREQUAL "thread")
  zv_add_test(controller_session_test QT
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerSessionTest.cpp
    LIBS zv_app zv_test_service Qt6::Test
    LABELS network
    TIMEOUT 240
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace)
  if(TARGET controller_session_test)
    target_include_directories(controller_session_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    zv_test_uses_host(controller_session_test)
    set_tests_properties(controller_session_test PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
