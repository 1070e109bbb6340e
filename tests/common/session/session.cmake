if(TARGET zv_session)
  zv_add_test(rtc_session_interface_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionInterfaceTest.cpp
    LIBS zv_session
    LABELS tsan
    TIMEOUT 60)
  zv_add_test(rtc_session_thread_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionThreadTest.cpp
    LIBS zv_session
    LABELS tsan
    TIMEOUT 60)
  # Opens sockets: run inside the namespace of scripts/with-test-services.
  zv_add_test(rtc_session_connect_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionConnectTest.cpp
    LIBS zv_session zv_rtc
    LABELS tsan network
    TIMEOUT 120)
endif()
