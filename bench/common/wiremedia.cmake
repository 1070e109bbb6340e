zv_add_bench(bench_window_pixels SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowPixelsBench.cpp
             LIBS zv_wire_media ZLIB::ZLIB PkgConfig::TURBOJPEG)
