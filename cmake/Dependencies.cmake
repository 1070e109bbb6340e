find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)

if(NOT ZV_CORE_ONLY)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick QuickControls2 Widgets
               Multimedia Network ShaderTools Test QuickTest)
  # Moc runs only for the targets that ask for it (AUTOMOC on the Qt libraries).
  pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()

if(ZV_CORE_ONLY AND ZV_FUZZ)
  # Gui for the fuzzed areas that decode into images (ZV_QT_FUZZ_GUI_DIRS); libavcodec for
  # the software video decoder.
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network Gui)
  pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
endif()

if(ZV_TESTS AND NOT ZV_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(ZV_BENCH)
  find_package(benchmark QUIET)
  find_library(ISAL_LIBRARY isal)
endif()
