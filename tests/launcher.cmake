# End-to-end tests of the launcher's dealings with the system: inherited signals, process 1, memory cgroups.
tend_e2e_test(test_launcher)
