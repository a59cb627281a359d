/*
 * Makes a throwaway certificate authority with the openssl command. The constructor writes a
 * self-signed P-256 CA into dir_, and issue signs one server certificate per call for the given
 * names. server_files keeps the first default issue for reuse, and bundle_with_system appends the
 * CA to the system's trust list. Every certificate is valid for two days.
 */
#include "support/test_ca.hpp"

#include <arpa/inet.h>

#include <stdexcept>

#include "engine/process.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

// Any failure throws with the full command line and openssl's error output.
void openssl(const std::vector<std::string>& args) {
    auto out = engine::run_captured("openssl", args);
    if (!out || !out->exited_zero()) {
        std::string line = "openssl";
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error("TestCa: failed: " + line + (out ? "\n" + out->err : ""));
    }
}

bool is_ip_address(const std::string& name) {
    unsigned char buf[16];
    // 16 bytes is room enough for an IPv6 address, the larger of the two forms.
    return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string subject_alt_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ",";
        out += (is_ip_address(n) ? "IP:" : "DNS:") + n;
    }
    return out;
}

}  // namespace

const fs::path& system_trust_file() {
    static const fs::path path = "/etc/ssl/certs/ca-certificates.crt";
    return path;
}

// These paths are built from dir_, so dir_ must be constructed before them.
TestCa::TestCa() : ca_cert_(dir_ / "ca.pem"), ca_key_(dir_ / "ca.key") {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", ca_key_.string(), "-out", ca_cert_.string(), "-days", "2",
             "-subj", "/CN=Velmora Test Authority",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

std::string TestCa::certificate_pem() const { return read_file(ca_cert_); }

TlsFiles TestCa::issue(const std::vector<std::string>& names) {
    if (names.empty()) throw std::invalid_argument("TestCa: a certificate needs a name");
    // Each call uses new file names and a new serial: the first call gives server1.pem,
    // server1.key and serial 1001.
    std::string stem = "server" + std::to_string(++serial_);
    TlsFiles files{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
    fs::path csr = dir_ / (stem + ".csr");
    fs::path ext = dir_ / (stem + ".ext");
    write_file(ext, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=" + subject_alt_names(names) + "\n");
    // The first name also becomes the subject's common name. The extension file supplies the
    // alternative names and limits the certificate to server use.
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", files.key.string(), "-out", csr.string(), "-subj", "/CN=" + names.front()});
    openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_cert_.string(), "-CAkey", ca_key_.string(),
             "-set_serial", std::to_string(1000 + serial_), "-days", "2", "-extfile", ext.string(),
             "-out", files.cert.string()});
    return files;
}

const TlsFiles& TestCa::server_files() {
    // Issued once, on first use; later calls return the same files.
    if (!default_files_) default_files_ = std::make_unique<TlsFiles>(issue());
    return *default_files_;
}

fs::path TestCa::bundle_with_system() {
    fs::path bundle = dir_ / "bundle.pem";
    std::string system = read_file(system_trust_file());
    // A missing final newline is added so that the CA's PEM block starts on a line of its own.
    if (!system.empty() && system.back() != '\n') system += '\n';
    write_file(bundle, system + certificate_pem());
    return bundle;
}

TrustedCa::TrustedCa(TestCa& ca)
    : bundle_(system_trust_file(), read_file(ca.bundle_with_system())) {}

}  // namespace support
