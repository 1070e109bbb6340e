zv_add_test(applications_controller_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApplicationsControllerTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/WindowCommandsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RailControllerReplayTest.cpp
  LIBS zv_rail_apps zv_wire_media zv_records Qt6::Test ZLIB::ZLIB PkgConfig::TURBOJPEG)
if(TARGET applications_controller_test)
  target_compile_definitions(applications_controller_test PRIVATE
    ZV_RAIL_CONTROLLER_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/rail/corpus/applications-controller")
endif()
