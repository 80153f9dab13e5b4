# End-to-end tests: Python unittest modules that drive the built binary.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Each module with its longest measured run in seconds, in a plain build and
# in a sanitized one (see tend_e2e_timeout).
set(tend_e2e_modules
  test_cli          2 42
  test_runs         3 31
  test_faults      17 73
  test_watch        8 25
  test_docs         3  5
  test_completions  9  9
  test_package     23  5)
while(tend_e2e_modules)
  list(POP_FRONT tend_e2e_modules module plainRun sanitizedRun)
  string(REPLACE "test_" "e2e_" name ${module})
  tend_e2e_timeout(limit ${plainRun} ${sanitizedRun})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TEND_BIN=$<TARGET_FILE:tend>;TEND_SANITIZE=${TEND_SANITIZE};PYTHONDONTWRITEBYTECODE=1"
    LABELS e2e
    TIMEOUT ${limit})
endwhile()
