# The applications controller needs Qt Gui (its icons are images): the fuzz build takes
# src/rail among its Qt Gui areas. The ordinary build also replays the seeds and a fixed-seed
# sequence (tests/rail/RailControllerReplayTest.cpp).
if(TARGET zv_rail_apps)
  zv_add_fuzzer(applications_controller_fuzz
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApplicationsControllerFuzz.cpp
                LIBS zv_rail_apps zv_records zv_fuzz_qt_app
                CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/applications-controller)
endif()
