# Needs the session bus and unlocked keyring of scripts/with-test-services.
zv_add_test(secret_store_test QT NO_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SecretStoreTest.cpp
  LIBS zv_auth Qt6::Widgets Qt6::Test
  LABELS keyring)
if(TARGET secret_store_test)
  target_compile_definitions(secret_store_test PRIVATE
    ZV_LOCKED_KEYRING_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/with-locked-keyring")
  # Writes the desktop and lite targets of the shared test keyring: one such test at a time.
  set_property(TEST secret_store_test PROPERTY RESOURCE_LOCK zv_keyring)
endif()
