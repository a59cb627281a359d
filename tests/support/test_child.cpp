/*
 * Re-runs this test program in a forked child with one gtest filter, applying the setup's
 * environment and working directory in the child only, and returns the child's exit status.
 */
#include "support/test_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace support {

int run_test_in_child(const std::string& gtest_filter, const ChildSetup& setup) {
    std::string filter = "--gtest_filter=" + gtest_filter;
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : setup.env)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        // Exit codes 126 (chdir failed) and 127 (exec failed) let the parent tell a broken setup
        // apart from the selected test's own result.
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
        execl("/proc/self/exe", "test-child", filter.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_test_in_child(const std::string& gtest_filter, const std::string& env_key, const std::string& env_value) {
    return run_test_in_child(gtest_filter, ChildSetup{{{env_key, env_value}}, {}});
}

}  // namespace support
