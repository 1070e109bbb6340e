# Receive-path throughput of the media layer (Release build, -DZV_BENCH=ON).
zv_add_bench(media_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaBench.cpp LIBS zv_rtc_media)
