# Owner-thread round trip, event delivery rate, data-channel goodput and a peer's burst of
# small messages through the session library (Release build, -DZV_BENCH=ON; the goodput
# and burst parts run inside scripts/with-test-services).
zv_add_bench(session_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionBench.cpp LIBS zv_session zv_rtc)
