# Warnings are on for our own code; third-party headers come in as system
# includes so they do not trip them. Warnings are fatal only when asked for
# (the test script does): a user's build in another build type or with a newer
# compiler must not fail on a warning that compiler adds or gets wrong.
option(QV_WERROR "Treat warnings in our own code as errors" OFF)

function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One call per library or executable of ours: warnings plus the shared include root.
function(qv_target target)
  qv_warnings(${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
