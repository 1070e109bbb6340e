zv_add_test(host_monitor_records_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostMonitorRecordsTest.cpp
  LIBS zv_client_displays zv_frame_discard_metrics)
if(TARGET host_monitor_records_test)
  target_compile_definitions(host_monitor_records_test PRIVATE
    ZV_HOST_MONITOR_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/app/corpus/host-monitor-records")
endif()
