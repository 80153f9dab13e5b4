# End-to-end tests of the launcher's dealings with the system: inherited signals, process 1, memory cgroups.
# Its longest measured run: 10 s in a plain build, 24 s in a sanitized one.
tend_e2e_test(test_launcher 10 24)
