# Decode cost per 20 ms packet and capture-to-send cost per 10 ms frame (-DZV_BENCH=ON).
if(NOT ZV_CORE_ONLY)
  zv_add_bench(audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioBench.cpp
               LIBS zv_audio_core zv_test_audio)
endif()
# Host-to-sink playback latency through a real session with the local test host (run
# inside scripts/with-test-services; the host comes from a tests build).
if(NOT ZV_CORE_ONLY AND TARGET zv_transport AND TARGET zv_audio)
  zv_add_bench(audio_latency_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioLatencyBench.cpp
               LIBS zv_audio zv_transport Qt6::Test)
endif()
