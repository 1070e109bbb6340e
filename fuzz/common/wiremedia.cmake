set(_wm_corpus ${CMAKE_CURRENT_LIST_DIR}/corpus)
zv_add_fuzzer(fuzz_window_pixels SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowPixelsFuzz.cpp
              LIBS zv_wire_media CORPUS ${_wm_corpus}/wiremedia-window-pixels)
zv_add_fuzzer(fuzz_surface_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/SurfaceFrameFuzz.cpp
              LIBS zv_wire_media CORPUS ${_wm_corpus}/wiremedia-surface-frame)
zv_add_fuzzer(fuzz_frame_metadata SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameMetadataFuzz.cpp
              LIBS zv_wire_media CORPUS ${_wm_corpus}/wiremedia-frame-metadata)
zv_add_fuzzer(fuzz_session_hello_ack SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionHelloFuzz.cpp
              LIBS zv_wire_media CORPUS ${_wm_corpus}/wiremedia-session-hello-ack)
