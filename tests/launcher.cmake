# End-to-end tests of the launcher's dealings with the system: inherited signals, process 1, memory cgroups.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Its longest measured run: 10 s in a plain build, 24 s in a sanitized one.
tend_e2e_timeout(limit 10 24)
add_test(NAME e2e_launcher
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_launcher
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(e2e_launcher PROPERTIES
  ENVIRONMENT "TEND_BIN=$<TARGET_FILE:tend>;TEND_SANITIZE=${TEND_SANITIZE};PYTHONDONTWRITEBYTECODE=1"
  LABELS e2e
  TIMEOUT ${limit})
