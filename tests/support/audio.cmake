# Test audio: tones, Opus packets as audio units, frequency and level measurement.
add_library(zv_test_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/TestAudio.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/TestAudio.h)
target_include_directories(zv_test_audio PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_test_audio PUBLIC PkgConfig::OPUS)

# The test sound server's devices: the sink's monitor through parec, PulseAudio modules,
# a sine source (Qt Multimedia; tests run under scripts/with-test-services).
if(NOT ZV_CORE_ONLY AND TARGET Qt6::Multimedia)
  add_library(zv_test_audio_devices STATIC ${CMAKE_CURRENT_LIST_DIR}/AudioDevices.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/AudioDevices.h)
  target_include_directories(zv_test_audio_devices PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zv_test_audio_devices PUBLIC Qt6::Multimedia Qt6::Test)
endif()
