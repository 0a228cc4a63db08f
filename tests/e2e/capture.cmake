# The captured run (RunCmd2) and the engine call (morvane) against the registered server.

morvane_e2e_test(capture vbs "${E2E_DIR}/capture_runcmd2.vbs")  # 7
morvane_e2e_test(engine_missing vbs "${E2E_DIR}/engine_missing.vbs")  # 0.2

# Text a script cannot look at, from an early-bound C++ client.
add_executable(capture_text_client "${E2E_DIR}/capture_text_client.cpp")
target_link_libraries(capture_text_client PRIVATE morvane_interface ole32 oleaut32 uuid)
target_include_directories(capture_text_client PRIVATE "${CMAKE_SOURCE_DIR}")
target_link_options(capture_text_client PRIVATE -municode)
morvane_e2e_test(capture_zero_bytes exe "$<TARGET_FILE:capture_text_client>" zeros)  # 0.7
# The server takes its ANSI code page from the locale it starts in, which is the client's: so a
# fresh server, and none left behind in code page 932 for the next test.
morvane_e2e_test(capture_code_page_932 exe "$<TARGET_FILE:capture_text_client>" cp932)  # 6.5
set_tests_properties(e2e.capture_code_page_932 PROPERTIES
    ENVIRONMENT "LANG=ja_JP.UTF-8;LC_ALL=ja_JP.UTF-8;MORVANE_FRESH_SERVER=1")
morvane_e2e_limit(e2e.capture_code_page_932 60)

# Tests driven by a shell script that sets up more than one client or another home directory;
# their clients go through run.sh, with its limit.
function(capture_script_test name script)
    add_test(NAME e2e.${name} COMMAND "${E2E_DIR}/${script}" "${CMAKE_BINARY_DIR}")
    set_tests_properties(e2e.${name} PROPERTIES
        FIXTURES_REQUIRED e2e_server RESOURCE_LOCK e2e_server
        ENVIRONMENT "LANG=C.UTF-8")
    morvane_e2e_limit(e2e.${name} 60)
endfunction()
capture_script_test(engine_spaces engine_spaces.sh)  # 5
capture_script_test(nesting nesting_two_clients.sh)  # 4.6
