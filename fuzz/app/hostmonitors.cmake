# The display mirror and the discard statistics need Qt Gui, which the fuzz build brings
# only once the controller's components are part of it.
if(TARGET zv_client_displays AND TARGET zv_frame_discard_metrics)
  zv_add_fuzzer(host_monitor_records_fuzz
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostMonitorRecordsFuzz.cpp
                LIBS zv_client_displays zv_frame_discard_metrics zv_fuzz_qt_app
                CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/host-monitor-records)
endif()
