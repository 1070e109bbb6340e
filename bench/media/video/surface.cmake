if(NOT ZV_CORE_ONLY)
  zv_add_bench(video_surface_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoSurfaceBench.cpp
               LIBS zv_video zv_qml zv_video_decoders zv_test_video_streams)
endif()
