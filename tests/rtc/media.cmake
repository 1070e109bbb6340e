zv_add_test(media_handlers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaHandlersTest.cpp
  LIBS zv_rtc_media
  LABELS tsan)
zv_add_test(media_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaTransportTest.cpp
  LIBS zv_rtc_media
  LABELS tsan)
