# The real client binary end to end: driven through XTest on a private display with a
# window manager (own-display --wm), against the local test service as the real API
# origin (run-in-namespace) and the local test host; the keyring, bus and sound server
# come from scripts/with-test-services. Screenshots of every step go to
# <build>/e2e-screenshots. It loads the machine (the client, the host and Mesa's
# rasteriser), so it runs alone.
# (The same condition as the test host's, which is defined after this file.)
if(TARGET zv_session AND TARGET zv_session_media_tracks AND TARGET zv_test_x11
   AND NOT ZV_SANITIZE STREQUAL "thread")
  zv_add_test(client_end_to_end_test QT OPTIMISED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientEndToEndTest.cpp
    LIBS zv_test_service zv_test_x11 zv_test_audio zv_test_audio_devices zv_records Qt6::Gui
    LABELS e2e network
    TIMEOUT 900
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace
            ${PROJECT_SOURCE_DIR}/tests/support/own-display --wm)
  if(TARGET client_end_to_end_test)
    zv_test_uses_host(client_end_to_end_test)
    add_dependencies(client_end_to_end_test zorvanesse-client)
    target_compile_definitions(client_end_to_end_test PRIVATE
      ZV_CLIENT_BINARY="$<TARGET_FILE:zorvanesse-client>"
      ZV_E2E_OUTPUT_DIR="${CMAKE_BINARY_DIR}/e2e-screenshots")
    set_tests_properties(client_end_to_end_test PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
