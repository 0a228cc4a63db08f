# The class morvaneRunner end to end: VBScript and JScript through cscript, C++ bound early and
# late (32- and 64-bit), the server's end, and its examples. Every test starts and ends with no
# server process in the prefix (run.sh's MORVANE_FRESH_SERVER), as the clients tests do.

function(morvane_runner_test name kind file)
    morvane_e2e_test(${name} ${kind} "${file}" ${ARGN})
    set_property(TEST e2e.${name} APPEND PROPERTY ENVIRONMENT "MORVANE_FRESH_SERVER=1")
endfunction()

morvane_runner_test(runner_vbscript vbs "${E2E_DIR}/runner_vbscript.vbs")
# About 60 cases, several with timeouts and sleeping programs: 40-70 s.
morvane_e2e_limit(e2e.runner_vbscript 180)
morvane_runner_test(runner_jscript js "${E2E_DIR}/runner_jscript.js")
# Input, environment, separate errors and the pull reads.
morvane_runner_test(runner_talk_vbscript vbs "${E2E_DIR}/runner_talk.vbs")
morvane_runner_test(runner_talk_jscript js "${E2E_DIR}/runner_talk.js")

# ---- C++ clients, bound early and late --------------------------------------------------------------
morvane_client_program(runner_client runner_client.cpp)
target_link_options(runner_client PRIVATE -municode)
morvane_runner_test(runner_early exe "$<TARGET_FILE:runner_client>" early)
morvane_runner_test(runner_late exe "$<TARGET_FILE:runner_client>" late)
# Under a user locale with a decimal comma (Wine takes it from LC_ALL, and the server that this
# client's activation starts inherits it): numbers in an array must not turn into "1,5".
set_property(TEST e2e.runner_late APPEND PROPERTY ENVIRONMENT "LC_ALL=de_DE.UTF-8")
# Alone, like the unit case under that locale: a Wine process started meanwhile under another
# LC_ALL resets the prefix's user locale.
set_tests_properties(e2e.runner_late PROPERTIES RUN_SERIAL TRUE)
morvane_runner_test(runner_second_client exe "$<TARGET_FILE:runner_client>" second-client)
morvane_runner_test(runner_lifetime exe "$<TARGET_FILE:runner_client>" lifetime)
# Another process holds the output pipes' names a server whose names could be guessed would take.
morvane_runner_test(runner_squatted_pipes exe "$<TARGET_FILE:runner_client>" squatted-pipes)
# The process object's events through real sinks, and the shipped interfaces beside the newer.
morvane_client_program(runner_talk runner_talk.cpp)
target_link_options(runner_talk PRIVATE -municode)
morvane_runner_test(runner_events exe "$<TARGET_FILE:runner_talk>" events)
# A client of it is killed while it holds references, which Wine never cleans up: the server
# outlives the test, and run.sh restarts the prefix's wineserver, ending every other process of
# the prefix (a unit test running meanwhile dies without a word). So it runs alone.
set_tests_properties(e2e.runner_events PROPERTIES RUN_SERIAL TRUE)
# The events as VBA's WithEvents and the script hosts use them: sinks in the client's own
# single-threaded apartment, called between its messages.
morvane_client_program(runner_hosts runner_hosts.cpp)
target_link_options(runner_hosts PRIVATE -municode)
foreach(mode release-in-exited refusing stalled-client release-elsewhere connection-point
             first-lines)
    morvane_runner_test(runner_hosts_${mode} exe "$<TARGET_FILE:runner_hosts>" ${mode})
endforeach()

# ---- the server's end ends its trees (restarts the prefix's wineserver afterwards) --------------------
add_test(NAME e2e.runner_server_end
    COMMAND "${E2E_DIR}/runner_server_end.sh" "${CMAKE_BINARY_DIR}" "$<TARGET_FILE:runner_client>")
set_tests_properties(e2e.runner_server_end PROPERTIES
    FIXTURES_REQUIRED e2e_server RESOURCE_LOCK e2e_server TIMEOUT 300 ENVIRONMENT "LANG=C.UTF-8")

# ---- a 64-bit client in the 64-bit prefix of clients.cmake, calling the 32-bit server ----------------
if(MORVANE_CXX64)
    set(runner64_exe "${CMAKE_CURRENT_BINARY_DIR}/runner_client64.exe")
    add_custom_command(
        OUTPUT "${runner64_exe}"
        COMMAND "${MORVANE_CXX64}" -std=c++17 -O2 -Wall -Wextra -municode
                -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601
                -I "${CMAKE_SOURCE_DIR}" -I "${GENERATED_DIR}"
                "${E2E_DIR}/runner_client.cpp" "${GENERATED_DIR}/component/morvaneRunner_i.c"
                -static -static-libgcc -static-libstdc++ -mconsole -lole32 -loleaut32 -luuid
                -o "${runner64_exe}"
        DEPENDS "${E2E_DIR}/runner_client.cpp" "${E2E_DIR}/clients_support.h"
                "${CMAKE_SOURCE_DIR}/os/Bstr.h" "${CMAKE_SOURCE_DIR}/os/Variant.h" "${CMAKE_SOURCE_DIR}/component/ComPtr.h"
                "${GENERATED_DIR}/component/morvaneRunner_h.h"
                "${GENERATED_DIR}/component/morvaneRunner_i.c"
        COMMENT "Building the 64-bit client runner_client64.exe"
        VERBATIM)
    add_custom_target(runner_client64 ALL DEPENDS "${runner64_exe}")
    add_dependencies(runner_client64 morvane_runner_idl)
    foreach(binding early late)
        add_test(NAME e2e.runner_win64_${binding}
            COMMAND "${E2E_DIR}/clients_win64.sh" "${CMAKE_BINARY_DIR}" run "${runner64_exe}" ${binding})
        set_tests_properties(e2e.runner_win64_${binding} PROPERTIES
            FIXTURES_REQUIRED clients_win64 RESOURCE_LOCK clients_win64 TIMEOUT 300
            ENVIRONMENT "LANG=C.UTF-8")
    endforeach()
