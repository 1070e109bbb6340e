# RTCP feedback of the native video payload (probe and echo, NACK, PLI, RFC 8888
# congestion feedback) and the receiver side of SCReAM congestion control.
add_library(zv_feedback STATIC
  ${CMAKE_CURRENT_LIST_DIR}/RtcpFeedback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RtcpFeedback.h
  ${CMAKE_CURRENT_LIST_DIR}/ScreamReceiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreamReceiver.h
  ${CMAKE_CURRENT_LIST_DIR}/ScreamClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreamClock.h
)
target_include_directories(zv_feedback PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_feedback PUBLIC zv_log)
