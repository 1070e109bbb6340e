# What the local windows of remote application windows make of the host's window records
# (the window's per-state rules and the registry's reconciliation decisions): Qt Core only,
# so the fuzz build has them.
add_library(zv_rail_window_rules STATIC
  ${CMAKE_CURRENT_LIST_DIR}/WindowStateRules.cpp ${CMAKE_CURRENT_LIST_DIR}/WindowStateRules.h
  ${CMAKE_CURRENT_LIST_DIR}/WindowRegistryPass.cpp ${CMAKE_CURRENT_LIST_DIR}/WindowRegistryPass.h)
target_include_directories(zv_rail_window_rules PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_rail_window_rules PUBLIC Qt6::Core zv_rail)
