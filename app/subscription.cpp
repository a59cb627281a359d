/*
 * Fetches a subscription with device headers, turns the reply body into server entries and
 * publishes them. load_subscription drives this: subscription_request builds the GET and
 * http_fetch sends it. Statuses outside 2xx fail. servers_from_body reads the body as JSON, then
 * as JSON inside lenient Base64. The new list is swapped into state.servers under servers_mutex.
 * run_load_subscription takes the url and hwid arguments and runs all this on a command task,
 * answering with the page's index, name and transport items.
 */
#include "app/subscription.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "engine/process.hpp"
#include "engine/text.hpp"
#include "shell/command_args.hpp"
#include "shell/task.hpp"

namespace app {
namespace {

// Gives nothing when the file cannot be opened or a read fails badly; an empty file gives an empty
// string.
std::optional<std::string> read_whole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Strips every leading and every trailing quote, not just one pair, while quotes inside the value
// stay.
std::string strip_double_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

// Takes both the standard (+ /) and the URL-safe (- _) alphabets, so mixed input decodes too; for
// example 'a' gives 26 and '9' gives 61, and -1 marks anything else.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

bool starts_json(std::string_view text) { return !text.empty() && (text.front() == '[' || text.front() == '{'); }

// Decoded bytes count only if they are valid UTF-8 and, once trimmed, start like JSON; otherwise
// the result is empty, which load_subscription reports as an empty subscription.
std::vector<engine::ServerEntry> base64_route(std::string_view trimmed) {
    auto bytes = lenient_base64(trimmed);
    if (!bytes || !engine::valid_utf8(*bytes)) return {};
    std::string text = engine::trim_unicode(*bytes);
    if (!starts_json(text)) return {};
    return engine::summarize_server(text);
}

}  // namespace

std::string pretty_name_from(const std::optional<std::string>& os_release) {
    if (!os_release || !engine::valid_utf8(*os_release)) return "Linux";
    std::string_view text = *os_release;
    constexpr std::string_view kKey = "PRETTY_NAME=";
    // Walks the text line by line, and the first PRETTY_NAME= line wins. A trailing \r is dropped
    // only from lines ended by \n, so an unterminated last line keeps it.
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(kKey)) return strip_double_quotes(line.substr(kKey.size()));
    }
    return "Linux";
}

std::string os_pretty_name() {
    // A function-local static: initialised once, a second caller waits for the first.
    static const std::string name = pretty_name_from(read_whole("/etc/os-release"));
    return name;
}

std::string device_model() { return engine::run_stdout("hostname", {}).value_or("Linux PC"); }

// Built afresh on each call: the OS name comes from the cached value, but device_model runs
// hostname every time.
Request subscription_request(const std::string& url, const std::string& hwid) {
    Request r{"GET", url, {}, std::nullopt};
    r.headers = {
        {"User-Agent", "v2rayNG/1.10.7"},   {"Accept", "text/plain"},
        {"x-hwid", hwid},                   {"x-device-os", "Linux"},
        {"x-ver-os", os_pretty_name()},     {"x-device-model", device_model()},
    };
    return r;
}

std::optional<std::string> lenient_base64(std::string_view text) {
    std::string out;
    // Every 4 significant characters give 3 bytes, and the +3 covers a partial group; 10
    // characters reserve 9.
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        // Whitespace and '=' are skipped anywhere in the text, not only at the end, so padding is
        // never checked.
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        // Keeping 24 bits is enough: after a shift at most 13 bits are pending (7 left over plus
        // 6), so the byte at acc >> bits is still whole.
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        // For "TWE": T=19 and W=22 make 12 bits, which emit 0x4D and leave 4 bits. E=4 then makes
        // 10 bits, which emit 0x61 and leave 2 bits that are dropped at the end.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;  // fewer than 8 bits left over are dropped unchecked
}

std::vector<engine::ServerEntry> servers_from_body(std::string_view body) {
    std::string trimmed = engine::trim_unicode(body);
    // JSON that yields no servers does not end the search. The same text still goes to the Base64
    // route, where a leading [ or { is outside the alphabet and gives an empty list.
    if (starts_json(trimmed)) {
        auto list = engine::summarize_server(trimmed);
        if (!list.empty()) return list;
    }
    return base64_route(trimmed);
}

std::string transport_text(const engine::ServerEntry& e) {
    if (e.security.empty() || e.security == "none") return e.network;
    return e.security + " · " + e.network;
}

// Each item's index is its position in the list that load_subscription swaps into state.servers,
// so the page's indices follow that order.
nlohmann::ordered_json server_list_items(const std::vector<engine::ServerEntry>& servers) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < servers.size(); ++i)
        items.push_back({{"index", i}, {"name", servers[i].name}, {"transport", transport_text(servers[i])}});
    return items;
}

engine::Result<nlohmann::ordered_json> load_subscription(AppState& state, const std::string& url,
                                                          const std::string& hwid) {
    using Out = engine::Result<nlohmann::ordered_json>;
    auto reply = http_fetch(subscription_request(url, hwid));
    if (!reply) return Out::failure(reply.error());
    // For example, a 404 fails with the status lead followed by "404".
    if (reply.value().status < 200 || reply.value().status > 299)
        return Out::failure(kSubscriptionStatusLead + std::to_string(reply.value().status));
    auto servers = servers_from_body(reply.value().body);
    // An empty result fails before the lock is taken, so the previous server list stays in place.
    if (servers.empty()) return Out::failure(kEmptySubscriptionText);
    // The items are built before locking, so the lock covers only the swap.
    nlohmann::ordered_json items = server_list_items(servers);
    {
        std::lock_guard lock(state.servers_mutex);
        state.servers.swap(servers);
    }
    return items;  // the old list goes with `servers`, outside the lock
}

void run_load_subscription(shell::AppHandle& app, shell::Invocation& call) {
    std::string url = shell::string_arg(call.command(), call.args(), "url");
    std::string hwid = shell::string_arg(call.command(), call.args(), "hwid");
    auto state = app.state<AppState>();
    // Without stored state the call is rejected at once instead of failing later on the task.
    if (!state) return call.reject("command load_subscription: the application is not set up");
    // The task gets its own copies of url and hwid and a copy of the state handle, since this
    // function returns before the task runs.
    shell::run_command_task(app, std::move(call), [state, url = std::move(url), hwid = std::move(hwid)] {
        auto items = load_subscription(*state, url, hwid);
        if (!items) return shell::CommandResult::failure(items.error());
        return shell::CommandResult::json(items.value());
    });
}

}  // namespace app
