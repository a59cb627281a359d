#include "engine/core_config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/json_guard.hpp"
#include "engine/text.hpp"
#include "engine/unique_fd.hpp"

namespace engine {

namespace {

using nlohmann::json;

json sniffing() {
    return {{"enabled", true}, {"destOverride", json::array({"http", "tls"})}, {"routeOnly", false}};
}

json local_inbounds(std::uint16_t socks_port, std::uint16_t http_port) {
    json socks = {
        {"tag", "socks"},
        {"listen", "127.0.0.1"},
        {"port", socks_port},
        {"protocol", "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}}},
        {"sniffing", sniffing()},
    };
    json http = {
        {"tag", "http"},
        {"listen", "127.0.0.1"},
        {"port", http_port},
        {"protocol", "http"},
        {"settings", json::object()},
        {"sniffing", sniffing()},
    };
    return json::array({std::move(socks), std::move(http)});
}

// The reader's own text without its "[json.exception.parse_error.101] " tag: the position
// and the cause are what a person can use. The reader quotes the offending bytes, which need
// not be UTF-8, and the text goes to the page and the log.
std::string reader_description(const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with('[')) {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return lossy_utf8(what);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t w = ::write(fd, text.data(), text.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

// The core's JSON reader finds a field under every spelling that Unicode simple case folding
// takes to the field's name: any ASCII letter case, "ſ" (U+017F) for "s" and the Kelvin sign
// (U+212A) for "k", the only letters outside ASCII whose folding reaches one inside it. This
// is that spelling in capitals; every other byte stays as it is.
std::string folded_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            out += 'S';
            i += 1;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'K';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The keys of the object that the core reads as one of the fields (given in capitals).
std::vector<std::string> keys_read_as(const json& object, std::initializer_list<std::string_view> fields) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        const std::string key_folded = folded_key(item.key());
        for (std::string_view field : fields)
            if (key_folded == field) keys.push_back(item.key());
    }
    return keys;
}

// The core would open a listener for every inbound under any of these keys (the singular
// "inbound" and "inboundDetour" of older cores included), next to ours or in their place.
void drop_server_inbounds(json& tree) {
    for (const auto& key : keys_read_as(tree, {"INBOUNDS", "INBOUND", "INBOUNDDETOUR"})) tree.erase(key);
}

// Each of these lets the far side act on this machine with no local program asking. "api"
// serves the core's control (AddInbound opens a listener of any kind, on any address) to
// whatever traffic a rule sends to its tag, the portal's included; "reverse" links a bridge to
// the server's portal, whose connections then come out of this core, to its loopback among
// others; "metrics" listens by itself or answers through a rule as the API does; the two
// observatories have the core dial a target the server names, through any outbound (a freedom
// one included), on their own schedule. Rules that still name the tags are harmless: the core
// starts and sends what they match to the first outbound.
void drop_far_side_entry_points(json& tree) {
    for (const auto& key : keys_read_as(tree, {"API", "REVERSE", "METRICS", "OBSERVATORY", "BURSTOBSERVATORY"}))
        tree.erase(key);
}

// The core's output already goes to xray.log; a path here would have it create and append to
// a file of the server's choosing. "none" only switches a log off and stays.
void drop_log_paths(json& tree) {
    for (const auto& log_key : keys_read_as(tree, {"LOG"})) {
        json& log = tree[log_key];
        if (!log.is_object()) continue;
        for (const auto& key : keys_read_as(log, {"ACCESS", "ERROR"}))
            if (log[key] != "none") log.erase(key);
    }
}

Status save_failure() {
    return Status::failure(std::string("не удалось сохранить конфиг ядра: ") + std::strerror(errno));
}

// Sixteen hex digits from the system's random source, or nothing (errno set).
std::optional<std::string> random_suffix() {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// A new file of our own next to `file` (the rename that puts it in place stays on one file
// system): never one that exists, never through a link, owner-only from the start.
UniqueFd create_fresh_file(const std::filesystem::path& file, std::filesystem::path& fresh) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto suffix = random_suffix();
        if (!suffix) return UniqueFd();
        fresh = file;
        fresh += "." + *suffix;
        UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid() || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

}  // namespace

Result<std::string> build_core_config(std::string_view server_config, std::uint16_t socks_port,
                                      std::uint16_t http_port) {
    if (auto refused = json_guard_error(server_config)) {
        return Result<std::string>::failure("конфиг сервера не разобрать: " + *refused);
    }
    json tree;
    try {
        tree = json::parse(server_config);
    } catch (const json::exception& e) {
        return Result<std::string>::failure("конфиг сервера не разобрать: " + reader_description(e));
    }
    if (!tree.is_object()) return Result<std::string>::failure("конфиг сервера должен быть объектом");

    drop_server_inbounds(tree);
    drop_far_side_entry_points(tree);
    tree["inbounds"] = local_inbounds(socks_port, http_port);
    drop_log_paths(tree);
    // A key the server already has is its own choice, whatever its value: nothing is merged.
    if (!tree.contains("log")) tree["log"] = {{"loglevel", "warning"}};
    if (!tree.contains("stats")) tree["stats"] = json::object();
    if (!tree.contains("policy")) {
        tree["policy"] = {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
    }
    // Strings of a parsed tree are valid UTF-8 (the reader refuses anything else), so the
    // strict writer cannot throw here.
    return tree.dump();
}

Status write_core_config(std::string_view server_config, std::uint16_t socks_port, std::uint16_t http_port,
                         const std::filesystem::path& file) {
    auto text = build_core_config(server_config, socks_port, http_port);
    if (!text) return Status::failure(text.error());
    // The file carries the server's credentials, and the directory may be shared with others
    // (the "." fallback): whatever stands at the name now, another user's readable file or a
    // link, is replaced whole by a file of our own and never written through. A write cut
    // short leaves the previous file as it was.
    std::filesystem::path fresh;
    UniqueFd fd = create_fresh_file(file, fresh);
    if (!fd.valid()) return save_failure();
    if (!write_all(fd.get(), text.value()) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        ::rename(fresh.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(fresh.c_str());
        errno = error;
        return save_failure();
    }
    return Status::success();
}

}  // namespace engine
