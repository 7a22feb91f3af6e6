# discovery_labels.cmake -- labels of the discovery tests, read by CTest after
# the discovered test lists.
set_tests_properties(${discovery_shim_test_TESTS} ${discovery_module_test_TESTS}
  PROPERTIES LABELS "unit;sanitize")
set_tests_properties(${discovery_real_apache_test_TESTS} PROPERTIES LABELS "integration;sanitize")
