# Read by CTest after the discovered package tests: each needs the packages.
set_tests_properties(${ship_packages_test_TESTS} PROPERTIES FIXTURES_REQUIRED ship_packages)
