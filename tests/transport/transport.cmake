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
