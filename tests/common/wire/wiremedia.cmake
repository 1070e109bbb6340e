zv_add_test(window_pixels_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowPixelsTest.cpp
            LIBS zv_wire_media ZLIB::ZLIB PkgConfig::TURBOJPEG LABELS tsan)
zv_add_test(surface_frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SurfaceFrameTest.cpp
            LIBS zv_wire_media zv_proto)
zv_add_test(frame_metadata_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameMetadataTest.cpp
            LIBS zv_wire_media zv_proto zv_test_allocations)
zv_add_test(session_hello_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionHelloTest.cpp
            LIBS zv_wire_media zv_proto)
# Writes the seed corpus of the window-pixels fuzz target (not a test; run by hand after
# changing the frame format: window_pixels_seed_generator fuzz/common/corpus/wiremedia-window-pixels).
if(NOT ZV_SANITIZE STREQUAL "thread")
  add_executable(window_pixels_seed_generator ${CMAKE_CURRENT_LIST_DIR}/WindowPixelsSeedGenerator.cpp)
  target_link_libraries(window_pixels_seed_generator PRIVATE zv_wire_media ZLIB::ZLIB
                                                             PkgConfig::TURBOJPEG)
  target_include_directories(window_pixels_seed_generator PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                                  ${PROJECT_SOURCE_DIR}/tests)
endif()
