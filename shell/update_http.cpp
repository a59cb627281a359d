/*
 * get_text and get_stream each fill a Transfer record and hand it, with a writer callback, to
 * perform, which configures one libcurl easy handle and runs the GET synchronously. The header
 * callback resets the record at every status line, so after redirects it holds only the final
 * answer's status and Content-Length. Writers either collect a bounded text body or pass chunks to
 * the caller's sink, and they return 0 to abort. Each public function then ranks the outcomes:
 * sink exception, stop, oversize, curl error. Each call owns its handle; only the trust paths come
 * from the environment.
 */
#include "shell/update_http.hpp"

#include <cstdlib>
#include <exception>
#include <memory>

#include <curl/curl.h>

#include "shell/trust_store.hpp"

namespace shell::update_http {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A server that stops sending for this long is given up on; a slow but moving download is not.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;
// A manifest is small: a server that takes longer than this to send one is not answering.
constexpr long kTextTimeoutSeconds = 120;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer has seen so far. Headers of every hop arrive in turn; each status line
// starts the record of a new answer.
struct Transfer {
    // Set by perform before any callback can run; stop_asked dereferences it.
    const Request* request = nullptr;
    Status status;
    std::optional<std::uint64_t> content_length;
    // Left at 0 for streams; on_text with 0 would refuse any non-empty body.
    std::size_t max_bytes = 0;  // text replies
    std::string body;
    const ChunkSink* sink = nullptr;
    // Holds the sink's exception so it is rethrown after curl_easy_perform returns instead of
    // unwinding through libcurl's C frames.
    std::exception_ptr sink_error;
    bool too_large = false;
};

// Leading spaces and tabs go, and trailing CR and LF go too, because header lines arrive with
// their line ending: "  Content-Length: 5\r\n" yields "Content-Length: 5".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Folds only ASCII A–Z; every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// "HTTP/1.1 404 Not Found" (HTTP/2 sends no phrase).
void read_status_line(std::string_view line, Transfer& t) {
    // Resetting here keeps a redirect's 301 and its length out of the final answer.
    t.status = Status{};
    t.content_length.reset();
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    std::size_t sp2 = rest.find(' ');
    std::string code(rest.substr(0, sp2));
    // A code that is not a number parses as 0, and a line with no space leaves code 0, which
    // success() rejects.
    t.status.code = std::strtol(code.c_str(), nullptr, 10);
    // "HTTP/2 200" has no second space, so the reason is empty and standard_reason supplies "OK";
    // "HTTP/1.1 404 Not Found" keeps "Not Found".
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view{} : trim(rest.substr(sp2 + 1));
    t.status.reason = reason.empty() ? standard_reason(t.status.code) : std::string(reason);
}

// libcurl passes one header line per call; returning its full length lets the transfer go on. A
// Content-Length that is not plain decimal is stored as nullopt.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        read_status_line(trim(line), t);
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        if (iequals(trim(line.substr(0, colon)), "content-length"))
            t.content_length = parse_content_length(trim(line.substr(colon + 1)));
    }
    return size * n;
}

// An empty stopped function counts as not stopped.
bool stop_asked(const Transfer& t) { return t.request->stopped && t.request->stopped(); }

// libcurl calls this while it waits as well as while data flows, so a stop reaches a server
// that has gone quiet.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer, so curl_easy_perform returns an error code.
    return stop_asked(*static_cast<Transfer*>(user)) ? 1 : 0;
}

std::size_t on_text(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (stop_asked(t)) return 0;
    // With max_bytes 1000, a body of 900 and a chunk of 200 give 1100, so the flag is set and the
    // short count makes libcurl fail with a write error.
    if (t.body.size() + len > t.max_bytes) {
        t.too_large = true;
        return 0;  // ends the transfer
    }
    t.body.append(data, len);
    return len;
}

std::size_t on_chunk(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * n;
    // The status is final by now, since headers precede the body; get_stream treats this refusal
    // as a normal end.
    if (!t.status.success() || stop_asked(t)) return 0;  // an error page is not the download
    try {
        (*t.sink)(std::string_view(data, len), t.content_length);
    } catch (...) {
        t.sink_error = std::current_exception();
        return 0;
    }
    return len;
}

