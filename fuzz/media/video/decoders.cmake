# The software decoder needs Qt and libavcodec, which the core-only fuzz preset leaves
# out: the target is built only in a fuzz configuration with Qt (ZV_CORE_ONLY off).
if(TARGET zv_video_decoders)
  zv_add_fuzzer(fuzz_software_video_decoder
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoftwareDecoderFuzz.cpp
                LIBS zv_video_decoders CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus)
endif()
