#pragma once
// The update server on loopback over HTTPS, for the updater's tests and the page's update
// prompt: the manifest at the path the endpoint template names, and downloads served the
// ways real servers send them (with or without Content-Length, in slow pieces, cut short,
// redirected). What it answers can be changed at any time; every request is recorded.
//
//   support::TestCa ca;
//   support::UpdateServer server(ca);
//   settings.endpoints = {server.endpoint()};       // …/updates/{{target}}-{{arch}}.json
//   std::string url = server.file("app.AppImage", {bytes});
//   server.manifest(support::UpdateServer::release("1.3.0", url, key.sign(bytes)));
//   server.no_update();                              // 204 from now on
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <map>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/minisign_key.hpp"
#include "support/test_ca.hpp"

namespace support {

// One download as the server sends it.
// Holds a download at one offset until the test lets it go on, so that what the test does
// meanwhile happens during the download however slow the machine is. A gate never opened
// lets go by itself after a minute (scaled), so a failed test cannot hang the server.
class Gate {
public:
    void open();
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

struct UpdateFile {
    std::string body;
    int status = 200;
    bool content_length = true;  // false: chunked transfer encoding, no Content-Length
    std::size_t piece = 0;       // bytes written at a time (0: all at once)
    std::chrono::milliseconds pause{0};  // after each piece
    std::optional<std::size_t> cut_after;  // the connection closes after this many bytes
    std::shared_ptr<Gate> hold;            // when set, no byte from hold_at on before it opens
    std::size_t hold_at = 0;
};

// The authority and the key pairs of one test process, made on first use and kept: making
// them runs openssl and minisign, which every update test would otherwise repeat.
struct UpdateKeys {
    TestCa ca;
    MinisignKey key;    // the release key the updater is configured with
    MinisignKey other;  // a stranger's
};
UpdateKeys& update_keys();

class UpdateServer {
public:
    // The manifest's path for target linux on this build's architecture.
    static std::string manifest_path();

    explicit UpdateServer(TestCa& ca);  // started; answers 204 until told otherwise

    // The endpoint template to configure: https://127.0.0.1:PORT/updates/{{target}}-{{arch}}.json
    std::string endpoint() const;
    std::string url(const std::string& path) const { return http_.url(path); }

    // What the manifest path answers from now on.
    void manifest(const nlohmann::json& body);
    void manifest_text(const std::string& body, int status = 200);
    void no_update();                                // 204
    void manifest_delay(std::chrono::milliseconds delay);

    // /files/<name> serves the file (or a redirect); the https URL of it.
    std::string file(const std::string& name, UpdateFile f);
    std::string redirect(const std::string& name, const std::string& location, int status = 302);

    // A top-level manifest offering one release.
    static nlohmann::json release(const std::string& version, const std::string& url, const std::string& signature,
                                  const std::optional<std::string>& notes = "Исправления и улучшения");

    std::vector<RecordedRequest> manifest_requests() const { return http_.requests_to(manifest_path()); }
    std::vector<RecordedRequest> file_requests(const std::string& name) const {
        return http_.requests_to("/files/" + name);
    }
    HttpServer& http() { return http_; }

private:
    struct Manifest {
        int status = 204;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    struct Entry {
        UpdateFile file;
        std::string location;  // a redirect when set
    };
    void serve_manifest(httplib::Response& res);
    void serve_file(const std::string& name, httplib::Response& res);

    HttpServer http_;
    mutable std::mutex mutex_;
    Manifest manifest_;
    std::map<std::string, Entry> files_;
};

}  // namespace support
