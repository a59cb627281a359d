#pragma once
// One environment variable set (or removed, with nullptr) for a scope, and put back after.
// Set it before the threads that read it start.
#include <cstdlib>
#include <optional>
#include <string>

namespace support {

class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~EnvVar() { saved_ ? ::setenv(name_.c_str(), saved_->c_str(), 1) : ::unsetenv(name_.c_str()); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// The proxy variables of the environment cleared, so that no proxy of the machine's steps
// between a test and its loopback peers.
class NoProxyEnv {
    EnvVar vars_[8] = {{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr},
                       {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},  {"ALL_PROXY", nullptr},
                       {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
};

}  // namespace support
