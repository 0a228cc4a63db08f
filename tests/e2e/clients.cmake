# Every kind of client against the registered server: VBScript and JScript through cscript, C++
# bound early (vtable) and late (IDispatch), a 64-bit C++ client in a 64-bit prefix, several
# clients at once, the server's lifetime, and the examples a user copies.
#
# Every client test starts and ends with no server process in the prefix (run.sh's
# MORVANE_FRESH_SERVER): a client whose activation meets the moment a previous test's idle server
# revokes its class gets E_FAIL under Wine (see clients_lifetime.cpp, exit-window), and process
# counts and the exit sequence must belong to the test that looks at them.

function(morvane_client_test name kind file)
    morvane_e2e_test(${name} ${kind} "${file}" ${ARGN})
    set_property(TEST e2e.${name} APPEND PROPERTY ENVIRONMENT "MORVANE_FRESH_SERVER=1")
endfunction()

function(morvane_client_program target source)
    add_executable(${target} "${E2E_DIR}/${source}")
    target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} PRIVATE morvane_interface ole32 oleaut32 uuid)
    target_link_options(${target} PRIVATE -mconsole)
endfunction()

# ---- scripts through Wine's cscript ---------------------------------------------------------------
morvane_client_test(clients_vbscript vbs "${E2E_DIR}/clients_vbscript.vbs")  # 7.5
morvane_client_test(clients_jscript js "${E2E_DIR}/clients_jscript.js")  # 6.2

# ---- C++ clients, bound early and late ----------------------------------------------------------
morvane_client_program(clients_conformance clients_conformance.cpp)
morvane_client_test(clients_early exe "$<TARGET_FILE:clients_conformance>" early)  # 6.3
morvane_client_test(clients_late exe "$<TARGET_FILE:clients_conformance>" late)  # 10.3 / 9

# ---- several clients at once, and the server's lifetime ------------------------------------------
morvane_client_program(clients_lifetime clients_lifetime.cpp)
target_link_options(clients_lifetime PRIVATE -municode)
morvane_client_test(clients_two_at_once exe "$<TARGET_FILE:clients_lifetime>" many 2)  # 5.1
morvane_client_test(clients_eight_at_once exe "$<TARGET_FILE:clients_lifetime>" many 8)  # 13.3 / 7.5
morvane_e2e_limit(e2e.clients_eight_at_once 90)
morvane_client_test(clients_release_during_call exe "$<TARGET_FILE:clients_lifetime>" release-during-call)  # 5.5
morvane_client_test(clients_wait_blocks exe "$<TARGET_FILE:clients_lifetime>" wait-blocks)  # 6.2
morvane_client_test(clients_wait_flags exe "$<TARGET_FILE:clients_lifetime>" wait-flags)  # 12.5 / 11
morvane_client_test(clients_exit_window exe "$<TARGET_FILE:clients_lifetime>" exit-window)  # 23 / 26
morvane_e2e_limit(e2e.clients_exit_window 120)

