if(TARGET zv_session AND TARGET zv_session_media_tracks)
  # Opens sockets: run inside the namespace of scripts/with-test-services. Losses are
  # repaired by NACK within the receiver's hold time, so this test runs alone.
  zv_add_test(video_end_to_end_test QT
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoEndToEndTest.cpp
    LIBS zv_video_pipeline zv_test_video_streams zv_session zv_session_media_tracks zv_rtc
         zv_test_packetizer
    LABELS network
    TIMEOUT 180)
  if(TEST video_end_to_end_test)
    set_tests_properties(video_end_to_end_test PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
