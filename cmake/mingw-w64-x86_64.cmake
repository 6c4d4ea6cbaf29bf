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

include(${CMAKE_CURRENT_LIST_DIR}/cross-find-root.cmake)
heic2jpeg_cross_find_root(/usr/x86_64-w64-mingw32 HEIC2JPEG_WIN_PREFIX)

# One .exe with no DLL beyond the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
