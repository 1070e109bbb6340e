# The window-pixel decoder with the alpha merge of its tiles, and the alpha planes the
# pipeline keeps for application windows streamed as video.
if(TARGET zv_video_pipeline)
  zv_add_fuzzer(window_pixels_decoder_fuzz
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowPixelsDecoderFuzz.cpp
                LIBS zv_video_pipeline zv_video_decoders zv_wire_media zv_fuzz_qt_app
                CORPUS ${CMAKE_CURRENT_LIST_DIR}/window-pixels-corpus)
endif()
