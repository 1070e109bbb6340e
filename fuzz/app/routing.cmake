# The controller's control-record routing (Qt-free, so the core fuzz build has it).
zv_add_fuzzer(control_routing_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControlRoutingFuzz.cpp
              LIBS zv_control_routing
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/control-routing)
# The handlers' stateless work behind the routing: cursor shapes, stream configurations,
# session-status texts (Qt Gui, from src/app's record library).
if(TARGET zv_control_records)
  zv_add_fuzzer(control_handlers_fuzz
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControlHandlersFuzz.cpp
                LIBS zv_control_records zv_fuzz_qt_app
                CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/control-handlers)
endif()
