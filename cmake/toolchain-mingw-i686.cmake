# Cross-build for 32-bit Windows with mingw-w64 (posix threads: GoogleTest
# needs std::mutex). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QXPCX_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QXPCX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QXPCX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QXPCX_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${QXPCX_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${QXPCX_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QXPCX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only among the cross target's packages, not the build
# machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_FIND_ROOT_PATH}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
