# cmake -DHELPER=<signed helper> -DCCX=<plugin.ccx> -DOUTPUT=<header> -P engine_digests.cmake
#
# Writes the header that gives the engine its two built-in digests, the SHA-256 of
# the helper it installs and of its plugin.ccx. The header is replaced only when a
# digest changed, so that the engine recompiles only then.
foreach(input HELPER CCX OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "engine_digests.cmake: ${input} is required")
  endif()
endforeach()
file(SHA256 "${HELPER}" helper_sha256)
file(SHA256 "${CCX}" ccx_sha256)
file(WRITE "${OUTPUT}.tmp"
  "// Made by the build from ${HELPER} and ${CCX}; do not edit.\n"
  "#pragma once\n"
  "#define QV_HELPER_SHA256 \"${helper_sha256}\"\n"
  "#define QV_CCX_SHA256 \"${ccx_sha256}\"\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
