zv_add_test(latest_video_frame_slot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LatestVideoFrameSlotTest.cpp
  LIBS zv_video_frames)
