# Our own code builds with warnings as errors; third-party headers come in as
# system includes so they do not trip this.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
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
