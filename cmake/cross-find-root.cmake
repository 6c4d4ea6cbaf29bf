# For the cross toolchain files: libraries, headers and packages come from the prefixes that the
# variable named `prefixes` lists, then from `sysroot`, and never from the host; pkg-config looks
# only into those prefixes. The variable is carried into try_compile projects, which see no other.
macro(heic2jpeg_cross_find_root sysroot prefixes)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${prefixes})
  set(CMAKE_FIND_ROOT_PATH ${sysroot})
  if(${prefixes})
    list(PREPEND CMAKE_FIND_ROOT_PATH ${${prefixes}})
    list(TRANSFORM ${prefixes} APPEND /lib/pkgconfig OUTPUT_VARIABLE pkgconfig_dirs)
    string(REPLACE ";" ":" pkgconfig_dirs "${pkgconfig_dirs}")
    set(ENV{PKG_CONFIG_LIBDIR} "${pkgconfig_dirs}")
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  endif()
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endmacro()
