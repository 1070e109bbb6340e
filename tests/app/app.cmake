zv_add_test(tray_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientTrayTest.cpp
  LIBS zv_app)

# Start-up runs in child processes of the test program (each scenario is one process
# life) under the test display.
zv_add_test(startup_test DISPLAY NO_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupTest.cpp
  LIBS zv_app Qt6::Test)
if(TARGET startup_test)
  target_compile_definitions(startup_test PRIVATE
    ZV_CLIENT_BINARY="$<TARGET_FILE:zorvanesse-client>")
  add_dependencies(startup_test zorvanesse-client)
endif()
