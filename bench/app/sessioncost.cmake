# What a connected session costs the client process (per thread) next to a plain Qt Quick
# window: the real QML client against the local test service and test host. The test host
# is a test tool: configure with -D ZV_TESTS=ON (cmake --preset bench -D ZV_TESTS=ON).
if(TARGET zv_app AND TARGET zv_test_service AND TARGET zv_test_host)
  zv_add_bench(session_cost_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionCostBench.cpp
               LIBS zv_app zv_test_service Qt6::QuickControls2)
  zv_test_uses_host(session_cost_bench)
endif()
