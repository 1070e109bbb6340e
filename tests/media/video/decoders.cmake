zv_add_test(software_video_decoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoftwareVideoDecoderTest.cpp
  LIBS zv_video_decoders zv_test_video_streams)
zv_add_test(video_backend_selection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoBackendSelectionTest.cpp
  LIBS zv_video_decoders)
zv_add_test(video_chain_states_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoChainStatesTest.cpp
  LIBS zv_video_decoders)
zv_add_test(decode_admission_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DecodeAdmissionTest.cpp
  LIBS zv_video_decoders)
zv_add_test(pixel_frame_decoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/D3D11PixelDecoderTest.cpp
  LIBS zv_video_decoders PkgConfig::TURBOJPEG ZLIB::ZLIB)
zv_add_test(picture_buffer_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PictureBufferPoolTest.cpp
  LIBS zv_video_decoders)
