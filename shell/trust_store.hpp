#pragma once
// The certificate authorities that the program's TLS clients trust: the file and directory
// that SSL_CERT_FILE and SSL_CERT_DIR name when they are set, else the system's store. Each
// client hands them to its TLS library as options. The environment is only ever read here:
// writing it while other threads read it (spawns walk environ, libraries call getenv) is a
// data race.
#include <string>

namespace shell {

inline constexpr const char* kSystemTrustFile = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kSystemTrustDir = "/etc/ssl/certs";

struct TrustPaths {
    std::string file;
    std::string dir;
};

TrustPaths trust_paths();

}  // namespace shell
