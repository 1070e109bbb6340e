zv_add_test(rtc_ice_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IceServerTest.cpp
  LIBS zv_rtc
  LABELS tsan)
zv_add_test(rtc_peer_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PeerTestSupport.h
  LIBS zv_rtc
  LABELS tsan network
  TIMEOUT 120)
