zv_add_test(video_pipeline_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoPipelineTest.cpp
  LIBS zv_video_pipeline zv_test_video_streams zv_proto PkgConfig::TURBOJPEG ZLIB::ZLIB)
zv_add_test(video_session_tick_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionTickTest.cpp
  LIBS zv_video_pipeline)
