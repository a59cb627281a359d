#include "engine/core_config.hpp"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/json_guard.hpp"
#include "engine/private_file.hpp"
#include "engine/text.hpp"
#include "engine/this_machine.hpp"

namespace engine {

namespace {

using nlohmann::json;

json sniffing() {
    return {{"enabled", true}, {"destOverride", json::array({"http", "tls"})}, {"routeOnly", false}};
}

// The core gives every stream that has no settings of its own the top-level "transport" of the
// server's configuration (one that expects a PROXY protocol header would have our inbounds
// refuse every local request while the connect looks fine): ours are plain TCP of their own.
json plain_tcp() {
    return {{"network", "tcp"}, {"tcpSettings", {{"acceptProxyProtocol", false}, {"header", {{"type", "none"}}}}}};
}

json local_inbounds(std::uint16_t socks_port, std::uint16_t http_port) {
    json socks = {
        {"tag", "socks"},
        {"listen", "127.0.0.1"},
        {"port", socks_port},
        {"protocol", "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}}},
        {"sniffing", sniffing()},
        {"streamSettings", plain_tcp()},
    };
    json http = {
        {"tag", "http"},
        {"listen", "127.0.0.1"},
        {"port", http_port},
        {"protocol", "http"},
        {"settings", json::object()},
        {"sniffing", sniffing()},
        {"streamSettings", plain_tcp()},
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

// The text with every ASCII letter from `from` to `from` + 25 put in the case that starts at
// `to`, and each letter outside ASCII of `others` replaced by its ASCII letter; every other
// byte stays as it is.
std::string ascii_spelling(std::string_view text, char from, char to,
                           std::initializer_list<std::pair<std::string_view, char>> others) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c >= from && c <= from + 25) {
            out += static_cast<char>(c - from + to);
            ++i;
            continue;
        }
        std::size_t taken = 0;
        for (const auto& [letter, ascii] : others) {
            if (text.substr(i, letter.size()) != letter) continue;
            out += ascii;
            taken = letter.size();
            break;
        }
        if (taken == 0) out += c;
        i += taken == 0 ? 1 : taken;
    }
    return out;
}

// The core's JSON reader finds a field under every spelling that Unicode simple case folding
// takes to the field's name: any ASCII letter case, "ſ" (U+017F) for "s" and the Kelvin sign
// (U+212A) for "k", the only letters outside ASCII whose folding reaches one inside it. This
// is that spelling in capitals.
std::string folded_key(std::string_view key) {
    return ascii_spelling(key, 'a', 'A', {{"\xC5\xBF", 'S'}, {"\xE2\x84\xAA", 'K'}});
}

// Go's strings.ToLower, with which the core reads names given as values (a stream's network):
// ASCII capitals, and the two letters outside ASCII whose lower case is inside it, "İ"
// (U+0130) and the Kelvin sign (U+212A). "ſ" is lower case already and stays.
std::string go_lowered(std::string_view text) {
    return ascii_spelling(text, 'A', 'a', {{"\xC4\xB0", 'i'}, {"\xE2\x84\xAA", 'k'}});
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

// Every outbound object the core reads: the "outbounds" list, the older "outboundDetour" list
// and the older singular "outbound".
std::vector<json*> outbound_objects(json& tree) {
    std::vector<json*> outbounds;
    for (const auto& key : keys_read_as(tree, {"OUTBOUNDS", "OUTBOUND", "OUTBOUNDDETOUR"})) {
        json& value = tree[key];
        if (value.is_object()) outbounds.push_back(&value);
        if (!value.is_array()) continue;
        for (json& item : value)
            if (item.is_object()) outbounds.push_back(&item);
    }
    return outbounds;
}

// A stream over "ds" or "domainsocket" dials the UNIX socket that "dsSettings" (the stream's or
// the top-level transport's) names in place of the destination.
bool unix_socket_network(const std::string& network) {
    const std::string name = go_lowered(network);
    return name == "ds" || name == "domainsocket";
}

// Drops each string that `leads_here` takes under `field` of the object under `object` of the
// outbound. Every spelling of either that the core folds counts: the core merges the stream
// settings of all of them, and a later key overrides an earlier one.
template <class LeadsHere>
void drop_nested_strings(json& outbound, std::string_view object, std::string_view field, LeadsHere leads_here) {
    for (const auto& object_key : keys_read_as(outbound, {object})) {
        json& inner = outbound[object_key];
        if (!inner.is_object()) continue;
        for (const auto& key : keys_read_as(inner, {field}))
            if (inner[key].is_string() && leads_here(inner[key].get_ref<const std::string&>())) inner.erase(key);
    }
}

// A stream over a UNIX socket and a redirect to this machine both lead the core to a local
// service: through either, a page that the far side serves would read its answers as its own
// origin, and the browser, which only sees the page's host behind the proxy, never guards
// them. No client entry needs them: an outbound without the network dials over TCP, one
// without the redirect goes where the client asked. Only a freedom outbound reads "redirect",
// so it goes from any outbound, however the protocol is spelt.
void drop_far_side_reach(json& outbound, const MachineNames& machine) {
    drop_nested_strings(outbound, "STREAMSETTINGS", "NETWORK", unix_socket_network);
    drop_nested_strings(outbound, "SETTINGS", "REDIRECT",
                        [&](const std::string& redirect) { return leads_to_this_machine(redirect, machine); });
}

// The strings under `field` of every object in the lists under `list` of `object`.
void strings_in_entries(const json& object, std::string_view list, std::string_view field,
                        std::vector<const std::string*>& out) {
    for (const auto& list_key : keys_read_as(object, {list})) {
        const json& entries = object[list_key];
        if (!entries.is_array()) continue;
        for (const json& entry : entries) {
            if (!entry.is_object()) continue;
            for (const auto& key : keys_read_as(entry, {field}))
                if (entry[key].is_string()) out.push_back(&entry[key].get_ref<const std::string&>());
        }
    }
}

// The first server address of the outbound that leads to this machine, as written. The core
// dials every "vnext" and "servers" entry (a protocol takes its turns among them), the address
// of the settings themselves (the newer core's short form, the DNS outbound's forwarder) and a
// WireGuard peer's endpoint, whatever the protocol's spelling.
std::optional<std::string> server_on_this_machine(const json& outbound, const MachineNames& machine) {
    std::vector<const std::string*> addresses;
    for (const auto& settings_key : keys_read_as(outbound, {"SETTINGS"})) {
        const json& settings = outbound[settings_key];
        if (!settings.is_object()) continue;
        strings_in_entries(settings, "VNEXT", "ADDRESS", addresses);
        strings_in_entries(settings, "SERVERS", "ADDRESS", addresses);
        strings_in_entries(settings, "PEERS", "ENDPOINT", addresses);
        for (const auto& key : keys_read_as(settings, {"ADDRESS"}))
            if (settings[key].is_string()) addresses.push_back(&settings[key].get_ref<const std::string&>());
    }
    for (const std::string* address : addresses)
        if (leads_to_this_machine(*address, machine)) return *address;
    return std::nullopt;
}

// Paths in a stream's TLS settings have the core read the person's files (a client certificate
// and its key, which it then presents to the far side) or write one (the key log, which lays
// the person's TLS sessions open). A certificate entry that named a file goes whole: the half
// left inline is no use without the other. Inline certificates stay.
void drop_local_files(json& outbound) {
    for (const auto& stream_key : keys_read_as(outbound, {"STREAMSETTINGS"})) {
        json& stream = outbound[stream_key];
        if (!stream.is_object()) continue;
        for (const auto& tls_key : keys_read_as(stream, {"TLSSETTINGS", "XTLSSETTINGS", "REALITYSETTINGS"})) {
            json& tls = stream[tls_key];
            if (!tls.is_object()) continue;
            for (const auto& key : keys_read_as(tls, {"MASTERKEYLOG"})) tls.erase(key);
            for (const auto& list_key : keys_read_as(tls, {"CERTIFICATES"})) {
                json& certificates = tls[list_key];
                if (!certificates.is_array()) continue;
                json kept = json::array();
                for (json& entry : certificates)
                    if (!entry.is_object() || keys_read_as(entry, {"CERTIFICATEFILE", "KEYFILE"}).empty())
                        kept.push_back(std::move(entry));
                certificates = std::move(kept);
            }
        }
    }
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

}  // namespace

Result<std::string> build_core_config(std::string_view server_config, std::uint16_t socks_port,
                                      std::uint16_t http_port, const MachineNames& machine) {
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

    const std::vector<json*> outbounds = outbound_objects(tree);
    for (const json* outbound : outbounds) {
        if (auto address = server_on_this_machine(*outbound, machine))
            return Result<std::string>::failure("конфиг сервера ведёт на этот компьютер: " + *address);
    }
    drop_server_inbounds(tree);
    drop_far_side_entry_points(tree);
    for (json* outbound : outbounds) {
        drop_far_side_reach(*outbound, machine);
        drop_local_files(*outbound);
    }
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
                         const std::filesystem::path& file, const std::filesystem::path& hosts_file) {
    auto text = build_core_config(server_config, socks_port, http_port, read_machine_names(hosts_file));
    if (!text) return Status::failure(text.error());
    // The file carries the server's credentials, and the directory may be shared with others
    // (the "." fallback): whatever stands at the name now, another user's readable file or a
    // link, is replaced whole by a file of our own and never written through. A write cut
    // short leaves the previous file as it was.
    if (!write_private_file(file, text.value())) return save_failure();
    return Status::success();
}

}  // namespace engine
