# common_labels.cmake -- labels of the measurement model's tests, read by CTest
# after the discovered test lists.
foreach(program records_layout_test server_model_test http_scan_test http_stream_test site_match_test site_match_module_test
        match_index_test match_index_module_test short_copy_test
        result_ops_test result_ops_module_test request_counting_test
        request_counting_module_test slot_table_test config_copy_test
        bucket_lock_test flush_test flush_module_test flush_cadence_test
        flush_changed_test plain_counting_test extension_counting_test extension_counting_module_test
        hostile_config_test adapter_log_test
        system_file_test http2_hpack_test http2_connection_test
        http2_flights_test http2_hpack_diff_test http2_session_diff_test)
  if(${program}_TESTS)
    set_tests_properties(${${program}_TESTS} PROPERTIES LABELS "unit;sanitize")
  endif()
endforeach()
