# qv_sign_executable(<target> IDENTIFIER <id> [TEAM <team>] [SIGNER <stem>] [OUTPUT_DIR <dir>])
#
# After <target> links, a stripped copy of it is made in OUTPUT_DIR (default
# <build>/signed) under the same file name and signed there with the signing
# identifier and the team, by qv-codesign with the leaf <stem> (default vendor-code)
# of the build's test PKI. The target <target>_signed builds it (it is part of ALL);
# the property QV_SIGNED_FILE of <target>_signed holds the signed file's path.
#
# The build's PKI is made once per build folder by qv-pki into <build>/codesign/pki
# (keys and certificates) with the matching platform anchor in
# <build>/codesign/sysroot/etc/qv-platform/code-anchor.pem: a clean clone needs no
# network and no stored key. The signed copies verify with
#   qv-codesign verify --sysroot <build>/codesign/sysroot -R '<requirement>' <file>
# and a test points a CodeVerifier at the same sysroot (CodeVerifier::ForSysroot).
# Product builds that sign with real identities pass their own key, certificate
# and chain to qv-codesign instead.
set(QV_CODESIGN_PKI ${CMAKE_BINARY_DIR}/codesign/pki CACHE INTERNAL "")
set(QV_CODESIGN_SYSROOT ${CMAKE_BINARY_DIR}/codesign/sysroot CACHE INTERNAL "")

function(qv_codesign_pki_target)
  if(TARGET qv_codesign_pki)
    return()
  endif()
  set(stamp ${CMAKE_BINARY_DIR}/codesign/pki.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QV_CODESIGN_PKI} ${QV_CODESIGN_SYSROOT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_CODESIGN_PKI}
    COMMAND $<TARGET_FILE:qv-pki> ${QV_CODESIGN_PKI} --sysroot ${QV_CODESIGN_SYSROOT}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    COMMENT "Making the build's code-signing PKI"
    VERBATIM)
  # Made once per build folder and kept: a new PKI would leave every signed copy
  # signed by a root that the build's anchor no longer names.
  add_custom_target(qv_codesign_pki DEPENDS ${stamp})
  add_dependencies(qv_codesign_pki qv-pki)
endfunction()

# qv_use_build_pki(<target>): <target> reads the build's PKI, whose folders it gets
# as QV_CODESIGN_BUILD_PKI and QV_CODESIGN_BUILD_SYSROOT (test programs that would
# otherwise spend seconds making keys of their own).
function(qv_use_build_pki target)
  add_dependencies(${target} qv_codesign_pki)
  target_compile_definitions(${target} PRIVATE
    QV_CODESIGN_BUILD_PKI="${QV_CODESIGN_PKI}"
    QV_CODESIGN_BUILD_SYSROOT="${QV_CODESIGN_SYSROOT}")
endfunction()

function(qv_sign_executable target)
  cmake_parse_arguments(ARG "" "IDENTIFIER;TEAM;SIGNER;OUTPUT_DIR" "" ${ARGN})
  if(NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "qv_sign_executable(${target}): IDENTIFIER is required")
  endif()
  if(NOT ARG_SIGNER)
    set(ARG_SIGNER vendor-code)
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR ${CMAKE_BINARY_DIR}/signed)
  endif()
  set(team_args)
  if(ARG_TEAM)
    set(team_args --team ${ARG_TEAM})
  endif()
  if(NOT CMAKE_STRIP)
    message(FATAL_ERROR "qv_sign_executable(${target}): no strip program found")
  endif()
  set(output ${ARG_OUTPUT_DIR}/$<TARGET_FILE_NAME:${target}>)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.signed.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIR}
    COMMAND ${CMAKE_STRIP} --strip-all -o ${output} $<TARGET_FILE:${target}>
    COMMAND $<TARGET_FILE:qv-codesign> sign --identifier ${ARG_IDENTIFIER} ${team_args}
            --pki ${QV_CODESIGN_PKI} --signer ${ARG_SIGNER} ${output}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${target} qv-codesign
    COMMENT "Stripping and signing ${target} as ${ARG_IDENTIFIER}"
    VERBATIM)
  add_custom_target(${target}_signed ALL DEPENDS ${stamp})
  add_dependencies(${target}_signed qv_codesign_pki)
  set_target_properties(${target}_signed PROPERTIES QV_SIGNED_FILE ${ARG_OUTPUT_DIR}/$<TARGET_FILE_NAME:${target}>)
endfunction()

qv_codesign_pki_target()
