zv_add_test(native_video_payload_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NativeVideoPayloadTest.cpp
  LIBS zv_depacketizer zv_test_packetizer)
zv_add_test(depacketizer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DepacketizerTest.cpp
  LIBS zv_depacketizer zv_test_packetizer zv_frame_discard zv_test_allocations)
