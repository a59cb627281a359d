// http_fetch on libcurl: one easy handle per hop, nothing shared between calls. Redirects
// are followed here rather than by curl, so that each hop picks the proxy of its own scheme.
#include "app/http.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/text.hpp"
#include "shell/task.hpp"
#include "shell/trust_store.hpp"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTimeLimit{30000};
constexpr int kMaxRedirects = 10;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init is not thread-safe in every build; do it once before the first handle.
bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// The address as an absolute http or https URL, its user-info taken out and returned as a
// Basic credential; nothing when it is not such an address. No scheme is ever guessed, so a
// bare word never becomes a host name to look up.
struct ParsedUrl {
    Url url;
    std::string scheme;
    std::string origin;                // scheme, host and port: whom the credentials were meant for
    std::optional<std::string> basic;  // "user:password", percent-decoded
};

std::optional<ParsedUrl> parse_url(const std::string& text) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    auto host = url_part(url.get(), CURLUPART_HOST);
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    ParsedUrl parsed{std::move(url), *scheme, *scheme + "://" + lower(host.value_or("")) + ":" + port.value_or(""),
                     std::nullopt};
    auto user = url_part(parsed.url.get(), CURLUPART_USER, CURLU_URLDECODE);
    auto password = url_part(parsed.url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    if (user || password) {
        parsed.basic = user.value_or("") + ":" + password.value_or("");
        curl_url_set(parsed.url.get(), CURLUPART_USER, nullptr, 0);
        curl_url_set(parsed.url.get(), CURLUPART_PASSWORD, nullptr, 0);
    }
    return parsed;
}

bool has_header(const Request& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (lower(n) == name) return true;
    return false;
}

// The framing of the body is the client's: a length or coding of the page's would let the
// body end elsewhere than where the client sends it, and what follows read as a request.
bool is_framing(std::string_view lower_name) {
    return lower_name == "content-length" || lower_name == "transfer-encoding";
}

// Sent only to the origin they were given for, as curl does for its own redirects: the
// credentials, and the Host that names the first address's server.
bool is_first_origin_only(std::string_view lower_name) {
    return lower_name == "authorization" || lower_name == "cookie" || lower_name == "host";
}

void append_raw(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    (void)list.release();  // grown is the same list, one line longer
    list.reset(grown);
}

// One header line as curl takes it: "name;" is how an empty value is sent (a bare "name:"
// would remove the header instead).
void append_line(HeaderList& list, const std::string& name, const std::string& value) {
    append_raw(list, value.empty() ? name + ";" : name + ": " + value);
}

