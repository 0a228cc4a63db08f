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
# reliability_test(NAME SECONDS SCENARIO): SECONDS is the client's limit.
function(reliability_test name seconds)
    morvane_e2e_test(reliability_${name} exe "$<TARGET_FILE:reliability>" ${ARGN})
    set_tests_properties(e2e.reliability_${name} PROPERTIES
        ENVIRONMENT "LANG=C.UTF-8;MORVANE_FRESH_SERVER=1")
    morvane_e2e_limit(e2e.reliability_${name} ${seconds})
endfunction()

reliability_test(load 180 load)  # 37 / 47
reliability_test(log_writers 90 log-writers)  # 16 / 15
reliability_test(leaks 150 leaks)  # 31 / 27
reliability_test(faults 60 faults)  # 7.6 / 8
reliability_test(bad_input 60 bad-input)  # 4.7 / 5.6
reliability_test(large_output 300 large-output)  # 51 / 89: 64 MiB through Wine's RPC
# The killed clients' references are never released under Wine; run.sh then restarts the
# prefix's wineserver after the test (MORVANE_FRESH_SERVER).
reliability_test(killed_client 90 killed-client)  # 16.5 / 22.5

# A read-only log and a home directory without write access need chattr: running as root, Wine
# ignores mode bits. Skipped (exit code 77) where chattr is not permitted.
add_test(NAME e2e.reliability_read_only_log
    COMMAND "${E2E_DIR}/reliability_read_only.sh" "${CMAKE_BINARY_DIR}" "$<TARGET_FILE:reliability>")
set_tests_properties(e2e.reliability_read_only_log PROPERTIES
    FIXTURES_REQUIRED e2e_server RESOURCE_LOCK e2e_server SKIP_RETURN_CODE 77
    ENVIRONMENT "LANG=C.UTF-8;MORVANE_FRESH_SERVER=1")
morvane_e2e_limit(e2e.reliability_read_only_log 60)  # 8.4 / 8.3: two clients, 60 s each
