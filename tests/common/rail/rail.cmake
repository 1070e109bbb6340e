zv_add_test(rail_control_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RailControlTest.cpp
            LIBS zv_rail zv_test_allocations)
zv_add_test(rail_window_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowStateTest.cpp LIBS zv_rail)
# Writes the seed corpora of the rail fuzz targets (not a test; run by hand after changing the
# samples: rail_seed_generator fuzz/common/corpus/rail-control fuzz/common/corpus/rail-delta).
if(NOT ZV_SANITIZE STREQUAL "thread")
  add_executable(rail_seed_generator ${CMAKE_CURRENT_LIST_DIR}/RailSeedGenerator.cpp)
  target_link_libraries(rail_seed_generator PRIVATE zv_rail)
  target_include_directories(rail_seed_generator PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                         ${PROJECT_SOURCE_DIR}/tests)
endif()
