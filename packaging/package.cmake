# The Windows Installer packages, built by wixl from packaging/morvaneCom.wxs:
#   cmake --build --preset mingw --target msi
# makes build/morvaneCom-<version>.msi (32-bit Windows) and build/morvaneCom-<version>-x64.msi
# (64-bit Windows: the same 32-bit server, registered in both registry views), machine-wide, and
# their per-user pair, build/morvaneCom-<version>-user.msi and -user-x64.msi (installed by a user
# for that user alone, without administrator rights). <version> is the project's version, the one
# the executable's version block carries.
#
# Signing (optional): with MORVANE_SIGN_CERT set, morvaneCom.exe is signed as it is built and
# each package after it is built (Authenticode, osslsigncode; see packaging/sign.sh).
# Unset, nothing is signed.

set(MORVANE_SIGN_CERT "" CACHE FILEPATH
    "Authenticode certificate: a PKCS#12 file with its key, or the certificate of MORVANE_SIGN_PKCS11_KEY; empty: nothing is signed")
set(MORVANE_SIGN_PASSWORD_FILE "" CACHE FILEPATH "file holding the PKCS#12 password or the PKCS#11 PIN (optional)")
set(MORVANE_SIGN_PKCS11_MODULE "" CACHE FILEPATH "PKCS#11 module holding the signing key (optional)")
set(MORVANE_SIGN_PKCS11_KEY "" CACHE STRING "the signing key's PKCS#11 URI or id in that module")
set(MORVANE_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server (optional)")

set(MORVANE_PACKAGING_DIR "${CMAKE_SOURCE_DIR}/packaging")
set(MORVANE_SIGN_ENV
    "MORVANE_SIGN_CERT=${MORVANE_SIGN_CERT}"
    "MORVANE_SIGN_PASSWORD_FILE=${MORVANE_SIGN_PASSWORD_FILE}"
    "MORVANE_SIGN_PKCS11_MODULE=${MORVANE_SIGN_PKCS11_MODULE}"
    "MORVANE_SIGN_PKCS11_KEY=${MORVANE_SIGN_PKCS11_KEY}"
    "MORVANE_SIGN_TIMESTAMP_URL=${MORVANE_SIGN_TIMESTAMP_URL}")

if(MORVANE_SIGN_CERT)
    # Signed where it is built, so that the package packs the signed program.
    add_custom_command(TARGET morvaneCom POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E env ${MORVANE_SIGN_ENV}
                bash "${MORVANE_PACKAGING_DIR}/sign.sh" "$<TARGET_FILE:morvaneCom>"
        COMMENT "Signing morvaneCom.exe"
        VERBATIM)
endif()

set(MORVANE_PACKAGE "${CMAKE_BINARY_DIR}/morvaneCom-${PROJECT_VERSION}.msi")
set(MORVANE_PACKAGE_X64 "${CMAKE_BINARY_DIR}/morvaneCom-${PROJECT_VERSION}-x64.msi")
set(MORVANE_USER_PACKAGE "${CMAKE_BINARY_DIR}/morvaneCom-${PROJECT_VERSION}-user.msi")
set(MORVANE_USER_PACKAGE_X64 "${CMAKE_BINARY_DIR}/morvaneCom-${PROJECT_VERSION}-user-x64.msi")
set(packaging_sources
    "${MORVANE_PACKAGING_DIR}/build_msi.sh"
    "${MORVANE_PACKAGING_DIR}/sign.sh"
    "${MORVANE_PACKAGING_DIR}/morvaneCom.wxs"
    "${MORVANE_PACKAGING_DIR}/registry.rows"
    "${MORVANE_PACKAGING_DIR}/registry_wxi.py"
    "${MORVANE_PACKAGING_DIR}/MsiLockPermissionsEx.idt")
function(morvane_package package platform scope)
    add_custom_command(OUTPUT "${package}"
        COMMAND ${CMAKE_COMMAND} -E env ${MORVANE_SIGN_ENV}
                bash "${MORVANE_PACKAGING_DIR}/build_msi.sh" "${PROJECT_VERSION}" ${platform}
                "$<TARGET_FILE:morvaneCom>" "${package}" ${scope}
        DEPENDS morvaneCom ${packaging_sources}
        COMMENT "Building ${package}"
        VERBATIM)
endfunction()
morvane_package("${MORVANE_PACKAGE}" x86 machine)
morvane_package("${MORVANE_PACKAGE_X64}" x64 machine)
morvane_package("${MORVANE_USER_PACKAGE}" x86 user)
morvane_package("${MORVANE_USER_PACKAGE_X64}" x64 user)
add_custom_target(msi DEPENDS "${MORVANE_PACKAGE}" "${MORVANE_PACKAGE_X64}"
                              "${MORVANE_USER_PACKAGE}" "${MORVANE_USER_PACKAGE_X64}")