# ---- a 64-bit client in a 64-bit prefix, calling the 32-bit server -------------------------------
# The main build is 32-bit, so the 64-bit client is one compiler run of its own.
find_program(MORVANE_CXX64 x86_64-w64-mingw32-g++-posix)
if(MORVANE_CXX64)
    set(clients64_exe "${CMAKE_CURRENT_BINARY_DIR}/clients_conformance64.exe")
    add_custom_command(
        OUTPUT "${clients64_exe}"
        COMMAND "${MORVANE_CXX64}" -std=c++17 -O2 -Wall -Wextra
                -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601
                -I "${CMAKE_SOURCE_DIR}" -I "${GENERATED_DIR}"
                "${E2E_DIR}/clients_conformance.cpp" "${GENERATED_DIR}/component/morvaneCom_i.c"
                -static -static-libgcc -static-libstdc++ -mconsole -lole32 -loleaut32 -luuid
                -o "${clients64_exe}"
        DEPENDS "${E2E_DIR}/clients_conformance.cpp" "${E2E_DIR}/clients_support.h"
                "${CMAKE_SOURCE_DIR}/os/Bstr.h" "${CMAKE_SOURCE_DIR}/os/Variant.h" "${CMAKE_SOURCE_DIR}/component/ComPtr.h"
                "${GENERATED_DIR}/component/morvaneCom_h.h" "${GENERATED_DIR}/component/morvaneCom_i.c"
        COMMENT "Building the 64-bit client clients_conformance64.exe"
        VERBATIM)
    add_custom_target(clients_conformance64 ALL DEPENDS "${clients64_exe}")
    add_dependencies(clients_conformance64 morvane_idl)

    # A prefix of their own (BUILD/wineprefix64), set up and ended by a fixture pair.
    set(win64 "${E2E_DIR}/clients_win64.sh" "${CMAKE_BINARY_DIR}")
    add_test(NAME e2e.clients_win64_setup COMMAND ${win64} setup)
    set_tests_properties(e2e.clients_win64_setup PROPERTIES  # 16 / 11: makes the prefix
        FIXTURES_SETUP clients_win64 RESOURCE_LOCK clients_win64 TIMEOUT 150)
    add_test(NAME e2e.clients_win64_cleanup COMMAND ${win64} cleanup)
    set_tests_properties(e2e.clients_win64_cleanup PROPERTIES
        FIXTURES_CLEANUP clients_win64 RESOURCE_LOCK clients_win64 TIMEOUT 60)
    # NAME;PROGRAM;BINDING: both bindings from 64 bits, and a 32-bit client in the same prefix.
    foreach(client "early;${clients64_exe};early" "late;${clients64_exe};late"
                   "32bit_early;$<TARGET_FILE:clients_conformance>;early")
        list(GET client 0 name)
        list(GET client 1 program)
        list(GET client 2 binding)
        add_test(NAME e2e.clients_win64_${name} COMMAND ${win64} run "${program}" ${binding})
        set_tests_properties(e2e.clients_win64_${name} PROPERTIES  # 6.3
            FIXTURES_REQUIRED clients_win64 RESOURCE_LOCK clients_win64
            ENVIRONMENT "LANG=C.UTF-8")
        morvane_e2e_limit(e2e.clients_win64_${name} 60)
    endforeach()
else()
    message(STATUS "x86_64-w64-mingw32-g++-posix not found: no 64-bit client tests (scripts/setup.sh installs it)")
endif()

# ---- the examples, run as a user would run them ----------------------------------------------------
# The C++ example is built from its own CMakeLists.txt; if the top level ever adds examples/
# itself, drop this line.
add_subdirectory("${CMAKE_SOURCE_DIR}/examples" "${CMAKE_BINARY_DIR}/examples")

# morvane_example_test(NAME FILE EXPECTED_LINE_REGEX...): no engine is installed beside the server,
# so morvane answers with its not-found message.
function(morvane_example_test name file)
    add_test(NAME e2e.${name} COMMAND "${E2E_DIR}/clients_example.sh" "${CMAKE_BINARY_DIR}" "${file}" ${ARGN})
    set_tests_properties(e2e.${name} PROPERTIES  # 4 to 5
        FIXTURES_REQUIRED e2e_server RESOURCE_LOCK e2e_server ENVIRONMENT "LANG=C.UTF-8")
    morvane_e2e_limit(e2e.${name} 60)
endfunction()
set(example_not_found "morvane returned: .*\\\\morvane\\.dll file is not exist\\.$")
morvane_example_test(example_vbscript "${CMAKE_SOURCE_DIR}/examples/run-and-capture.vbs"
    "^RunCmd2 returned: Hello from morvaneCom$"
    "^RunCmd waited: True$"
    "^RunCmd of a missing program: False$"
    "^${example_not_found}"
    "^RunCmd2 with wShowWindow 70000: error 6, Overflow$")
morvane_example_test(example_jscript "${CMAKE_SOURCE_DIR}/examples/run-and-capture.js"
    "^RunCmd2 returned: Hello from morvaneCom$"
    "^RunCmd waited: true$"
    "^RunCmd of a missing program: false$"
    "^${example_not_found}"
    "^RunCmd2 with wShowWindow 70000: error 0x800a0006, Overflow$")
morvane_example_test(example_cpp "$<TARGET_FILE:run-and-capture>"
    "^RunCmd2: 0x00000000, returned: Hello from morvaneCom$"
    "^RunCmd: 0x00000000, waited: true$"
    "^morvane: 0x00000000, returned: .*\\\\morvane\\.dll file is not exist\\.$"
    "^RunCmd2 with wShowWindow 70000: 0x800A0006 \\[(Overflow)?\\], result is a null BSTR$")
