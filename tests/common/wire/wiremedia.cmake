zv_add_test(window_pixels_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowPixelsTest.cpp
            LIBS zv_wire_media ZLIB::ZLIB PkgConfig::TURBOJPEG LABELS tsan)
zv_add_test(surface_frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SurfaceFrameTest.cpp
            LIBS zv_wire_media zv_proto)
zv_add_test(frame_metadata_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameMetadataTest.cpp
            LIBS zv_wire_media zv_proto)
zv_add_test(session_hello_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionHelloTest.cpp
            LIBS zv_wire_media zv_proto)
