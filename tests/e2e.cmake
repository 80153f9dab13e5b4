# End-to-end tests: Python unittest modules that drive the built binary, the
# longest first (see tend_e2e_test).
set(tend_e2e_modules test_faults test_package test_cli test_runs test_watch test_readme_runs test_completions test_docs)
# What these check is the same on every architecture (the completions in each
# shell, the man page, the documents' figures), and they start the binary
# without its emulator: they go with the native builds only.
set(tend_e2e_native_only test_readme_runs test_completions test_docs)
foreach(module ${tend_e2e_modules})
  if(NOT (CMAKE_CROSSCOMPILING AND module IN_LIST tend_e2e_native_only))
    tend_e2e_test(${module})
  endif()
endforeach()
