# The controller's control-record routing (Qt-free, so the core fuzz build has it).
zv_add_fuzzer(control_routing_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControlRoutingFuzz.cpp
              LIBS zv_control_routing
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/control-routing)
