# The real-time session library: one peer connection per session on a private owner
# thread, with data channels and (later) media tracks behind a flat interface.
add_library(zv_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MediaCallbackScope.h
  ${CMAKE_CURRENT_LIST_DIR}/NativeThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NativeThread.h
  ${CMAKE_CURRENT_LIST_DIR}/SessionChannels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionMedia.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZorvanRtcRecords.h
  ${CMAKE_CURRENT_LIST_DIR}/ZorvanRtcSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZorvanRtcSession.h)
target_include_directories(zv_session PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_session PUBLIC zv_log Threads::Threads PRIVATE zv_rtc zv_rtc_media)
# Contract checks (a blocking operation called from a media callback aborts with a message)
# in every build but the optimised release.
target_compile_definitions(zv_session PRIVATE $<$<NOT:$<CONFIG:Release>>:ZV_CONTRACT_CHECKS>)
