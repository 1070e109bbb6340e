# The SDP model: session descriptions, media sections and ICE candidates.
add_library(zv_rtc_sdp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Candidate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Candidate.h
  ${CMAKE_CURRENT_LIST_DIR}/Common.h
  ${CMAKE_CURRENT_LIST_DIR}/Description.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Description.h
  ${CMAKE_CURRENT_LIST_DIR}/impl/Text.h)
target_include_directories(zv_rtc_sdp PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_rtc_sdp PUBLIC zv_log)
