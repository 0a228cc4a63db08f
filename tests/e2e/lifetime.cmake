# The server's exit seen from a client that holds the class object (clients.cmake defines the
# helpers).
morvane_client_program(clients_held_class clients_held_class.cpp)
target_link_options(clients_held_class PRIVATE -municode)
morvane_client_test(clients_held_class exe "$<TARGET_FILE:clients_held_class>")
set_tests_properties(e2e.clients_held_class PROPERTIES TIMEOUT 180)
