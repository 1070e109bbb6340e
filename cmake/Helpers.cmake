# Several people add components at once: while ZV_STRICT is off, a test, fuzz target or
# benchmark whose sources are not all written yet is skipped instead of failing the
# configuration. The test command (scripts/check) turns ZV_STRICT on.
option(ZV_STRICT "Fail on test, fuzz and bench targets with missing sources" OFF)
function(_zv_sources_present name out)
  set(${out} TRUE PARENT_SCOPE)
  if(ZV_STRICT)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      message(STATUS "Skipping ${name}: ${src} is not written yet")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# _zv_unoptimised_in_sanitizer_builds(target): in the sanitizer builds the target's own
# sources are compiled without optimisation. A test program's code (GoogleTest's macros and
# Qt's templates, under the sanitizers' checks) takes half the AddressSanitizer build's
# processor time and is never a hot path; at -O0 it compiles in about 55 % of the time at
# -O1 and the checks find the same faults. The product's libraries it links keep the
# build's -O1.
function(_zv_unoptimised_in_sanitizer_builds target)
  if(ZV_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# zv_add_test(name SOURCES ... [LIBS ...] [LABELS ...] [QT] [DISPLAY] [NO_MAIN] [TIMEOUT s]
#             [WRAPPER command...])
#   A GoogleTest executable registered with CTest (one CTest entry per executable).
#   QT: the test needs a Qt event loop; runs on the offscreen platform.
#   DISPLAY: the test needs a real display (Xvfb, started by the test command).
#   NO_MAIN: the test defines main() itself and returns zorvan::test::RunAllTests() from it.
#   WRAPPER: a command that runs the test program (its path is appended), for example
#   tests/service/run-in-namespace.
#   LABELS: extra labels; "tsan" puts the test into the ThreadSanitizer run,
#   "network" marks tests that open sockets (the test command runs everything in a
#   private network namespace anyway).
#   OPTIMISED: the check also runs the test on the optimised build users run (preset
#   release-tests, label "optimised"; the target zv_optimised_tests builds just these
#   tests): the tests of the client's own binary, those of its sessions with a hostile
#   host, whose races show at that speed, and every test that keeps a bound on elapsed
#   time, which only that build asserts (tests/support/TimeBound.h). (A test added with
#   add_test takes the label itself, as hostile_host_scaled_test does.)
function(zv_add_test name)
  cmake_parse_arguments(T "QT;DISPLAY;NO_MAIN;OPTIMISED" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(ZV_CORE_ONLY AND (T_QT OR T_DISPLAY))
    return()
  endif()
  if(ZV_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  _zv_sources_present(${name} present ${T_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(T_NO_MAIN)
    # The test brings its own main(), which ends in zorvan::test::RunAllTests().
    target_link_libraries(${name} PRIVATE zv_test_runner)
  elseif(T_QT OR T_DISPLAY)
    target_link_libraries(${name} PRIVATE zv_qt_test_main)
  else()
    target_link_libraries(${name} PRIVATE zv_test_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  _zv_unoptimised_in_sanitizer_builds(${name})
  if(T_WRAPPER)
    add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  # A program that skipped tests shows as skipped, not as passed; its runner prints this
  # line only when nothing failed. Where CI is set it reports each skip as a failure
  # instead (tests/support/TestRunner.h).
  set_property(TEST ${name} PROPERTY SKIP_REGULAR_EXPRESSION "zv-test: tests skipped, none failed:")
  set(labels ${T_LABELS})
  if(T_OPTIMISED)
    list(APPEND labels optimised)
    add_dependencies(zv_optimised_tests ${name})
  endif()
  if(T_DISPLAY)
    list(APPEND labels display)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=xcb)
    # libxkbcommon-x11 reads past a string's end under strict string checks while Qt
    # connects to the display, and the GL driver, unloaded at exit, leaves allocations
    # that no suppression can name.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0)
  elseif(T_QT)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  endif()
  if(labels)
    set_property(TEST ${name} PROPERTY LABELS ${labels})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_property(TEST ${name} PROPERTY TIMEOUT ${T_TIMEOUT})
endfunction()

# zv_test_uses_host(name): the test runs the local test host (tests/host), which is built
# before it; its path is ZV_TEST_HOST_PATH. Nothing happens when the test is not defined.
function(zv_test_uses_host name)
  if(TARGET ${name})
    add_dependencies(${name} zv_test_host)
    target_compile_definitions(${name} PRIVATE ZV_TEST_HOST_PATH="$<TARGET_FILE:zv_test_host>")
  endif()
endfunction()

# zv_add_fuzzer(name SOURCES ... LIBS ... [CORPUS dir])
#   A libFuzzer target. In the fuzz build it is registered with CTest: it runs
#   over its seed corpus and then explores for a bounded time.
set(ZV_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target explores in the test run")
function(zv_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZV_FUZZ)
    return()
  endif()
  _zv_sources_present(${name} present ${F_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  set(seed "")
  if(F_CORPUS)
    set(seed ${F_CORPUS})
  endif()
  # scripts/run-fuzzer sets the sanitizer options, the same as for a campaign by hand.
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${name}> ${work}
                   ${ZV_FUZZ_SECONDS} ${seed})
  set_property(TEST ${name} PROPERTY LABELS fuzz)
  set_property(TEST ${name} PROPERTY TIMEOUT 600)
endfunction()

# zv_add_bench(name SOURCES ... LIBS ...): a benchmark program in bench/; not a test.
function(zv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  _zv_sources_present(${name} present ${B_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
  # The AddressSanitizer build compiles the benchmarks only to keep them building.
  _zv_unoptimised_in_sanitizer_builds(${name})
endfunction()

# zv_add_qml_test(name QML_DIR dir [LIBS ...] [TIMEOUT s])
#   A Qt Quick Test program over the tst_*.qml files of dir, against the QML module
#   "Zorvanesse" with the fake controller ("App", steered through "AppMock") and the
#   fake tray ("Tray") of tests/support. Each tst_*.qml file is its own CTest entry
#   <name>_<file stem without tst_>. Each runs on an Xvfb display of its own (label
#   "display"; the xcb platform, so the scene graph is OpenGL: canvases and shader
#   effects draw), since the tests move keyboard focus and activate windows.
#   TestOutputDir (<build>/qml-screenshots) takes the screenshots the tests write.
function(zv_add_qml_test name)
  cmake_parse_arguments(T "" "QML_DIR;TIMEOUT" "LIBS" ${ARGN})
  if(ZV_CORE_ONLY OR ZV_SANITIZE STREQUAL "thread")
    return()
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${T_QML_DIR}/tst_*.qml)
  if(NOT files)
    return()
  endif()
  add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/support/QuickTestMain.cpp)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_compile_definitions(${name} PRIVATE
    QUICK_TEST_SOURCE_DIR="${T_QML_DIR}"
    ZV_QML_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/qml-screenshots")
  target_link_libraries(${name} PRIVATE zv_qml zv_qmlplugin zv_qml_test_support
    Qt6::QuickTest Qt6::Quick Qt6::QuickControls2 ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  foreach(file IN LISTS files)
    get_filename_component(stem ${file} NAME_WE)
    string(REGEX REPLACE "^tst_" "" part ${stem})
    # A display of its own: the tests move keyboard focus and activate windows.
    add_test(NAME ${name}_${part}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/support/own-display $<TARGET_FILE:${name}> -input ${file})
    set_property(TEST ${name}_${part} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=xcb)
    # The GL driver, unloaded at exit, leaves allocations that no suppression can name,
    # and libxkbcommon-x11 reads past a string's end under strict string checks.
    set_property(TEST ${name}_${part} APPEND PROPERTY ENVIRONMENT
      ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0)
    set_property(TEST ${name}_${part} PROPERTY LABELS display)
    set_property(TEST ${name}_${part} PROPERTY TIMEOUT ${T_TIMEOUT})
  endforeach()
endfunction()
