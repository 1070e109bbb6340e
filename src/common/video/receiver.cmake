# The receiving end of a native video track: NACK tracking, probes, PLIs and congestion
# feedback around the depacketizer.
add_library(zv_video_receiver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/NativeVideoReceiverHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NativeVideoReceiverHandler.h
  ${CMAKE_CURRENT_LIST_DIR}/NackTracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NackTracker.h
)
target_include_directories(zv_video_receiver PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_video_receiver
  PUBLIC zv_feedback zv_depacketizer zv_rtc_media zv_platform_timer zv_frame_discard zv_log)
