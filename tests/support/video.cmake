if(NOT ZV_CORE_ONLY)
  # Test video encoded at run time with FFmpeg's encoders.
  add_library(zv_test_video_streams STATIC ${CMAKE_CURRENT_LIST_DIR}/TestVideoStreams.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/TestVideoStreams.h)
  target_include_directories(zv_test_video_streams PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zv_test_video_streams PRIVATE PkgConfig::LIBAV)
endif()
