# Owner-thread round trip, event delivery rate and data-channel goodput of the session
# library (Release build, -DZV_BENCH=ON; the goodput part runs inside
# scripts/with-test-services).
zv_add_bench(session_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionBench.cpp LIBS zv_session)