// The overloads pin the argument types to long and const char*, as the variadic curl_easy_setopt
// needs; return codes are ignored.
void set(CURL* curl, CURLoption option, long value) { curl_easy_setopt(curl, option, value); }
void set(CURL* curl, CURLoption option, const char* value) { curl_easy_setopt(curl, option, value); }

// Runs one GET and returns its result code; the transfer record holds what arrived.
CURLcode perform(const Request& request, Transfer& t, curl_write_callback writer, char (&error)[CURL_ERROR_SIZE],
                 long timeout_seconds = 0) {
    // A timeout of 0 sets no overall limit. The unique_ptrs free the handle and header list on
    // every path, and the list stays alive until the transfer ends.
    t.request = &request;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw Error("the HTTP client cannot be started");
    std::unique_ptr<curl_slist, ListDeleter> headers(
        curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
    CURL* c = curl.get();
    set(c, CURLOPT_URL, request.url.c_str());
    set(c, CURLOPT_PROTOCOLS_STR, "https");
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(c, CURLOPT_FOLLOWLOCATION, 1L);
    set(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    set(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Read on every request, so each transfer sees the environment as it stands.
    const TrustPaths trust = trust_paths();
    set(c, CURLOPT_CAINFO, trust.file.c_str());
    set(c, CURLOPT_CAPATH, trust.dir.c_str());
    set(c, CURLOPT_NOSIGNAL, 1L);
    set(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    set(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    set(c, CURLOPT_TIMEOUT, timeout_seconds);
    // Header, writer and progress callbacks all share the one Transfer record.
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    set(c, CURLOPT_NOPROGRESS, 0L);
    // The progress callback runs only because NOPROGRESS was cleared just above.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Emptied so that fail can tell whether libcurl wrote a detailed message.
    error[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    return curl_easy_perform(c);
}

[[noreturn]] void fail(CURLcode code, const char* error) {
    // libcurl's detailed message is preferred; the generic text for the code serves when the
    // buffer stayed empty.
    throw Error(*error ? std::string(error) : std::string(curl_easy_strerror(code)));
}

}  // namespace

TextReply get_text(const Request& request, std::size_t max_bytes) {
    Transfer t;
    t.max_bytes = max_bytes;
    char error[CURL_ERROR_SIZE];
    CURLcode code = perform(request, t, on_text, error, kTextTimeoutSeconds);
    // The stop is checked first, because the abort it causes would otherwise surface as a curl
    // error.
    if (code != CURLE_OK && stop_asked(t)) throw Stopped();
    // This precedes the curl error, since the writer's refusal also makes the transfer fail.
    if (t.too_large) throw Error("the answer is larger than " + std::to_string(max_bytes) + " bytes");
    if (code != CURLE_OK) fail(code, error);
    // Any non-2xx status is returned with its body; the caller judges it.
    return TextReply{t.status, std::move(t.body)};
}

Status get_stream(const Request& request, const ChunkSink& sink) {
    Transfer t;
    t.sink = &sink;
    char error[CURL_ERROR_SIZE];
    CURLcode code = perform(request, t, on_chunk, error);
    // The sink's exception wins, because its refusal also made libcurl fail.
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    if (code != CURLE_OK && stop_asked(t)) throw Stopped();
    // A 404 body refused by on_chunk yields CURLE_WRITE_ERROR with code 404, which is returned as
    // a status. Code 0 means no status line arrived, so the error stands.
    bool refused_body = code == CURLE_WRITE_ERROR && t.status.code != 0 && !t.status.success();
    if (code != CURLE_OK && !refused_body) fail(code, error);
    return t.status;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    // UINT64_MAX has 20 digits, so anything longer is rejected before the loop.
    if (value.empty() || value.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // The check runs before multiplying. For "18446744073709551616", the last step has v
        // 1844674407370955161 and digit 6, against a limit of 1844674407370955160, so the result
        // is nullopt. For "…615", v equals the limit and passes.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// Codes not listed give "", so Status::text shows the bare number.
std::string standard_reason(long code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace shell::update_http
