# The class morvaneRunner end to end: VBScript and JScript through cscript, C++ bound early and
# late (32- and 64-bit), the server's end, and its examples. Every test starts and ends with no
# server process in the prefix (run.sh's MORVANE_FRESH_SERVER), as the clients tests do.

function(morvane_runner_test name kind file)
    morvane_e2e_test(${name} ${kind} "${file}" ${ARGN})
    set_property(TEST e2e.${name} APPEND PROPERTY ENVIRONMENT "MORVANE_FRESH_SERVER=1")
endfunction()

morvane_runner_test(runner_vbscript vbs "${E2E_DIR}/runner_vbscript.vbs")
morvane_runner_test(runner_jscript js "${E2E_DIR}/runner_jscript.js")

# ---- C++ clients, bound early and late --------------------------------------------------------------
morvane_client_program(runner_client runner_client.cpp)
target_link_options(runner_client PRIVATE -municode)
morvane_runner_test(runner_early exe "$<TARGET_FILE:runner_client>" early)
morvane_runner_test(runner_late exe "$<TARGET_FILE:runner_client>" late)
morvane_runner_test(runner_second_client exe "$<TARGET_FILE:runner_client>" second-client)
