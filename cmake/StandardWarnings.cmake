# Warning flags for the project's own targets. Link it PRIVATE; third-party
# code never sees it.
add_library(netcheck_warnings INTERFACE)
target_compile_options(netcheck_warnings INTERFACE -Wall -Wextra -Werror)
