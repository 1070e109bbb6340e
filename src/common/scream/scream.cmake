# Sending side of the native video payload: SCReAM congestion control, the pacer and the
# sending media handler.
add_library(zv_scream STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ScreamSender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreamSender.h
)
target_include_directories(zv_scream PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_scream PUBLIC zv_feedback zv_log)

add_library(zv_scream_sender STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ScreamController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreamController.h
  ${CMAKE_CURRENT_LIST_DIR}/ScreamSenderHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreamSenderHandler.h
)
target_include_directories(zv_scream_sender PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_scream_sender
  PUBLIC zv_scream zv_feedback zv_rtc_media zv_platform_timer zv_frame_discard zv_log)
