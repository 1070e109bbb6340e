zv_add_test(graphics_provider_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/D3D11GraphicsProviderTest.cpp
  LIBS zv_video)
