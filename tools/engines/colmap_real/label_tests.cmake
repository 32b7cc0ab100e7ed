# Read by ctest after the discovered tests of the tests folder: every test of engines_tests whose
# suite starts with "RealColmap" gets the label real_colmap.
foreach(t IN LISTS engines_tests_TESTS)
  if(t MATCHES "^RealColmap")
    set_tests_properties("${t}" PROPERTIES LABELS real_colmap)
  endif()
endforeach()
