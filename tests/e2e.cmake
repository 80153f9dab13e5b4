# End-to-end tests: Python unittest modules that drive the built binary.
# Each module with its longest measured run in seconds, in a plain build and
# in a sanitized one (see tend_e2e_test).
set(tend_e2e_modules
  test_cli          2 42
  test_runs         3 31
  test_faults      17 73
  test_watch        8 25
  test_docs         3  5
  test_readme_runs  4  6
  test_completions  9  9
  test_package     34  5)
while(tend_e2e_modules)
  list(POP_FRONT tend_e2e_modules module plainRun sanitizedRun)
  tend_e2e_test(${module} ${plainRun} ${sanitizedRun})
endwhile()
