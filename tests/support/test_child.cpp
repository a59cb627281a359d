#include "support/test_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace support {

int run_test_in_child(const std::string& gtest_filter, const std::string& env_key, const std::string& env_value) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv(env_key.c_str(), env_value.c_str(), 1);
        std::string filter = "--gtest_filter=" + gtest_filter;
        execl("/proc/self/exe", "test-child", filter.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace support
