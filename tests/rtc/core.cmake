zv_add_test(rtc_ice_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IceServerTest.cpp
  LIBS zv_rtc
  LABELS tsan)
zv_add_test(rtc_peer_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PeerTestSupport.h
  LIBS zv_rtc
  LABELS tsan network
  TIMEOUT 120)
zv_add_test(rtc_hostile_answer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostileAnswerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PeerTestSupport.h
  LIBS zv_rtc
  LABELS network
  TIMEOUT 120)
zv_add_test(rtc_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/InteropTest.cpp ${CMAKE_CURRENT_LIST_DIR}/peers/ChildProcess.h
          ${CMAKE_CURRENT_LIST_DIR}/peers/TurnServer.h ${CMAKE_CURRENT_LIST_DIR}/peers/LossyRelay.h
  LIBS zv_rtc PkgConfig::GLIB
  LABELS network
  TIMEOUT 180)
if(TARGET rtc_interop_test)
  target_compile_definitions(rtc_interop_test PRIVATE
    ZV_RTC_PEERS_DIR="${CMAKE_CURRENT_LIST_DIR}/peers")
endif()
zv_add_test(rtc_peer_track_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeerTrackTest.cpp
  LIBS zv_rtc
  LABELS network)
zv_add_test(rtc_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataChannelProtocolTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DtlsTransportTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SctpChecksumTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ReceiveWindowTest.cpp
  LIBS zv_rtc PkgConfig::GLIB OpenSSL::SSL
  LABELS tsan)
