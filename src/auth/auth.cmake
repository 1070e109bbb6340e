# The credential store (Secret Service through libsecret) and the saved sign-in.
add_library(zv_auth STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SecretStore.cpp ${CMAKE_CURRENT_LIST_DIR}/SecretStore.h
  ${CMAKE_CURRENT_LIST_DIR}/SecretServiceStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SavedSession.cpp ${CMAKE_CURRENT_LIST_DIR}/SavedSession.h)
target_include_directories(zv_auth PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_auth PUBLIC Qt6::Core PRIVATE PkgConfig::LIBSECRET)
# libsecret pulls in GLib, whose headers clash with Qt's keywords.
target_compile_definitions(zv_auth PRIVATE QT_NO_KEYWORDS)
set_target_properties(zv_auth PROPERTIES AUTOMOC ON)
