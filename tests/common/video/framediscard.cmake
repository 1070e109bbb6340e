zv_add_test(frame_discard_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameDiscardCountersTest.cpp
  LIBS zv_frame_discard LABELS tsan)
