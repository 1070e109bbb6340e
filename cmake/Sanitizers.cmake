if(ZV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fno-sanitize=vptr)
  add_link_options(-fsanitize=address,undefined)
elseif(ZV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZV_SANITIZE must be empty, address or thread")
endif()

if(ZV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZV_FUZZ needs clang (CXX=clang++)")
  endif()
  # Instrument every library for coverage; the fuzzer's main comes with the targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths inside the source tree are hashed relative to the build directory, whatever the
  # cache's own configuration says, so a fresh clone in any folder reuses what another clone
  # of the same sources compiled (the build directories live inside the tree).
  set(_zv_ccache env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_zv_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_zv_ccache})
endif()

# The test, fuzz and benchmark programs (about 150 per sanitizer build) link with LLVM's
# lld where it is installed: it takes about half the processor time of GNU ld on them.
find_program(ZV_LLD_PROGRAM ld.lld)
if(ZV_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()
