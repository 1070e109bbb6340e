# The software decoder over libavcodec; the fuzz build has the decode path's libraries
# on Qt Gui (ZV_QT_FUZZ_GUI_DIRS).
zv_add_fuzzer(fuzz_software_video_decoder
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoftwareDecoderFuzz.cpp
              LIBS zv_video_decoders PkgConfig::LIBAV CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus)
