/*
 * Wraps a cpp-httplib server with request recording. route() wraps each handler so that it records
 * first and sets a thread-local flag. The post-routing hook records only requests no route took,
 * then clears the flag. Recordings go into requests_ under mutex_, and recorded_ wakes
 * wait_for_requests. start() binds and serves on thread_, and stop() joins it.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <strings.h>

namespace support {

namespace {

// Set while a recording handler runs, so that the post-routing hook (called afterwards on the
// same worker thread) does not record that request a second time.
thread_local bool handled_by_route = false;

// Header names compare case-insensitively, and equal length is checked first so a prefix never
// matches.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Falls back to the path when no raw target was kept.
std::string target_of(const httplib::Request& req) { return req.target.empty() ? req.path : req.target; }

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return v;
    }
    return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

// A certificate or key that cannot be loaded makes construction throw rather than produce a server
// that fails on every handshake.
HttpServer::HttpServer(std::optional<TlsFiles> tls, std::size_t threads) {
    if (tls) {
        auto s = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
        if (!s->is_valid()) throw std::runtime_error("HttpServer: the certificate or key cannot be used");
        server_ = std::move(s);
        tls_ = true;
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Each listen creates a pool of `threads` workers, which bounds how many slow answers can be
    // in progress at once.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Every connection is its own: a client that keeps one open must not hold a worker.
    server_->set_keep_alive_max_count(1);
    // A request no route took is recorded here, before its reply is written: the logger runs
    // only once the reply is out, so a client could read a 404 before the server saw it.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        // The flag is cleared on every request so the next request on this worker thread starts
        // unflagged.
        if (!handled_by_route) record(req);
        handled_by_route = false;
    });
}

HttpServer::~HttpServer() { stop(); }

HttpServer& HttpServer::ask_for_client_certificates() {
    auto* tls = dynamic_cast<httplib::SSLServer*>(server_.get());
    if (!tls) throw std::logic_error("HttpServer: client certificates need a TLS server");
    // With only SSL_VERIFY_PEER and no fail-if-no-certificate flag, a client that sends nothing
    // still connects. The callback returning 1 lets any certificate through.
    SSL_CTX_set_verify(tls->ssl_context(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    return *this;
}

HttpServer::Handler HttpServer::recording(Handler h) {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // Set before the handler runs so the post-routing hook that follows on this thread skips
        // this request.
        handled_by_route = true;
        h(req, res);
    };
}

HttpServer& HttpServer::get(const std::string& p, Handler h) { return route("GET", p, std::move(h)); }
HttpServer& HttpServer::post(const std::string& p, Handler h) { return route("POST", p, std::move(h)); }
HttpServer& HttpServer::put(const std::string& p, Handler h) { return route("PUT", p, std::move(h)); }
HttpServer& HttpServer::patch(const std::string& p, Handler h) { return route("PATCH", p, std::move(h)); }
HttpServer& HttpServer::del(const std::string& p, Handler h) { return route("DELETE", p, std::move(h)); }
HttpServer& HttpServer::options(const std::string& p, Handler h) { return route("OPTIONS", p, std::move(h)); }

HttpServer& HttpServer::route(const std::string& method, const std::string& pattern, Handler h) {
    // Wrapping happens once here, so each named method above records the same way.
    Handler r = recording(std::move(h));
    if (method == "GET") server_->Get(pattern, r);
    else if (method == "POST") server_->Post(pattern, r);
    else if (method == "PUT") server_->Put(pattern, r);
    else if (method == "PATCH") server_->Patch(pattern, r);
    else if (method == "DELETE") server_->Delete(pattern, r);
    else if (method == "OPTIONS") server_->Options(pattern, r);
    else throw std::invalid_argument("HttpServer: no routes for method " + method);
    return *this;
}

void HttpServer::start() {
    // A second call while serving returns at once.
    if (thread_.joinable()) return;
    // Port 0 lets the kernel choose. A result of 0 or below means binding failed.
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("HttpServer: cannot bind 127.0.0.1");
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits at most 5 seconds. If the server is still not running by then, start returns without
    // throwing.
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stop() {
    // thread_ stays unjoinable after the join, which makes repeated calls and the destructor's
    // call harmless.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string HttpServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = target_of(req);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    if (req.ssl) {
        // The get1 call takes a reference of its own, released by X509_free below.
        if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
            char subject[256] = {};
            X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
            // The one-line form starts with "/", as in "/CN=client", and that slash is dropped.
            // Subjects longer than the buffer are cut short.
            r.client_certificate = subject[0] == '/' ? subject + 1 : subject;
            X509_free(peer);
        }
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(r));
    }
    // Notified after the lock is released, so woken waiters do not block on it.
    recorded_.notify_all();
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> HttpServer::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    // Filters a copy taken under the lock and moves matching entries out of that copy.
    for (auto& r : requests()) {
        if (r.path == path) out.push_back(std::move(r));
    }
    return out;
}

bool HttpServer::wait_for_requests(std::size_t n, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    // The predicate also covers requests recorded before the call and spurious wakeups.
    return recorded_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void HttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace support
