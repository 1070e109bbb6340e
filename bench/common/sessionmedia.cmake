# Native video end to end between a client session and a host role on loopback: latency
# from the host's sender to the client's access-unit callback and CPU per second of video
# (Release build, -DZV_BENCH=ON; runs inside scripts/with-test-services).
if(TARGET zv_session AND TARGET zv_session_media_tracks AND TARGET zv_test_packetizer)
  zv_add_bench(session_media_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionMediaBench.cpp
               LIBS zv_session zv_session_media_tracks zv_rtc zv_test_packetizer)
endif()
