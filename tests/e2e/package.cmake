# The Windows Installer packages (target msi), installed, compared, upgraded and removed by Wine's
# msiexec in prefixes of their own (BUILD/wineprefix-msi32*, -msi64*): the 32-bit package in a
# 32-bit prefix, the x64 package in a 64-bit one with both registry views; the per-user packages
# the same way (BUILD/wineprefix-msiu32*, -msiu64*). And the signed build: a throwaway
# certificate, a build directory of its own (BUILD/signed).

add_test(NAME e2e.package_build
    COMMAND ${CMAKE_COMMAND} --build "${CMAKE_BINARY_DIR}" --target msi)
set_tests_properties(e2e.package_build PROPERTIES FIXTURES_SETUP msi_packages TIMEOUT 300)

# Each with the other platform's package, which its prefix must refuse.
add_test(NAME e2e.package_win32
    COMMAND "${E2E_DIR}/package.sh" "${CMAKE_BINARY_DIR}" win32 "${MORVANE_PACKAGE}" "${PROJECT_VERSION}"
            "${MORVANE_PACKAGE_X64}")
add_test(NAME e2e.package_win64
    COMMAND "${E2E_DIR}/package.sh" "${CMAKE_BINARY_DIR}" win64 "${MORVANE_PACKAGE_X64}" "${PROJECT_VERSION}"
            "${MORVANE_PACKAGE}")
# Up to 230 s (win32) and 340 s (win64) beside other tests on a loaded machine: most of it reg
# export of the classes.
set_tests_properties(e2e.package_win32 e2e.package_win64 PROPERTIES
    FIXTURES_REQUIRED msi_packages TIMEOUT 900 ENVIRONMENT "LANG=C.UTF-8")

# Each with the other platform's per-user package and the machine-wide package of its platform.
add_test(NAME e2e.package_user_win32
    COMMAND "${E2E_DIR}/package_user.sh" "${CMAKE_BINARY_DIR}" win32 "${MORVANE_USER_PACKAGE}"
            "${PROJECT_VERSION}" "${MORVANE_USER_PACKAGE_X64}" "${MORVANE_PACKAGE}")
add_test(NAME e2e.package_user_win64
    COMMAND "${E2E_DIR}/package_user.sh" "${CMAKE_BINARY_DIR}" win64 "${MORVANE_USER_PACKAGE_X64}"
            "${PROJECT_VERSION}" "${MORVANE_USER_PACKAGE}" "${MORVANE_PACKAGE_X64}")
set_tests_properties(e2e.package_user_win32 e2e.package_user_win64 PROPERTIES
    FIXTURES_REQUIRED msi_packages TIMEOUT 900 ENVIRONMENT "LANG=C.UTF-8")

add_test(NAME e2e.package_signed
    COMMAND "${E2E_DIR}/package_signed.sh" "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
set_tests_properties(e2e.package_signed PROPERTIES TIMEOUT 300 ENVIRONMENT "LANG=C.UTF-8")
