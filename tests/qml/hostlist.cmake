# The host picker over the real controller with a service that lists 10,000 hosts, one of
# them with a 1 MiB name (HostListLoadTest.cpp): inside the service's namespace, on a
# private display. It also runs on the optimised build, where the bound on the GUI thread's
# turns matters most. ASan's quarantine is kept small: freed blocks it holds would count as
# resident memory against the test's bound.
if(NOT ZV_SANITIZE STREQUAL "thread")
  zv_add_test(qml_host_list_load_test DISPLAY NO_MAIN OPTIMISED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostListLoadTest.cpp
    LIBS zv_app zv_test_service Qt6::Test Qt6::QuickControls2
    LABELS network
    TIMEOUT 300
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace ${PROJECT_SOURCE_DIR}/tests/support/own-display)
  if(TARGET qml_host_list_load_test)
    set_property(TEST qml_host_list_load_test APPEND PROPERTY ENVIRONMENT
                 ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0:quarantine_size_mb=16)
  endif()
endif()
