# The test host's video as a client receives it (tests/host/TestHostVideoTest.cpp): opens
# sockets, so it runs inside the namespace of scripts/with-test-services. The optimised
# build runs it too, for the bound on how soon a key-frame request is answered.
if(TARGET zv_test_host AND TARGET zv_transport)
  zv_add_test(test_host_video_test QT OPTIMISED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TestHostVideoTest.cpp
    LIBS zv_transport zv_records PkgConfig::LIBAV Qt6::Test
    LABELS network
    TIMEOUT 120)
  zv_test_uses_host(test_host_video_test)
endif()