// Every header of the page in lower case, then the defaults it did not give. The bare
// "content-type:" and "expect:" lines stop curl from adding its own to a request body.
std::optional<HeaderList> header_lines(const Request& r, const std::optional<std::string>& basic,
                                       bool at_first_origin) {
    HeaderList list;
    for (const auto& [name, value] : r.headers) {
        if (!is_token(name) || !is_header_value(value)) return std::nullopt;
        std::string lname = lower(name);
        if (is_framing(lname) || (!at_first_origin && is_first_origin_only(lname))) continue;
        append_line(list, lname, value);
    }
    if (!has_header(r, "accept")) append_line(list, "accept", "*/*");
    if (!has_header(r, "accept-encoding")) append_line(list, "accept-encoding", "gzip");
    if (basic && !has_header(r, "authorization")) append_line(list, "authorization", "Basic " + base64(*basic));
    if (!has_header(r, "content-type")) append_raw(list, "content-type:");
    if (!has_header(r, "expect")) append_raw(list, "expect:");
    return list;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop receives. The head counts once its blank line has arrived: a head cut off
// before it, like one curl cannot parse, is a failed exchange.
struct Exchange {
    CURL* handle = nullptr;
    long status = 0;
    bool head_done = false;
    std::optional<std::uint64_t> length;  // the head's Content-Length, once one was read
    bool location = false;   // the head names a target: a Location that is not empty
    bool redirect = false;   // a redirect head with a target: its body is not kept
    bool too_large = false;  // the body passed kMaxReplyBody and the transfer was stopped
    std::string body;
};

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// One Content-Length line into the head's length. Lines, or list members of one line, that
// name the same length are one length; two different ones leave no telling where the body
// ends (curl would take the last), and neither does a value that is not a number.
bool take_length(Exchange& ex, std::string_view value) {
    for (std::size_t from = 0; from <= value.size();) {
        std::size_t comma = std::min(value.find(',', from), value.size());
        std::string_view member = trim_blanks(value.substr(from, comma - from));
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(member.data(), member.data() + member.size(), length);
        if (member.empty() || ec != std::errc() || end != member.data() + member.size()) return false;
        if (ex.length && *ex.length != length) return false;
        ex.length = length;
        from = comma + 1;
    }
    return true;
}

// Heads of 1xx replies come first and are passed over. The proxy's answer to a CONNECT never
// arrives here (CURLOPT_SUPPRESS_CONNECT_HEADERS): it is not the server's reply.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        ex->head_done = false;
        ex->length.reset();
        ex->location = false;
    } else if (!ex->head_done && lower(line.substr(0, 9)) == "location:") {
        // curl passes over an empty one too and takes the first that is not (its
        // CURLINFO_REDIRECT_URL, read once the transfer is over). Empty for curl is white
        // space alone, any of its six bytes.
        ex->location = ex->location || line.substr(9).find_first_not_of(" \t\n\v\f\r") != std::string_view::npos;
    } else if (!ex->head_done && lower(line.substr(0, 15)) == "content-length:") {
        if (!take_length(*ex, line.substr(15))) return 0;  // curl ends the transfer: a failed exchange
    } else if ((line == "\r\n" || line == "\n") && !ex->head_done) {
        long code = 0;
        curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return size * n;
        ex->status = code;
        ex->head_done = true;
        // A redirect without a target is the reply itself, as with curl's own following.
        ex->redirect = ex->location && is_followed_redirect(code);
        curl_off_t length = -1;
        curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // One allocation for a body of known length (encoded, when it is gzip: a floor).
        if (!ex->redirect && length > 0)
            ex->body.reserve(std::min(static_cast<std::size_t>(length), kMaxReplyBody));
    }
    return size * n;
}

// The limit is on decoded bytes, checked as each piece arrives, so a small gzip stream that
// expands without end stops at the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t len = size * n;
    if (ex->redirect) return len;
    if (len > kMaxReplyBody - ex->body.size()) {
        ex->too_large = true;
        return 0;  // curl ends the transfer with a write error
    }
    ex->body.append(data, len);
    return len;
}

// curl reads only the lower-case http_proxy, a guard for CGI programs where HTTP_PROXY can
// come from a request header; a desktop program has no such request, and the upper-case
// form is honoured here like the others.
std::optional<std::string> upper_case_http_proxy(const std::string& scheme) {
    if (scheme != "http" || std::getenv("http_proxy")) return std::nullopt;
    const char* p = std::getenv("HTTP_PROXY");
    if (!p || !*p) return std::nullopt;
    return std::string(p);
}

void set_method(CURL* h, const std::string& method, const std::optional<std::string>& body) {
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// The request as the next hop sends it.
struct Hop {
    std::string method;
    ParsedUrl url;
    std::optional<std::string> body;
    bool at_first_origin = true;  // no hop so far has left the first address's origin
};

// The method and body after a redirect, by the rules browsers follow: 303 turns every method
// but HEAD into a GET without body, 301 and 302 do so for POST, 307 and 308 repeat the request.
void redirect_method(long status, Hop& hop) {
    if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
        hop.method = "GET";
        hop.body.reset();
    }
}

enum class HopEnd { reply, redirect, failed, too_large };

struct HopResult {
    HopEnd end = HopEnd::failed;
    Exchange exchange;
    std::string next_url;
};

