# RTCP feedback of the native video payload (probe and echo, NACK, PLI, RFC 8888
# congestion feedback) and the receiver side of SCReAM congestion control.
add_library(zv_feedback STATIC
  ${CMAKE_CURRENT_LIST_DIR}/RtcpFeedback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RtcpFeedback.h
  ${CMAKE_CURRENT_LIST_DIR}/ScreamReceiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreamReceiver.h
)
target_include_directories(zv_feedback PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_feedback PUBLIC zv_log)

# The receiving end of a native video track: NACK tracking, probes, PLIs and congestion
# feedback around the depacketizer.
add_library(zv_video_receiver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/NativeVideoReceiverHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NativeVideoReceiverHandler.h
  ${CMAKE_CURRENT_LIST_DIR}/NackTracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NackTracker.h
  ${CMAKE_CURRENT_LIST_DIR}/ScreamClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreamClock.h
)
target_include_directories(zv_video_receiver PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_video_receiver
  PUBLIC zv_feedback zv_depacketizer zv_rtc_media zv_platform_timer zv_frame_discard zv_log)
