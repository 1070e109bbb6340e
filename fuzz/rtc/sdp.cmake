zv_add_fuzzer(rtc_sdp_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SdpFuzzer.cpp
  LIBS zv_rtc_sdp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/sdp-corpus)
zv_add_fuzzer(rtc_candidate_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CandidateFuzzer.cpp
  LIBS zv_rtc_sdp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/candidate-corpus)
# Data-channel open messages from the peer (RFC 8832).
zv_add_fuzzer(rtc_dcep_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataChannelOpenFuzzer.cpp
          ${PROJECT_SOURCE_DIR}/src/rtc/impl/DataChannelProtocol.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/dcep-corpus)
