# End-to-end tests: Python unittest modules that drive the built binary.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(module test_cli test_runs test_faults test_watch test_docs test_completions test_package)
  string(REPLACE "test_" "e2e_" name ${module})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TEND_BIN=$<TARGET_FILE:tend>;TEND_SANITIZE=${TEND_SANITIZE};PYTHONDONTWRITEBYTECODE=1"
    LABELS e2e
    TIMEOUT 600)
endforeach()
