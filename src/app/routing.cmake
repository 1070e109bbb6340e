# The checks, typed decoding and routing of the host's control records (Qt-free; the fuzz
# build compiles it on its own).
add_library(zv_control_routing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ControlRouting.cpp ${CMAKE_CURRENT_LIST_DIR}/ControlRouting.h)
target_include_directories(zv_control_routing PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_control_routing PUBLIC zv_records)
