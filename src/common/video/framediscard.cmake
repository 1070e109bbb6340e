add_library(zv_frame_discard STATIC ${CMAKE_CURRENT_LIST_DIR}/FrameDiscardCounters.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/FrameDiscardCounters.h)
target_include_directories(zv_frame_discard PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_frame_discard PUBLIC Threads::Threads)
