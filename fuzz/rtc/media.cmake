zv_add_fuzzer(media_rtp_rtcp_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaRtpRtcpFuzz.cpp
  LIBS zv_rtc_media
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/media-rtp-rtcp)
zv_add_fuzzer(media_h264_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaH264Fuzz.cpp
  LIBS zv_rtc_media
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/media-h264)
zv_add_fuzzer(media_h265_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaH265Fuzz.cpp
  LIBS zv_rtc_media
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/media-h265)
