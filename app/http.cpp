// http_fetch on libcurl: one easy handle per call, nothing shared between calls.
#include "app/http.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/text.hpp"
#include "shell/task.hpp"

namespace app {
namespace {

constexpr long kTimeLimitMs = 30000;
constexpr long kMaxRedirects = 10;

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
    std::optional<std::string> basic;  // "user:password", percent-decoded
};

std::optional<ParsedUrl> parse_url(const std::string& text) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    ParsedUrl parsed{std::move(url), std::nullopt};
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
std::optional<HeaderList> header_lines(const Request& r, const std::optional<std::string>& basic) {
    HeaderList list;
    for (const auto& [name, value] : r.headers) {
        if (!is_token(name) || !is_header_value(value)) return std::nullopt;
        append_line(list, lower(name), value);
    }
    if (!has_header(r, "accept")) append_line(list, "accept", "*/*");
    if (!has_header(r, "accept-encoding")) append_line(list, "accept-encoding", "gzip");
    if (basic && !has_header(r, "authorization")) append_line(list, "authorization", "Basic " + base64(*basic));
    if (!has_header(r, "content-type")) append_raw(list, "content-type:");
    if (!has_header(r, "expect")) append_raw(list, "expect:");
    return list;
}

// What arrives, and whether the head of the reply that ends the exchange is complete: a
// failure after that point costs the body only.
struct Exchange {
    long status = 0;
    bool location = false;
    bool final_head = false;
    std::string body;
};

bool is_followed_redirect(long status, bool location) {
    return location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        ex->location = false;
        ex->final_head = false;
        auto sp = line.find(' ');
        ex->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        ex->final_head = ex->status >= 200 && !is_followed_redirect(ex->status, ex->location);
    } else if (lower(line.substr(0, 9)) == "location:") {
        ex->location = true;
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * n);
    return size * n;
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

}  // namespace

engine::Result<HttpReply> http_fetch(Request request) {
    // 1. A client of its own.
    if (!global_init()) return engine::Result<HttpReply>::failure("curl_global_init failed");
    Easy easy(curl_easy_init());
    if (!easy) return engine::Result<HttpReply>::failure("curl_easy_init failed");
    CURL* h = easy.get();

    // 2. Method.
    auto method = normalize_method(request.method);
    if (!method) return engine::Result<HttpReply>::failure(kUnknownMethodText);

    // 3, 4. Address and headers; what is wrong with them fails as the exchange would.
    auto no_connection = engine::Result<HttpReply>::failure(kNoConnectionText);
    auto url = parse_url(request.url);
    if (!url) return no_connection;
    auto headers = header_lines(request, url->basic);
    if (!headers) return no_connection;
    std::string scheme = url_part(url->url.get(), CURLUPART_SCHEME).value_or("");
    auto proxy = upper_case_http_proxy(scheme);

    Exchange ex;
    curl_easy_setopt(h, CURLOPT_CURLU, url->url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeLimitMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // Decoding only: the accept-encoding line itself is ours, so the page can replace it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    if (proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    set_method(h, *method, request.body);

    // 5-8. The exchange. Before the final head any failure is the connection text; after
    // it, the status stands and the body is dropped.
    CURLcode rc = curl_easy_perform(h);
    easy.reset();  // closes the call's connections now
    if (rc != CURLE_OK && (!ex.final_head || rc == CURLE_TOO_MANY_REDIRECTS)) return no_connection;
    if (rc != CURLE_OK) ex.body.clear();

    // 9, 10.
    return HttpReply{static_cast<std::uint16_t>(ex.status), engine::lossy_utf8(ex.body)};
}

void run_http(shell::AppHandle& app, shell::Invocation& call) {
    Request request = read_request(call.command(), call.args());
    shell::run_command_task(app, std::move(call), [request = std::move(request)]() mutable {
        auto reply = http_fetch(std::move(request));
        if (!reply) return shell::CommandResult::failure(reply.error());
        return shell::CommandResult::json(http_reply_json(reply.value()));
    });
}

}  // namespace app
