# qv_engine_payload(<engine library> HELPER <target> CCX_SOURCE <plug-in folder>
#                   OUTPUT_DIR <dir> HEADER <header>)
#
# The payload that an engine built in this folder installs, and the digests it
# carries of it:
#   <dir>/qv-talvern-plugin-helper  the helper, stripped (an unstripped build is
#                                   larger than the 16 MiB the engine reads of a
#                                   helper) and signed as com.qvtalvern.plugin.helper
#                                   of team Q7TZ3KX2WM with the build's PKI;
#   <dir>/plugin.ccx                the plug-in folder packed as a zip archive, the
#                                   same bytes on every build;
#   <dir>/packaged_files.json       each plug-in file's relative path and SHA-256;
#   <header>                        QV_HELPER_SHA256 and QV_CCX_SHA256 of the first
#                                   two, rewritten when either changes.
# The engine library depends on all of it and gets the header's folder on its include
# path, so it is rebuilt when the signed helper or the plug-in changes.
function(qv_engine_payload library)
  cmake_parse_arguments(ARG "" "HELPER;CCX_SOURCE;OUTPUT_DIR;HEADER" "" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)

  qv_sign_executable(${ARG_HELPER} IDENTIFIER com.qvtalvern.plugin.helper TEAM Q7TZ3KX2WM
    OUTPUT_DIR ${ARG_OUTPUT_DIR})
  get_target_property(signed_helper ${ARG_HELPER}_signed QV_SIGNED_FILE)
  set(helper_stamp ${CMAKE_CURRENT_BINARY_DIR}/${ARG_HELPER}.signed.stamp)

  set(ccx ${ARG_OUTPUT_DIR}/plugin.ccx)
  set(listing ${ARG_OUTPUT_DIR}/packaged_files.json)
  set(packer ${PROJECT_SOURCE_DIR}/tests/support/plugin/make_ccx.py)
  file(GLOB_RECURSE plugin_files CONFIGURE_DEPENDS ${ARG_CCX_SOURCE}/*)
  add_custom_command(OUTPUT ${ccx} ${listing}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIR}
    COMMAND ${Python3_EXECUTABLE} ${packer} ${ARG_CCX_SOURCE} ${ccx} ${listing}
    DEPENDS ${packer} ${plugin_files}
    COMMENT "Packing the plug-in into plugin.ccx"
    VERBATIM)

  get_filename_component(header_dir ${ARG_HEADER} DIRECTORY)
  add_custom_command(OUTPUT ${ARG_HEADER}
    COMMAND ${CMAKE_COMMAND} -DHELPER=${signed_helper} -DCCX=${ccx} -DOUTPUT=${ARG_HEADER}
            -P ${PROJECT_SOURCE_DIR}/cmake/engine_digests.cmake
    DEPENDS ${helper_stamp} ${ccx} ${PROJECT_SOURCE_DIR}/cmake/engine_digests.cmake
    COMMENT "Taking the engine's built-in digests from the signed helper and plugin.ccx"
    VERBATIM)
  add_custom_target(${library}_payload DEPENDS ${ARG_HEADER} ${listing})
  add_dependencies(${library}_payload ${ARG_HELPER}_signed)
  add_dependencies(${library} ${library}_payload)
  target_include_directories(${library} PRIVATE ${header_dir})
endfunction()
