# Test audio: tones, Opus packets as audio units, frequency and level measurement.
add_library(zv_test_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/TestAudio.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/TestAudio.h)
target_include_directories(zv_test_audio PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_test_audio PUBLIC PkgConfig::OPUS)
