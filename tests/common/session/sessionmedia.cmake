if(TARGET zv_session_media)
  zv_add_test(session_media_sdp_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionMediaSdpTest.cpp
    LIBS zv_session_media
    TIMEOUT 60)
  zv_add_test(session_media_signaling_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionMediaSignalingTest.cpp
    LIBS zv_session_media
    TIMEOUT 60)
  zv_add_test(session_media_tracks_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionMediaTracksTest.cpp
    LIBS zv_session_media_tracks zv_session zv_test_packetizer zv_platform_timer
    LABELS tsan
    TIMEOUT 60)
endif()
if(TARGET zv_session AND TARGET zv_session_media_tracks)
  # Opens sockets: run inside the namespace of scripts/with-test-services.
  zv_add_test(session_media_end_to_end_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionMediaEndToEndTest.cpp
    LIBS zv_session zv_session_media_tracks zv_rtc zv_test_packetizer
    LABELS tsan network
    TIMEOUT 120)
endif()
if(TARGET zv_session)
  zv_add_test(session_media_session_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionMediaSessionTest.cpp
    LIBS zv_session zv_session_media zv_rtc
    LABELS tsan network
    TIMEOUT 120)
endif()
