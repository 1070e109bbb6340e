# The decode path per frame against bare libavcodec decoding (Release build, -DZV_BENCH=ON).
if(NOT ZV_CORE_ONLY)
  zv_add_bench(video_pipeline_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoPipelineBench.cpp
               LIBS zv_video_pipeline zv_test_video_streams PkgConfig::LIBAV)
endif()
