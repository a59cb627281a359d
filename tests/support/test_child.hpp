#pragma once
// A test whose subject ends the process (a quit, an exit) runs in a child: this test program
// again, with one test selected and an environment variable that tells that test to run.
#include <string>

namespace support {

// The child's exit status, or -1 when it did not exit normally.
int run_test_in_child(const std::string& gtest_filter, const std::string& env_key,
                      const std::string& env_value = "1");

}  // namespace support
