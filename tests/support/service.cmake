if(NOT ZV_CORE_ONLY AND TARGET GTest::gtest)
  # The tests' client of the local service API's admin listener.
  add_library(zv_test_service STATIC ${CMAKE_CURRENT_LIST_DIR}/TestService.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/TestService.h)
  target_include_directories(zv_test_service PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zv_test_service PUBLIC Qt6::Core Qt6::Network)
endif()
