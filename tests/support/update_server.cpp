/*
 * Serves an updater's manifest and downloadable files from the HTTPS test server. The setters
 * store what to answer under mutex_; the handlers, running on the server's threads, copy that
 * state under the lock and answer without it, so a test can change answers while a request is in
 * progress. Files go out through content providers that write_piece feeds, honouring the file's
 * piece size, pause, cut-off and gate.
 */
#include "support/update_server.hpp"

#include "support/waiting.hpp"

#include <algorithm>
#include <memory>
#include <thread>

namespace support {
namespace {

const char* arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

constexpr const char* kBinary = "application/octet-stream";

// Writes the file from offset on, one piece (or the rest) per call; false ends the answer
// early, which closes the connection.
bool write_piece(const UpdateFile& f, std::size_t offset, httplib::DataSink& sink) {
    std::size_t end = f.body.size();
    if (f.cut_after) {
        if (offset >= *f.cut_after) return false;
        end = std::min(end, *f.cut_after);
    }
    // Example: a 100-byte body with piece 30 and cut_after 70 writes 30, 30 and 10 bytes, then
    // returns false at offset 70. With hold_at 50, the call at offset 30 writes only 20 bytes and
    // the one at 50 waits for the gate before writing.
    std::size_t n = f.piece ? std::min(f.piece, end - offset) : end - offset;
    if (f.hold && offset + n > f.hold_at) {
        if (offset < f.hold_at) {
            n = f.hold_at - offset;  // up to the gate, then wait there
        } else {
            f.hold->wait();
        }
    }
    if (n > 0 && !sink.write(f.body.data() + offset, n)) return false;
    if (f.pause.count() > 0) std::this_thread::sleep_for(f.pause);
    return true;
}

}  // namespace

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

void Gate::wait() {
    std::unique_lock lock(mutex_);
    // The wait is bounded by a scaled minute, and either way the piece is written afterwards.
    opened_.wait_for(lock, scaled(std::chrono::minutes(1)), [this] { return open_; });
}

UpdateKeys& update_keys() {
    // Built on the first call and kept for the rest of the process, so every update test shares
    // one authority and key pairs.
    static UpdateKeys keys;
    return keys;
}

std::string UpdateServer::manifest_path() { return std::string("/updates/linux-") + arch() + ".json"; }

UpdateServer::UpdateServer(TestCa& ca) : http_(ca.server_files()) {
    // The pattern takes any path under /updates, but only the exact manifest path is served;
    // another target or architecture gets 404.
    http_.get("/updates/.*", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == manifest_path()) return serve_manifest(res);
        res.status = 404;
        res.set_content("no such manifest", "text/plain");
    });
    http_.get("/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        serve_file(req.matches[1], res);
    });
    http_.start();
}

// The placeholders stay in the URL for the updater to fill in.
std::string UpdateServer::endpoint() const { return http_.url("/updates/{{target}}-{{arch}}.json"); }

void UpdateServer::manifest(const nlohmann::json& body) { manifest_text(body.dump()); }

void UpdateServer::manifest_text(const std::string& body, int status) {
    std::lock_guard lock(mutex_);
    manifest_.status = status;
    manifest_.body = body;
}

// A 204 answer; serve_manifest sends no content for that status.
void UpdateServer::no_update() { manifest_text("", 204); }

void UpdateServer::manifest_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    manifest_.delay = delay;
}

std::string UpdateServer::file(const std::string& name, UpdateFile f) {
    std::lock_guard lock(mutex_);
    // Replacing an entry affects only later requests, since serve_file works on a copy.
    files_[name] = Entry{std::move(f), ""};
    return http_.url("/files/" + name);
}

std::string UpdateServer::redirect(const std::string& name, const std::string& location, int status) {
    std::lock_guard lock(mutex_);
    Entry e;
    e.file.status = status;
    e.location = location;
    files_[name] = std::move(e);
    return http_.url("/files/" + name);
}

nlohmann::json UpdateServer::release(const std::string& version, const std::string& url, const std::string& signature,
                                     const std::optional<std::string>& notes) {
    nlohmann::json m = {{"version", version}, {"pub_date", "2026-12-01T10:00:00Z"}, {"url", url},
                        {"signature", signature}};
    // Without notes the field is present as null rather than missing.
    m["notes"] = notes ? nlohmann::json(*notes) : nlohmann::json(nullptr);
    return m;
}

void UpdateServer::serve_manifest(httplib::Response& res) {
    Manifest m;
    {
        std::lock_guard lock(mutex_);
        m = manifest_;
    }
    // The delay runs on the server's handler thread, after the copy, so changes made meanwhile
    // apply only to the next request.
    if (m.delay.count() > 0) std::this_thread::sleep_for(m.delay);
    res.status = m.status;
    if (m.status != 204) res.set_content(m.body, "application/json");
}

void UpdateServer::serve_file(const std::string& name, httplib::Response& res) {
    std::shared_ptr<Entry> e;
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(name);
        // A copy held by shared_ptr keeps the provider lambdas' Entry alive, unchanged, even if
        // the test replaces the file.
        if (it != files_.end()) e = std::make_shared<Entry>(it->second);
    }
    if (!e) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
    }
    res.status = e->file.status;
    // A redirect answers with redirect's status (302 by default) and a Location header, without a
    // body.
    if (!e->location.empty()) {
        res.set_header("Location", e->location);
        return;
    }
    if (e->file.status < 200 || e->file.status > 299) {
        res.set_content("refused", "text/plain");
        return;
    }
    // The declared length is the whole body even with cut_after, so a cut download ends short of
    // its Content-Length.
    if (e->file.content_length) {
        res.set_content_provider(e->file.body.size(), kBinary,
                                 [e](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return write_piece(e->file, offset, sink);
                                 });
    } else {
        res.set_chunked_content_provider(kBinary, [e](std::size_t offset, httplib::DataSink& sink) {
            // The chunked provider is called once more after the last piece; an offset at the end
            // finishes the response, while a cut-off ends it earlier through write_piece returning
            // false.
            if (offset >= e->file.body.size()) {
                sink.done();
                return true;
            }
            return write_piece(e->file, offset, sink);
        });
    }
}

}  // namespace support
