# segment_labels.cmake -- labels of the segment lifecycle tests, read by CTest
# after the discovered test lists.
set(segment_labels_segment_unit_shim_test "unit;sanitize")
set(segment_labels_segment_unit_module_test "unit;sanitize")
set(segment_labels_segment_lifecycle_test "integration;sanitize")
set(segment_labels_segment_flush_test "integration;sanitize")
set(segment_labels_segment_ownership_test "integration;sanitize")
set(segment_labels_segment_lock_slow_test "integration;slow")
set(segment_labels_segment_nginx_test "integration")
foreach(program segment_unit_shim_test segment_unit_module_test segment_lifecycle_test
        segment_flush_test segment_ownership_test segment_lock_slow_test segment_nginx_test)
  if(${program}_TESTS)
    set_tests_properties(${${program}_TESTS} PROPERTIES LABELS "${segment_labels_${program}}")
  endif()
endforeach()
