# Reliability: load, several processes on one log, leaks, faults and bad input, against the
# registered server. Each test prints its figures.

add_executable(reliability
    ${E2E_DIR}/reliability_main.cpp
    ${E2E_DIR}/reliability_support.cpp
    ${E2E_DIR}/reliability_load.cpp
    ${E2E_DIR}/reliability_logwriters.cpp
    ${E2E_DIR}/reliability_leaks.cpp
    ${E2E_DIR}/reliability_faults.cpp
    ${E2E_DIR}/reliability_killed.cpp
    ${E2E_DIR}/reliability_badinput.cpp
    ${E2E_DIR}/reliability_largeoutput.cpp)
target_link_libraries(reliability PRIVATE morvane_core morvane_interface)
target_compile_options(reliability PRIVATE -Wno-missing-field-initializers)

# A second process that appends to the log through the server's own log code; the test copies it
# beside the server so that it writes the same file.
add_executable(reliability_logwriter ${E2E_DIR}/reliability_logwriter.cpp)
target_link_libraries(reliability_logwriter PRIVATE morvane_core)
set_target_properties(reliability_logwriter PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fixtures")

# Every scenario waits for the servers of earlier tests to end and starts its own.
function(reliability_test name)
    morvane_e2e_test(reliability_${name} exe "$<TARGET_FILE:reliability>" ${ARGN})
    set_tests_properties(e2e.reliability_${name} PROPERTIES
        ENVIRONMENT "LANG=C.UTF-8;MORVANE_FRESH_SERVER=1" TIMEOUT 180)
endfunction()

reliability_test(load load)
reliability_test(log_writers log-writers)
reliability_test(leaks leaks)
reliability_test(faults faults)
reliability_test(bad_input bad-input)
reliability_test(large_output large-output)
# The killed clients' references are never released under Wine; run.sh then restarts the
# prefix's wineserver after the test (MORVANE_FRESH_SERVER).
reliability_test(killed_client killed-client)

# A read-only log and a home directory without write access need chattr: running as root, Wine
# ignores mode bits. Skipped (exit code 77) where chattr is not permitted.
add_test(NAME e2e.reliability_read_only_log
    COMMAND "${E2E_DIR}/reliability_read_only.sh" "${CMAKE_BINARY_DIR}" "$<TARGET_FILE:reliability>")
set_tests_properties(e2e.reliability_read_only_log PROPERTIES
    FIXTURES_REQUIRED e2e_server RESOURCE_LOCK e2e_server TIMEOUT 120 SKIP_RETURN_CODE 77
    ENVIRONMENT "LANG=C.UTF-8;MORVANE_FRESH_SERVER=1")
