zv_add_test(api_replies_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApiRepliesTest.cpp
  LIBS zv_net Qt6::Test)

# Against the local test service, as the real API origin, in a private mount namespace;
# the keyring case needs the session bus of scripts/with-test-services.
zv_add_test(api_service_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApiServiceTest.cpp
  LIBS zv_net zv_auth zv_test_service Qt6::Test
  LABELS network
  WRAPPER ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace)
if(TARGET api_service_test)
  # Stores the desktop sign-in in the shared test keyring: one such test at a time.
  set_property(TEST api_service_test PROPERTY RESOURCE_LOCK zv_keyring)
endif()
