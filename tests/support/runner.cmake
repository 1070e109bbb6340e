# The skip rule of every GoogleTest program (TestRunner.h) and main() for tests without Qt.
if(TARGET GTest::gtest)
  add_library(zv_test_runner STATIC ${CMAKE_CURRENT_LIST_DIR}/TestRunner.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/TestRunner.h)
  target_include_directories(zv_test_runner PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zv_test_runner PUBLIC GTest::gtest)
  add_library(zv_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/TestMain.cpp)
  target_link_libraries(zv_test_main PUBLIC zv_test_runner)
endif()
