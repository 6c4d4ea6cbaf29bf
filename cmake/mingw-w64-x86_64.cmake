# Cross build for Windows x86-64 with Debian's mingw-w64, posix thread model (std::mutex and
# std::future need it). HEIC2JPEG_WIN_PREFIX lists the prefixes that hold the cross-built
# libraries; nothing is taken from the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix)
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix)

# Carried into try_compile projects, which see no other variable.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HEIC2JPEG_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(HEIC2JPEG_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${HEIC2JPEG_WIN_PREFIX})
  list(TRANSFORM HEIC2JPEG_WIN_PREFIX APPEND /lib/pkgconfig OUTPUT_VARIABLE pkgconfig_dirs)
  string(REPLACE ";" ":" pkgconfig_dirs "${pkgconfig_dirs}")
  set(ENV{PKG_CONFIG_LIBDIR} "${pkgconfig_dirs}")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe with no DLL beyond the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
