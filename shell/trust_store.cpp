/*
 * Reads SSL_CERT_FILE and SSL_CERT_DIR, each falling back to the system path when unset or empty.
 */
#include "shell/trust_store.hpp"

#include <cstdlib>

namespace shell {
namespace {

std::string variable_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

TrustPaths trust_paths() {
    return TrustPaths{variable_or("SSL_CERT_FILE", kSystemTrustFile), variable_or("SSL_CERT_DIR", kSystemTrustDir)};
}

}  // namespace shell
