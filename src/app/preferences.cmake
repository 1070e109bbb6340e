# The audio and video preferences of the controller.
add_library(zv_media_preferences STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MediaPreferences.cpp ${CMAKE_CURRENT_LIST_DIR}/MediaPreferences.h)
target_include_directories(zv_media_preferences PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_media_preferences PUBLIC Qt6::Core Qt6::Multimedia zv_video_frames
                      zv_client_displays)
set_target_properties(zv_media_preferences PROPERTIES AUTOMOC ON)
