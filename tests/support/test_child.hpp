#pragma once
// A test whose subject ends the process (a quit, an exit), or that must not take this process
// with it, runs in a child: this test program again, with one test selected and environment
// variables that tell that test to run.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct ChildSetup {
    // Set (or, with no value, removed) in the child only.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::filesystem::path cwd;  // empty: the test's own
};

// The child's exit status, or -1 when it did not exit normally (a signal, an abort).
int run_test_in_child(const std::string& gtest_filter, const ChildSetup& setup);
int run_test_in_child(const std::string& gtest_filter, const std::string& env_key,
                      const std::string& env_value = "1");

}  // namespace support
