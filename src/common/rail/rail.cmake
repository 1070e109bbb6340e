# Remote-application control messages and window state.
add_library(zv_rail STATIC ${CMAKE_CURRENT_LIST_DIR}/RailControl.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/RailControl.h
                           ${CMAKE_CURRENT_LIST_DIR}/WindowState.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/WindowState.h)
target_include_directories(zv_rail PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_rail PUBLIC zv_proto zv_wire_strings)
