# Third-party libraries, found the same way on Debian (apt) and macOS (Homebrew).

find_package(CURL 7.68 REQUIRED)
find_package(nlohmann_json 3.9 REQUIRED)
find_package(Threads REQUIRED)

# c-ares ships a CMake package on Homebrew but only a pkg-config file on
# Debian 12; accept either and expose one target name.
find_package(c-ares CONFIG QUIET)
if(TARGET c-ares::cares)
  add_library(netcheck_cares INTERFACE)
  target_link_libraries(netcheck_cares INTERFACE c-ares::cares)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares>=1.16)
  add_library(netcheck_cares INTERFACE)
  target_link_libraries(netcheck_cares INTERFACE PkgConfig::CARES)
endif()
add_library(netcheck::cares ALIAS netcheck_cares)

if(NETCHECK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
