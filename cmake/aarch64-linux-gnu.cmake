# Cross build for Linux on aarch64 with Debian's g++-aarch64-linux-gnu; programs run under
# qemu-user. HEIC2JPEG_AARCH64_PREFIX lists the prefixes that hold the cross-built libraries;
# nothing is taken from the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

include(${CMAKE_CURRENT_LIST_DIR}/cross-find-root.cmake)
heic2jpeg_cross_find_root(/usr/aarch64-linux-gnu HEIC2JPEG_AARCH64_PREFIX)
if(HEIC2JPEG_AARCH64_PREFIX)
  # The libraries are shared ones: the linker finds their own dependencies there, and the
  # loader finds them through the emulator's environment.
  list(TRANSFORM HEIC2JPEG_AARCH64_PREFIX APPEND /lib OUTPUT_VARIABLE library_dirs)
  string(REPLACE ";" ":" library_dirs "${library_dirs}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${library_dirs}")
  set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=${library_dirs})
endif()
