zv_add_test(media_handlers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaHandlersTest.cpp
  LIBS zv_rtc_media
  LABELS tsan)
zv_add_test(media_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaTransportTest.cpp
  LIBS zv_rtc_media
  LABELS tsan)

# Against independent peers (aiortc, GStreamer webrtcbin) through the whole peer layer.
if(TARGET zv_rtc)
  zv_add_test(media_interop_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaInteropTest.cpp
    LIBS zv_rtc zv_rtc_media PkgConfig::OPUS
    LABELS network
    TIMEOUT 180)
  if(TARGET media_interop_test)
    target_compile_definitions(media_interop_test PRIVATE
      ZV_MEDIA_TEST_SCRIPTS="${CMAKE_CURRENT_LIST_DIR}")
  endif()
endif()
