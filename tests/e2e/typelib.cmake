# What clients and the shell read from morvaneCom.exe without running it (type library, version
# block, resources), and the registry entries its registration switches write and remove.

add_executable(typelib_check "${E2E_DIR}/typelib_check.cpp")
target_link_libraries(typelib_check PRIVATE morvane_core oleaut32 ole32 uuid version)
target_link_options(typelib_check PRIVATE -municode)

# Wine programs take Windows paths: the Unix path on drive Z:.
get_target_property(typelib_server_dir morvaneCom RUNTIME_OUTPUT_DIRECTORY)
string(REPLACE "/" "\\" typelib_server_path "Z:${typelib_server_dir}/morvaneCom.exe")
# What the first library holds, fact by fact; it never changes.
string(REPLACE "/" "\\" typelib_first_listing "Z:${E2E_DIR}/typelib_first.txt")
# Needs no registered server, but runs inside the fixture all the same, so that it finds the
# prefix's wineserver and services running and does not start them again after e2e.cleanup has
# ended them. Through run.sh: the output goes through a file.
add_test(NAME e2e.typelib
    COMMAND "${E2E_DIR}/run.sh" "${CMAKE_BINARY_DIR}" exe $<TARGET_FILE:typelib_check>
            "${typelib_server_path}" "${typelib_first_listing}")
set_tests_properties(e2e.typelib PROPERTIES
    FIXTURES_REQUIRED e2e_server RESOURCE_LOCK e2e_server ENVIRONMENT "LANG=C.UTF-8")
morvane_e2e_limit(e2e.typelib 60)  # 0.2

# 60-80 s alone, up to 160 s while other suites load the machine: about 200 Wine processes
# (registration switches, reg.exe queries and exports), each with its own 60 s limit inside.
add_test(NAME e2e.registration COMMAND "${E2E_DIR}/registration.sh" "${CMAKE_BINARY_DIR}")
set_tests_properties(e2e.registration PROPERTIES
    FIXTURES_REQUIRED e2e_server RESOURCE_LOCK e2e_server TIMEOUT 300 ENVIRONMENT "LANG=C.UTF-8")

# The same in the 64-bit prefix of the 64-bit client tests, whose registry has two views: about
# 170 s alone, 270 s under load.
find_program(MORVANE_CXX64 x86_64-w64-mingw32-g++-posix)
if(MORVANE_CXX64)
    add_test(NAME e2e.registration_win64 COMMAND "${E2E_DIR}/registration.sh" "${CMAKE_BINARY_DIR}" win64)
    set_tests_properties(e2e.registration_win64 PROPERTIES
        FIXTURES_REQUIRED clients_win64 RESOURCE_LOCK clients_win64 TIMEOUT 600
        ENVIRONMENT "LANG=C.UTF-8")
endif()

# Makes a volatile key, under which registration cannot create its stable keys (registration.sh).
add_executable(volatile_key "${E2E_DIR}/volatile_key.cpp")
target_link_options(volatile_key PRIVATE -municode -mconsole)
# Runs a program as from a command prompt and reports what its console shows (registration.sh).
add_executable(console_feedback "${E2E_DIR}/console_feedback.cpp")
target_link_options(console_feedback PRIVATE -municode -mconsole)
