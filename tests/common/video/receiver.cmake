zv_add_test(video_receiver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NackTrackerTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/NativeVideoReceiverTest.cpp
  LIBS zv_video_receiver zv_test_packetizer
  LABELS tsan)
