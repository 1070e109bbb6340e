# Media of the session library: SDP sections of the tracks and the in-session negotiation
# messages (zv_session_media), and the handler chains of negotiated tracks
# (zv_session_media_tracks).
add_library(zv_session_media STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SessionMediaSdp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionMediaSdp.h
  ${CMAKE_CURRENT_LIST_DIR}/SessionMediaSignaling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionMediaSignaling.h)
target_include_directories(zv_session_media PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_session_media PUBLIC zv_rtc_sdp zv_proto zv_log zv_wire_strings)

add_library(zv_session_media_tracks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MediaCallbackScope.h
  ${CMAKE_CURRENT_LIST_DIR}/SessionMediaTracks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionMediaTracks.h)
target_include_directories(zv_session_media_tracks PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_session_media_tracks
  PUBLIC zv_session_media zv_rtc_media zv_video_receiver zv_scream_sender zv_depacketizer
         zv_log)

# The session's media hooks use both.
if(TARGET zv_session)
  target_link_libraries(zv_session PRIVATE zv_session_media zv_session_media_tracks)
endif()