endif()

# ---- the examples, run as a user would run them (clients_example.sh checks the lines they print) ------
function(morvane_runner_example name file)
    add_test(NAME e2e.${name} COMMAND "${E2E_DIR}/clients_example.sh" "${CMAKE_BINARY_DIR}" "${file}" ${ARGN})
    set_tests_properties(e2e.${name} PROPERTIES
        FIXTURES_REQUIRED e2e_server RESOURCE_LOCK e2e_server TIMEOUT 300 ENVIRONMENT "LANG=C.UTF-8")
endfunction()
morvane_runner_example(example_runner_vbscript "${CMAKE_SOURCE_DIR}/examples/runner.vbs"
    "^Output: Hello from morvaneRunner$"
    "^ExitCode: 3$"
    "^TimedOut: True after (1\\.[5-9]|[2-9]\\.[0-9]|[0-9][0-9]+\\.[0-9]) s$"
    "^UTF-16: Hello$"
    "^Array: \"two words\"$"
    "^WorkingDirectory: [Cc]:\\\\[Ww][Ii][Nn][Dd][Oo][Ww][Ss]$"
    "^Started, running: True$"
    "^Wait: True, ExitCode: 0$"
    "^Terminated: True, ExitCode: 1$"
    "^Missing program: error &H80070002, .+"
    "^Unknown encoding: error 5, Invalid procedure call or argument: .+")
morvane_runner_example(example_runner_jscript "${CMAKE_SOURCE_DIR}/examples/runner.js"
    "^Output: Hello from morvaneRunner$"
    "^ExitCode: 3$"
    "^TimedOut: true after (1\\.[5-9]|[2-9]\\.[0-9]|[0-9][0-9]+\\.[0-9]) s$"
    "^Array: \"two words\"$"
    "^Started, running: true$"
    "^Wait: true, ExitCode: 0$"
    "^Missing program: error 0x80070002, .+"
    "^Negative timeout: error 5, Invalid procedure call or argument: .+")
morvane_runner_example(example_talk_vbscript "${CMAKE_SOURCE_DIR}/examples/talk.vbs"
    "^Input: Hello world$"
    "^Environment: hello, world$"
    "^Output: to the output$"
    "^ErrorOutput: to the errors$"
    "^Line: got: cherry$"
    "^Write after CloseInput: error 5, .*input is closed.*"
    "^Bad environment entry: error 5, .+")
morvane_runner_example(example_talk_jscript "${CMAKE_SOURCE_DIR}/examples/talk.js"
    "^Input: Hello world$"
    "^Environment: hello from JScript$"
    "^Line: got: cherry$")

# ---- several client processes at once on one server: no call waits for another's, one process
# object in two clients, a load; the server's threads and handles are counted with reliability_support ----
morvane_client_program(runner_concurrency runner_concurrency.cpp)
target_sources(runner_concurrency PRIVATE "${E2E_DIR}/reliability_support.cpp")
target_link_libraries(runner_concurrency PRIVATE morvane_core)
target_compile_options(runner_concurrency PRIVATE -Wno-missing-field-initializers)
target_link_options(runner_concurrency PRIVATE -municode)
# Six rows, each as long as its longest program (12 s in three of them): 62 s.
morvane_runner_test(runner_rows exe "$<TARGET_FILE:runner_concurrency>" rows)
morvane_e2e_limit(e2e.runner_rows 180)
morvane_runner_test(runner_shared_process exe "$<TARGET_FILE:runner_concurrency>" shared-process)  # 5
# 400 calls, each a program launched by the server: 40 s.
morvane_runner_test(runner_load exe "$<TARGET_FILE:runner_concurrency>" load)
morvane_e2e_limit(e2e.runner_load 300)
# One client holding 1000 programs at once, each a process of its own under Wine (with its console
# host, about 6.4 MB of the system's memory each): 6-7 GB, and a few minutes.
morvane_runner_test(runner_many exe "$<TARGET_FILE:runner_concurrency>" many)
morvane_e2e_limit(e2e.runner_many 900)
morvane_runner_test(runner_many_advised exe "$<TARGET_FILE:runner_concurrency>" many-advised)
morvane_e2e_limit(e2e.runner_many_advised 900)
# 3 GiB of short lines to a sink: the output is lost at the server's memory limit; the server goes on.
morvane_runner_test(runner_flood_sink exe "$<TARGET_FILE:runner_concurrency>" flood-sink)
morvane_e2e_limit(e2e.runner_flood_sink 900)
# 200 calls blocked in Wait at once, and another client's Run served meanwhile.
morvane_runner_test(runner_blocked_waits exe "$<TARGET_FILE:runner_concurrency>" blocked-waits)
morvane_e2e_limit(e2e.runner_blocked_waits 300)

# ---- asking a program to stop: Interrupt and the timeout's grace ---------------------------------------
morvane_client_program(runner_interrupt runner_interrupt.cpp)
target_link_options(runner_interrupt PRIVATE -municode)
add_dependencies(runner_interrupt interruptible hidden_window probe_gui)
foreach(mode stop grace load)
    morvane_runner_test(runner_interrupt_${mode} exe "$<TARGET_FILE:runner_interrupt>" ${mode})
endforeach()
morvane_e2e_limit(e2e.runner_interrupt_load 180)
