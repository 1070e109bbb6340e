# Driving a test display: XTest input, windows by title, pixels and screenshots.
if(NOT ZV_CORE_ONLY AND TARGET Qt6::Gui)
  pkg_check_modules(ZV_TEST_XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest)
  add_library(zv_test_x11 STATIC ${CMAKE_CURRENT_LIST_DIR}/X11Driver.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/X11Driver.h)
  target_include_directories(zv_test_x11 PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zv_test_x11 PUBLIC Qt6::Gui PkgConfig::ZV_TEST_XCB)
endif()