HopResult run_hop(Easy easy, const Request& page, const Hop& hop, std::chrono::milliseconds time_left) {
    HopResult out;
    auto headers = header_lines(page, hop.url.basic, hop.at_first_origin);
    if (!easy || !headers || time_left.count() <= 0) return out;
    CURL* h = easy.get();
    Exchange& ex = out.exchange;
    ex.handle = h;
    const shell::TrustPaths trust = shell::trust_paths();
    auto proxy = upper_case_http_proxy(hop.url.scheme);

    curl_easy_setopt(h, CURLOPT_CURLU, hop.url.url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, trust.dir.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Decoding only: the accept-encoding line itself is ours, so the page can replace it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    if (proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    set_method(h, hop.method, hop.body);

    CURLcode rc = curl_easy_perform(h);
    if (ex.too_large) {
        out.end = HopEnd::too_large;
    } else if (!ex.head_done) {
        out.end = HopEnd::failed;
    } else if (ex.redirect) {
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        out.next_url = location ? location : "";
        out.end = HopEnd::redirect;
    } else {
        // After the head a failure costs the body only; the status stands.
        if (rc != CURLE_OK) std::string().swap(ex.body);
        out.end = HopEnd::reply;
    }
    return out;  // the handle goes here, closing the hop's connection
}

}  // namespace

engine::Result<HttpReply> http_fetch(Request request, BodyAs as) {
    const auto deadline = Clock::now() + kTimeLimit;
    // 1. A client of its own; each later hop makes its own as well.
    if (!global_init()) return engine::Result<HttpReply>::failure("curl_global_init failed");
    Easy client(curl_easy_init());
    if (!client) return engine::Result<HttpReply>::failure("curl_easy_init failed");

    // 2. Method.
    auto method = normalize_method(request.method);
    if (!method) return engine::Result<HttpReply>::failure(kUnknownMethodText);

    // 3-8. Address, headers, body and the exchange, hop by hop. Whatever fails before the
    // final head is the connection text.
    auto no_connection = engine::Result<HttpReply>::failure(kNoConnectionText);
    auto url = parse_url(request.url);
    if (!url) return no_connection;
    const std::string first_origin = url->origin;
    const std::optional<std::string> first_basic = url->basic;
    Hop hop{*method, std::move(*url), std::move(request.body)};
    for (int redirects = 0;; ++redirects) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        HopResult result = run_hop(redirects == 0 ? std::move(client) : Easy(curl_easy_init()), request, hop, left);
        if (result.end == HopEnd::too_large) return engine::Result<HttpReply>::failure(kReplyTooLargeText);
        if (result.end == HopEnd::failed) return no_connection;
        if (result.end == HopEnd::reply) {
            // 9, 10. Most bodies are valid UTF-8 and keep their one copy.
            std::string& body = result.exchange.body;
            if (as == BodyAs::text && !engine::valid_utf8(body)) body = engine::lossy_utf8(body);
            return HttpReply{static_cast<std::uint16_t>(result.exchange.status), std::move(body)};
        }
        auto next = parse_url(result.next_url);
        if (redirects == kMaxRedirects || !next) return no_connection;
        redirect_method(result.exchange.status, hop);
        hop.at_first_origin = hop.at_first_origin && next->origin == first_origin;
        if (!next->basic && hop.at_first_origin) next->basic = first_basic;
        hop.url = std::move(*next);
    }
}

void run_http(shell::AppHandle& app, shell::Invocation& call) {
    Request request = read_request(call.command(), call.args());
    shell::run_command_task(app, std::move(call), [request = std::move(request)]() mutable {
        // The page reads the bytes as UTF-8 itself: made into text here, a body of stray bytes
        // would grow to three times its size (U+FFFD is three bytes) beside the one it came as.
        auto reply = http_fetch(std::move(request), BodyAs::bytes);
        if (!reply) return shell::CommandResult::failure(reply.error());
        return http_reply_result(std::move(reply.value()));
    });
}

}  // namespace app
