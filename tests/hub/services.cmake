# Endpoint table, SDO mailboxes, PDO channels and the sdo, pdo and diag commands.
set(KELO_SERVICES_HUB ${PROJECT_SOURCE_DIR}/hub)

# The link table stands alone: built from its own source.
kelo_add_gtest(hub_endpoint_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_endpoint_test.cpp ${KELO_SERVICES_HUB}/endpoint.cpp
  LIBS Boost::system
  LABELS tsan
  TIMEOUT 60)
if(TARGET hub_endpoint_test)
  target_include_directories(hub_endpoint_test PRIVATE ${KELO_SERVICES_HUB})
endif()

# End to end: a kelohub process, the simulated hand on a pseudo-terminal and
# UDP peers on 127.0.0.1.
kelo_add_gtest(hub_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_e2e_test.cpp
  LIBS kelohub_core kelo_simhand kelo_test_hub
  LABELS tsan
  TIMING
  TIMEOUT 120)
if(TARGET hub_services_test AND TARGET kelohub)
  add_dependencies(hub_services_test kelohub)
endif()

# The services in-process, over devices on pseudo-terminals.
kelo_add_gtest(hub_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_units_test.cpp
  LIBS kelohub_core kelo_simhand kelo_test_hub
  LABELS tsan
  TIMING
  TIMEOUT 120)

# Arbitrary datagrams into the mailbox's and the channel's intake.
kelo_add_fuzzer(fuzz_services_intake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_services_intake.cpp
  LIBS kelohub_core)
