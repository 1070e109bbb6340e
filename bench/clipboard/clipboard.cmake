# A 16 MiB item through two transfer engines over a link with a 20 ms round trip (simulated
# clock), and a 4K image copied while the GUI thread's stalls are measured (Release build,
# -DZV_BENCH=ON; the image part runs on the offscreen platform).
zv_add_bench(clipboard_transfer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransferBench.cpp
             LIBS zv_clipboard_engine)
if(NOT ZV_CORE_ONLY)
  zv_add_bench(clipboard_image_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImageCaptureBench.cpp
               LIBS zv_clipboard Qt6::Gui)
endif()
