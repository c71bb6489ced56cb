# Included by tests/CMakeLists.txt, which sets up what every test needs: the
# installed programs, the stand-in library and the fixtures.
# ---- The runner on its own, on every architecture ----
add_executable(runner_test "${CMAKE_CURRENT_LIST_DIR}/runner_test.cpp")
target_link_libraries(runner_test PRIVATE runner GTest::gtest)
gtest_discover_tests(runner_test NO_PRETTY_VALUES TEST_PREFIX "Runner." PROPERTIES TIMEOUT 60
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
