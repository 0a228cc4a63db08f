# What the server's children hold and what becomes of them: pipe handles, a killed server.
# Scenarios of the reliability client.
target_sources(reliability PRIVATE ${E2E_DIR}/isolation_pipes.cpp)

morvane_e2e_test(isolation_pipes exe "$<TARGET_FILE:reliability>" pipes)
set_tests_properties(e2e.isolation_pipes PROPERTIES
    ENVIRONMENT "LANG=C.UTF-8;MORVANE_FRESH_SERVER=1" TIMEOUT 180)

# A killed server leaves its class registration in the wineserver: the script restarts it.
add_test(NAME e2e.isolation_killed_server
    COMMAND "${E2E_DIR}/isolation_killed_server.sh" "${CMAKE_BINARY_DIR}" "$<TARGET_FILE:reliability>")
set_tests_properties(e2e.isolation_killed_server PROPERTIES
    FIXTURES_REQUIRED e2e_server RESOURCE_LOCK e2e_server TIMEOUT 180
    ENVIRONMENT "LANG=C.UTF-8;MORVANE_FRESH_SERVER=1")
