# Cross-compiles with Zig: its clang, its libc headers and stubs for the target,
# its libc++ (linked into the program) and its linker, which signs Mach-O
# programs ad hoc. One file for every target; name the target when configuring:
#
#   cmake -S . -B b -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/zig.cmake \
#         -DNETCHECK_ZIG=/path/to/zig -DNETCHECK_ZIG_TARGET=aarch64-macos \
#         -DNETCHECK_DEPS_PREFIX=/path/to/prefix
#
# NETCHECK_ZIG_TARGET is Zig's ARCH-OS[-ABI]: aarch64-macos, x86_64-macos,
# x86_64-linux-musl, aarch64-linux-musl, loongarch64-linux-musl (the last
# with the Zig that knows it, scripts/install-zig.sh TARGET). macOS targets
# get the minimum macOS version below. NETCHECK_DEPS_PREFIX holds the target's libraries and headers
# (built by release/build.sh); nothing is looked up on the build machine.
#
# CMake calls the compiler as one program, so this writes small wrapper
# scripts ("zig cc -target T", "zig c++ -target T", "zig ar", "zig ranlib")
# beside the zig program, one directory per target. They keep Zig's cache
# there too, away from the user's home.

set(NETCHECK_MACOS_MIN 11.0)

if(NOT NETCHECK_ZIG OR NOT NETCHECK_ZIG_TARGET)
  message(FATAL_ERROR "zig.cmake needs -DNETCHECK_ZIG=<zig program> and -DNETCHECK_ZIG_TARGET=<arch-os[-abi]>")
endif()
# try_compile projects read this file again and need the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NETCHECK_ZIG NETCHECK_ZIG_TARGET NETCHECK_DEPS_PREFIX)

string(REPLACE "-" ";" _zig_parts "${NETCHECK_ZIG_TARGET}")
list(GET _zig_parts 0 _zig_arch)
list(GET _zig_parts 1 _zig_os)
if(_zig_os STREQUAL "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  set(CMAKE_OSX_DEPLOYMENT_TARGET ${NETCHECK_MACOS_MIN})
  set(_zig_triple "${_zig_arch}-macos.${NETCHECK_MACOS_MIN}-none")
  if(_zig_arch STREQUAL "aarch64")
    set(CMAKE_SYSTEM_PROCESSOR arm64)
  else()
    set(CMAKE_SYSTEM_PROCESSOR ${_zig_arch})
  endif()
elseif(_zig_os STREQUAL "linux")
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${_zig_arch})
  set(_zig_triple "${NETCHECK_ZIG_TARGET}")
else()
  message(FATAL_ERROR "zig.cmake: unsupported target '${NETCHECK_ZIG_TARGET}'")
endif()

get_filename_component(_zig_home "${NETCHECK_ZIG}" DIRECTORY)
set(_zig_cache "${_zig_home}/netcheck-cache")
set(_zig_bin "${_zig_home}/netcheck-wrappers/${_zig_triple}")
foreach(_tool cc c++ ar ranlib)
  if(_tool MATCHES "^c")
    set(_zig_args "${_tool} -target ${_zig_triple}")
  else()
    set(_zig_args "${_tool}")
  endif()
  # CMake's compiler check passes -Wl,-v, which Zig's linker refuses.
  set(_zig_script "#!/bin/sh\n# Written by cmake/toolchains/zig.cmake.\n"
                  "ZIG_GLOBAL_CACHE_DIR='${_zig_cache}'\nZIG_LOCAL_CACHE_DIR='${_zig_cache}'\n"
                  "export ZIG_GLOBAL_CACHE_DIR ZIG_LOCAL_CACHE_DIR\n"
                  "for arg do shift\; [ \"$arg\" = -Wl,-v ] || set -- \"$@\" \"$arg\"\; done\n"
                  "exec '${NETCHECK_ZIG}' ${_zig_args} \"$@\"\n")
  if(EXISTS "${_zig_bin}/${_tool}")
    file(READ "${_zig_bin}/${_tool}" _zig_old)
  else()
    set(_zig_old "")
  endif()
  string(CONCAT _zig_new ${_zig_script})
  # Zig is shared by every checkout on the machine: a temporary file of this
  # configure's own, then a rename, so that two at once never mix.
  if(NOT _zig_old STREQUAL _zig_new)
    string(RANDOM LENGTH 12 _zig_tmp)
    set(_zig_tmp "${_zig_bin}/${_tool}.${_zig_tmp}.tmp")
    file(WRITE "${_zig_tmp}" "${_zig_new}")
    file(CHMOD "${_zig_tmp}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME "${_zig_tmp}" "${_zig_bin}/${_tool}")
  endif()
endforeach()

set(CMAKE_C_COMPILER "${_zig_bin}/cc")
set(CMAKE_CXX_COMPILER "${_zig_bin}/c++")
set(CMAKE_AR "${_zig_bin}/ar" CACHE FILEPATH "Archiver" FORCE)
set(CMAKE_RANLIB "${_zig_bin}/ranlib" CACHE FILEPATH "Archive indexer" FORCE)

# Look for the target's libraries only in its prefix, for programs only on the
# build machine.
if(NETCHECK_DEPS_PREFIX)
  set(CMAKE_FIND_ROOT_PATH "${NETCHECK_DEPS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${NETCHECK_DEPS_PREFIX}/lib/pkgconfig:${NETCHECK_DEPS_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
