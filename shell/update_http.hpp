#pragma once
// The updater's two kinds of request over libcurl: a small JSON document read whole, and a
// download handed on chunk by chunk as it arrives. Only https is spoken, redirects
// included, so a redirect to plain http is refused rather than followed. The trusted
// authorities are those of shell/trust_store.hpp. A
// connection is given up after 30 s, a server that sends nothing for 60 s, and a document
// that has not arrived whole after 120 s; a download may take as long as it keeps moving,
// unless the caller stops it.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace shell::update_http {

// A transport failure (no connection, TLS refused, refused redirect, time-out, too large).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The caller gave the request up (Request::stopped said so).
class Stopped : public Error {
public:
    Stopped() : Error("the request was stopped") {}
};

struct Request {
    std::string url;
    std::string accept;
    std::string user_agent;
    // Asked while the request runs, about once a second even when nothing arrives and before
    // each chunk is handed on; true ends it with Stopped.
    std::function<bool()> stopped;
};

struct Status {
    long code = 0;
    std::string reason;  // as the server sent it; the standard phrase when it sent none
    bool success() const { return code >= 200 && code <= 299; }
    std::string text() const { return reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason; }
};

struct TextReply {
    Status status;
    std::string body;
};

// GET; a body longer than max_bytes fails.
TextReply get_text(const Request& request, std::size_t max_bytes);

// Receives each chunk of a successful answer with the answer's Content-Length (none when
// absent or not a plain unsigned decimal). Throwing from it ends the download with that
// exception.
using ChunkSink = std::function<void(std::string_view chunk, std::optional<std::uint64_t> content_length)>;

// GET; the sink sees the body only when the status is 2xx. Returns the final status.
Status get_stream(const Request& request, const ChunkSink& sink);

// A plain unsigned decimal number, or nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);
// The standard reason phrase of a status code, or "".
std::string standard_reason(long code);

}  // namespace shell::update_http
