# Lays out the application bundle from the built launcher:
#   <OUT>/QV TALVERN.app/Contents/Info.plist
#   <OUT>/QV TALVERN.app/Contents/MacOS/QV TALVERN Launcher   (stripped, then signed)
#   <OUT>/launcher-sha256   (SHA-256 of that signed executable, 64 lower-case hex digits)
# Inputs: EXE, OUT, STRIP, PLIST_IN, VERSION, and for the signature CODESIGN (the
# qv-codesign tool), PKI (folder of keys and certificates), SIGNER (leaf stem),
# IDENTIFIER and TEAM.
# The signature goes into the executable's own bytes (a block after its image),
# so the bundle is signed once it is complete and the digest is taken after that:
# the installer hashes the executable exactly as it is installed.
# The installer refuses a launcher executable above 8 MiB, so a larger one
# fails the build here instead.
set(app "${OUT}/QV TALVERN.app")
file(REMOVE_RECURSE "${app}")
file(MAKE_DIRECTORY "${app}/Contents/MacOS")
set(QV_LAUNCHER_VERSION "${VERSION}")
configure_file("${PLIST_IN}" "${app}/Contents/Info.plist" @ONLY)
set(exe "${app}/Contents/MacOS/QV TALVERN Launcher")
execute_process(COMMAND "${STRIP}" --strip-all -o "${exe}" "${EXE}" RESULT_VARIABLE stripped)
if(NOT stripped EQUAL 0)
  message(FATAL_ERROR "cannot strip ${EXE}")
endif()
file(CHMOD "${exe}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND "${CODESIGN}" sign --identifier "${IDENTIFIER}" --team "${TEAM}"
                        --pki "${PKI}" --signer "${SIGNER}" "${app}" RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
  message(FATAL_ERROR "cannot sign ${app} as ${IDENTIFIER}")
endif()
file(SIZE "${exe}" size)
if(size GREATER_EQUAL 8388608)
  message(FATAL_ERROR "the launcher executable is ${size} bytes, the limit is 8 MiB")
endif()
file(SHA256 "${exe}" digest)
file(WRITE "${OUT}/launcher-sha256" "${digest}\n")
