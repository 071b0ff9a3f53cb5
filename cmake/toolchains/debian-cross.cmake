# Debian's cross compiler for another architecture (g++-TRIPLET) with that
# architecture's libraries from Debian's multiarch packages (PACKAGE:ARCH),
# as release/package_collector.sh builds the collection server:
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/debian-cross.cmake
#   -DNETCHECK_DEBIAN_TRIPLET=aarch64-linux-gnu
# Headers in /usr/include serve every architecture; libraries come from
# /usr/lib/TRIPLET alone.

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NETCHECK_DEBIAN_TRIPLET)
if(NOT NETCHECK_DEBIAN_TRIPLET)
  message(FATAL_ERROR "NETCHECK_DEBIAN_TRIPLET: the target's GNU triplet, e.g. aarch64-linux-gnu")
endif()
string(REGEX REPLACE "-.*" "" _netcheck_processor "${NETCHECK_DEBIAN_TRIPLET}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_netcheck_processor})
set(CMAKE_C_COMPILER ${NETCHECK_DEBIAN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NETCHECK_DEBIAN_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NETCHECK_DEBIAN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${NETCHECK_DEBIAN_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
