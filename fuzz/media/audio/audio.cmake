# The playback core is Qt-free: its sources are built into the target directly, since the
# media area is not part of the fuzz build.
zv_add_fuzzer(fuzz_audio_push
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioPushFuzz.cpp
                      ${PROJECT_SOURCE_DIR}/src/media/audio/OpusPlayback.cpp
              LIBS PkgConfig::OPUS
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/audio-push)
