zv_add_test(frame_discard_metrics_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameDiscardMetricsTest.cpp
  LIBS zv_frame_discard_metrics)
