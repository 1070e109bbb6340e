# The local test host: the host's side of a session for end-to-end tests (Qt-free).
if(TARGET zv_session AND TARGET zv_session_media_tracks AND NOT ZV_SANITIZE STREQUAL "thread")
  # The video's encoder (VideoScenario.cpp).
  pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
  add_executable(zv_test_host
    ${CMAKE_CURRENT_LIST_DIR}/main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HostPeer.cpp ${CMAKE_CURRENT_LIST_DIR}/HostPeer.h
    ${CMAKE_CURRENT_LIST_DIR}/VideoScenario.cpp ${CMAKE_CURRENT_LIST_DIR}/VideoScenario.h
    ${CMAKE_CURRENT_LIST_DIR}/ControlScenario.h
    ${CMAKE_CURRENT_LIST_DIR}/AudioScenario.cpp ${CMAKE_CURRENT_LIST_DIR}/AudioScenario.h
    ${CMAKE_CURRENT_LIST_DIR}/ClipboardScenario.cpp ${CMAKE_CURRENT_LIST_DIR}/ClipboardScenario.h
    ${CMAKE_CURRENT_LIST_DIR}/ApplicationsScenario.cpp ${CMAKE_CURRENT_LIST_DIR}/ApplicationsScenario.h
    ${CMAKE_CURRENT_LIST_DIR}/HostileScenario.cpp ${CMAKE_CURRENT_LIST_DIR}/HostileScenario.h
    ${CMAKE_CURRENT_LIST_DIR}/HostJson.h ${CMAKE_CURRENT_LIST_DIR}/HostLog.h ${CMAKE_CURRENT_LIST_DIR}/DelayLine.h)
  set_target_properties(zv_test_host PROPERTIES OUTPUT_NAME zorvanesse-test-host)
  target_include_directories(zv_test_host PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zv_test_host PRIVATE zv_session zv_session_media_tracks zv_rtc zv_records
                                             zv_proto zv_test_packetizer zv_clipboard_engine zv_test_audio
                                             zv_rail zv_wire_media OpenSSL::Crypto Threads::Threads
                                             ZLIB::ZLIB PkgConfig::TURBOJPEG PkgConfig::LIBAV
                                             PkgConfig::OPENH264)
endif()
