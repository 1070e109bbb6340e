# The shape of remote application windows from their alpha planes (Qt Gui only, so the fuzz
# build has it too).
add_library(zv_rail_shape STATIC
  ${CMAKE_CURRENT_LIST_DIR}/WindowShape.cpp ${CMAKE_CURRENT_LIST_DIR}/WindowShape.h)
target_include_directories(zv_rail_shape PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_rail_shape PUBLIC Qt6::Gui zv_alpha_plane)
