# The peer connection: ICE (libnice), DTLS (OpenSSL), SCTP data channels (usrsctp), the
# network thread and the process-wide settings.
add_library(zv_rtc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Configuration.h
  ${CMAKE_CURRENT_LIST_DIR}/DataChannel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataChannel.h
  ${CMAKE_CURRENT_LIST_DIR}/Global.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Global.h
  ${CMAKE_CURRENT_LIST_DIR}/IceServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IceServer.h
  ${CMAKE_CURRENT_LIST_DIR}/PeerConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PeerConnection.h
  ${CMAKE_CURRENT_LIST_DIR}/impl/DataChannelProtocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impl/DataChannelProtocol.h
  ${CMAKE_CURRENT_LIST_DIR}/impl/DtlsTransport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impl/DtlsTransport.h
  ${CMAKE_CURRENT_LIST_DIR}/impl/IceTransport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impl/IceTransport.h
  ${CMAKE_CURRENT_LIST_DIR}/impl/Internal.h
  ${CMAKE_CURRENT_LIST_DIR}/impl/NetworkThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impl/NetworkThread.h
  ${CMAKE_CURRENT_LIST_DIR}/impl/ReceiveWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impl/ReceiveWindow.h
  ${CMAKE_CURRENT_LIST_DIR}/impl/SctpChecksum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impl/SctpChecksum.h
  ${CMAKE_CURRENT_LIST_DIR}/impl/SctpTransport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impl/SctpTransport.h)
target_include_directories(zv_rtc PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_rtc
  PUBLIC zv_rtc_sdp zv_rtc_media zv_log Threads::Threads
  PRIVATE zv_cpu_features PkgConfig::NICE PkgConfig::USRSCTP PkgConfig::GLIB OpenSSL::SSL OpenSSL::Crypto)
