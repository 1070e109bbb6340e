zv_add_test(media_preferences_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaPreferencesTest.cpp
  LIBS zv_media_preferences Qt6::Test)
