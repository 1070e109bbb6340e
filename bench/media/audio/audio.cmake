# Decode cost per 20 ms packet and capture-to-send cost per 10 ms frame (-DZV_BENCH=ON).
if(NOT ZV_CORE_ONLY)
  zv_add_bench(audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioBench.cpp
               LIBS zv_audio_core zv_test_audio)
endif()
