# The transport's Qt-free core: reorder buffer, event dispatcher, input sender.
zv_add_test(transport_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReorderBufferTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/EventDispatcherTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/InputSenderTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/MediaUnitsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/WifiStreamingTest.cpp
  LIBS zv_transport_core zv_proto
  LABELS tsan
  TIMEOUT 120)

# RtcTransport against a scripted session (Qt event loop, transport thread).
zv_add_test(transport_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RtcTransportTest.cpp ${CMAKE_CURRENT_LIST_DIR}/FakeSession.h
  LIBS zv_transport zv_proto Qt6::Test
  QT
  TIMEOUT 120)

# End to end with the local test host and a private coturn; opens sockets, so it runs
# inside the namespace of scripts/with-test-services. Loss is repaired within the session
# library's hold time, so on an overloaded machine it runs alone.
if(TARGET zv_test_host)
  zv_add_test(transport_end_to_end_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransportEndToEndTest.cpp
    LIBS zv_transport Qt6::Test
    QT
    LABELS network
    TIMEOUT 240)
  if(TARGET transport_end_to_end_test)
    zv_test_uses_host(transport_end_to_end_test)
    set_tests_properties(transport_end_to_end_test PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
