if(NOT ZV_CORE_ONLY AND TARGET GTest::gtest)
  # main() for GoogleTest programs that need a Qt application object and event loop.
  add_library(zv_qt_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/QtTestMain.cpp)
  target_link_libraries(zv_qt_test_main PUBLIC Qt6::Widgets Qt6::Test zv_test_runner)
endif()
