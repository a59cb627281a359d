#pragma once
// A certificate authority made for one test run with the real `openssl` tool, and server
// certificates it signs. Nothing is checked in: keys and certificates live in a temporary
// directory that goes with the object.
//
//   support::TestCa ca;
//   support::HttpServer server(ca.server_files());    // 127.0.0.1 and localhost
//   support::TrustedCa trust(ca);                      // the program's HTTP client trusts it
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace support {

class TestCa {
public:
    TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The authority's own certificate (PEM): what a client must trust.
    const std::filesystem::path& certificate() const { return ca_cert_; }
    std::string certificate_pem() const;
    // A server certificate and key for these names (IP addresses or DNS names), signed by
    // this authority. The default is 127.0.0.1 and localhost.
    TlsFiles issue(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});
    // The default server certificate, made once.
    const TlsFiles& server_files();
    // A file holding the machine's trusted authorities followed by this one.
    std::filesystem::path bundle_with_system();

private:
    TempDir dir_{"velmora-ca"};
    std::filesystem::path ca_cert_;
    std::filesystem::path ca_key_;
    int serial_ = 0;
    std::unique_ptr<TlsFiles> default_files_;
};

// Makes this process (and every process and thread it starts afterwards) trust the test
// authority on top of the machine's own, by replacing the system's trust file in the
// process's private mount namespace; the file is back when the object goes. Needs root
// (see netns_unavailable_reason). Create it before the threads that make the requests.
class TrustedCa {
public:
    explicit TrustedCa(TestCa& ca);

private:
    FileOverride bundle_;
};

// The system's trust file that TLS clients on this machine read ("/etc/ssl/certs/ca-certificates.crt").
const std::filesystem::path& system_trust_file();

}  // namespace support
