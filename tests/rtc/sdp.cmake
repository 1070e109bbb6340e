zv_add_test(rtc_sdp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DescriptionTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CandidateTest.cpp
  LIBS zv_rtc_sdp
  LABELS tsan)
