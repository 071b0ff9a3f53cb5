# Warning flags for the project's own targets. Link it PRIVATE; third-party
# code never sees it.
option(NETCHECK_WERROR
       "Treat warnings as errors (on in ./dev, CI and release builds; off for everyone else)" OFF)

add_library(netcheck_warnings INTERFACE)
target_compile_options(
  netcheck_warnings
  INTERFACE -Wall
            -Wextra
            -Wpedantic
            -Wshadow
            -Wcast-align
            -Wnon-virtual-dtor
            -Woverloaded-virtual
            $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op>)
if(NETCHECK_WERROR)
  target_compile_options(netcheck_warnings INTERFACE -Werror)
endif()
