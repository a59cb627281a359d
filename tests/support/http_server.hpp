#pragma once
// A real HTTP or HTTPS server on 127.0.0.1, on a port the kernel chose, for every test that
// needs a web peer (subscription server, cabinet, update server). Routes are cpp-httplib
// handlers; every request that reaches the server is recorded for the test to read.
//
//   support::HttpServer server;                       // or HttpServer(ca.server_files())
//   server.get("/sub", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content("…", "text/plain");
//   });
//   server.start();
//   server.url("/sub")                                -> "http://127.0.0.1:PORT/sub"
//   server.requests()                                 -> what arrived, in order
//
// Requests are served on a pool of `threads` workers, so that as many slow answers as that
// can be under way at once.
#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;  // names as received
    std::string body;
    // The subject of the certificate the client presented ("CN=…"), or "" when it sent none
    // (see HttpServer::ask_for_client_certificates).
    std::string client_certificate;

    // The value of the first header of that name (in any letter case), or "".
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// A certificate chain and its key, both PEM files.
struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

class HttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit HttpServer(std::optional<TlsFiles> tls = std::nullopt, std::size_t threads = 64);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes; `pattern` is a regular expression matched against the whole path, as in
    // cpp-httplib. Register them before start().
    HttpServer& get(const std::string& pattern, Handler h);
    HttpServer& post(const std::string& pattern, Handler h);
    HttpServer& put(const std::string& pattern, Handler h);
    HttpServer& patch(const std::string& pattern, Handler h);
    HttpServer& del(const std::string& pattern, Handler h);
    HttpServer& options(const std::string& pattern, Handler h);
    // Any of the methods above by name ("GET", "POST", …).
    HttpServer& route(const std::string& method, const std::string& pattern, Handler h);

    // A TLS server only, before start(): every handshake asks the client for a certificate
    // and goes on with whatever it sends, none included, unchecked.
    HttpServer& ask_for_client_certificates();

    // Binds and serves on a thread of its own; returns once connections are accepted.
    void start();
    // Stops accepting and waits for the serving thread. Idempotent; the destructor calls it.
    void stop();

    std::uint16_t port() const { return port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string origin() const;
    std::string url(const std::string& path) const { return origin() + path; }

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    // Waits until at least n requests have been recorded; false on timeout.
    bool wait_for_requests(std::size_t n, int timeout_ms) const;
    void clear_requests();

    // The server itself, for what the helpers above do not cover (set before start()).
    httplib::Server& raw() { return *server_; }

private:
    Handler recording(Handler h);
    void record(const httplib::Request& req);

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace support
