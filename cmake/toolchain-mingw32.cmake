# Cross-building the 32-bit Windows program with MinGW-w64 (Debian: g++-mingw-w64-i686).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
#         -DBRINMOSS_WINDOWS_DEPS=<cross-built FFmpeg and OpenCV> -DOpenCV_DIR=<its OpenCVConfig.cmake folder>
# scripts/build-windows.sh does all of it; it also builds OpenCV itself with this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
# The posix-thread compiler: OpenCV's headers need std::recursive_mutex, which the win32 one lacks.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${BRINMOSS_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Checks compiled during configuring read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRINMOSS_WINDOWS_DEPS)
# pkg-config must see the Windows libraries only, never the build machine's.
if(BRINMOSS_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${BRINMOSS_WINDOWS_DEPS}/lib/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/i686-w64-mingw32/lib/pkgconfig)
endif()
