# Media part of the peer layer: messages, media handlers, RTP/RTCP, SRTP and tracks.
add_library(zv_rtc_media STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MediaHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Rtp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Rtcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RtpPacketizationConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RtpPacketizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RtpDepacketizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/H264RtpDepacketizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/H265RtpDepacketizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RtcpSrReporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RtcpNackResponder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RtcpReceivingSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PliHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Track.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impl/SrtpSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impl/MediaTransport.cpp
)
target_include_directories(zv_rtc_media PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_rtc_media PUBLIC zv_rtc_sdp zv_log PkgConfig::SRTP2 Threads::Threads)
set_target_properties(zv_rtc_media PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
