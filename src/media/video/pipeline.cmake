# Dispatch, decode thread, configuration, recovery, delivery and the session tick: the
# video pipeline the application controller owns.
add_library(zv_video_pipeline STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VideoPipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VideoPipeline.h)
target_include_directories(zv_video_pipeline PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_video_pipeline PUBLIC zv_video_decoders zv_alpha_plane zv_wire_media zv_diagnostics zv_records Qt6::Core)
set_target_properties(zv_video_pipeline PROPERTIES AUTOMOC ON)
