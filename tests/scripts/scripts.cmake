# scripts/run without a display, stopped with SIGTERM and with Ctrl+C's SIGINT, with the
# client of this build: the client ends in order and nothing of the run is left (its
# private display and session bus included). It makes its own display.
if(TARGET zorvanesse-client AND NOT ZV_SANITIZE STREQUAL "thread")
  add_test(NAME run_script_stop_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-stop $<TARGET_FILE:zorvanesse-client>
                   ${PROJECT_SOURCE_DIR}/scripts)
  # The sanitizer options zv_add_test gives the tests on a display: the X keyboard
  # library reads past a string's end, and the GL driver leaves allocations at exit.
  set_tests_properties(run_script_stop_test PROPERTIES LABELS "scripts" TIMEOUT 300
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0")
endif()
