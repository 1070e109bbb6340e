zv_add_fuzzer(rail_control_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RailControlFuzz.cpp
  LIBS zv_rail
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/rail-control)
zv_add_fuzzer(rail_windows_delta_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowsDeltaFuzz.cpp
  LIBS zv_rail
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/rail-delta)
