# Cost of the sending path per packet (queue, pace, send) and per congestion-feedback
# report, and wake-up lateness of the pacer's timer (Release build, -DZV_BENCH=ON).
zv_add_bench(scream_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreamBench.cpp
             LIBS zv_scream_sender)
