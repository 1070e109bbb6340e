zv_add_test(software_video_decoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoftwareVideoDecoderTest.cpp
  LIBS zv_video_decoders zv_test_video_streams)
