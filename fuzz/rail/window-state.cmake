# The host's window records through the local windows' rules and the registry's pass (Qt Core
# only), behind the real applications controller.
if(TARGET zv_rail_window_rules AND TARGET zv_rail_apps)
  zv_add_fuzzer(rail_window_state_fuzz
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowStateFuzz.cpp
                LIBS zv_rail_window_rules zv_rail_apps zv_records zv_fuzz_qt_app
                CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/window-state)
endif()
