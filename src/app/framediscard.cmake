# The discard statistics of the session overlay.
add_library(zv_frame_discard_metrics STATIC
  ${CMAKE_CURRENT_LIST_DIR}/FrameDiscardMetrics.cpp ${CMAKE_CURRENT_LIST_DIR}/FrameDiscardMetrics.h)
target_include_directories(zv_frame_discard_metrics PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_frame_discard_metrics PUBLIC Qt6::Core zv_frame_discard zv_diagnostics)
