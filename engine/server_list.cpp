#include "engine/server_list.hpp"

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/json_guard.hpp"
#include "engine/text.hpp"

namespace engine {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kSupportedProtocols = {"vless", "vmess", "trojan", "shadowsocks"};

// The member when `value` is an object that has it. Reading through find() keeps every
// access of outside JSON free of the library's throwing (and asserting) accessors.
const json* member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const json& value, const char* key) {
    const json* m = member(value, key);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const json* non_empty_array_member(const json& value, const char* key) {
    const json* m = member(value, key);
    return m && m->is_array() && !m->empty() ? m : nullptr;
}

bool supported(const json& outbound) {
    const std::string* protocol = text_member(outbound, "protocol");
    if (!protocol) return false;
    for (auto p : kSupportedProtocols) {
        if (*protocol == p) return true;
    }
    return false;
}

const json* chosen_outbound(const json& outbounds) {
    for (const json& outbound : outbounds) {
        if (supported(outbound)) return &outbound;
    }
    return nullptr;
}

std::string server_address(const json& outbound) {
    const json* settings = member(outbound, "settings");
    if (!settings) return {};
    const json* list = non_empty_array_member(*settings, "vnext");
    if (!list) list = non_empty_array_member(*settings, "servers");
    if (!list) return {};
    const std::string* address = text_member(list->front(), "address");
    return address ? *address : std::string();
}

std::vector<const json*> candidates(const json& value) {
    std::vector<const json*> out;
    if (value.is_array()) {
        for (const json& element : value) {
            if (element.is_object()) out.push_back(&element);
        }
    } else if (member(value, "outbounds")) {
        out.push_back(&value);
    }
    return out;
}

std::optional<ServerEntry> summarize_one(const json& candidate, std::size_t position) {
    const json* outbounds = member(candidate, "outbounds");
    if (!outbounds || !outbounds->is_array()) return std::nullopt;

    ServerEntry entry{.network = "tcp", .security = "none"};
    if (const json* outbound = chosen_outbound(*outbounds)) {
        entry.address = server_address(*outbound);
        if (const json* stream = member(*outbound, "streamSettings"); stream && stream->is_object()) {
            if (const std::string* network = text_member(*stream, "network")) entry.network = *network;
            if (const std::string* security = text_member(*stream, "security")) entry.security = *security;
        }
    }
    const std::string* remarks = text_member(candidate, "remarks");
    if (remarks && has_non_space(*remarks)) {
        entry.name = *remarks;
    } else if (!entry.address.empty()) {
        entry.name = entry.address;
    } else {
        entry.name = "Сервер " + std::to_string(position);
    }
    // Strings of a parsed tree are valid UTF-8, so the strict writer has nothing to refuse.
    entry.config = candidate.dump();
    return entry;
}

}  // namespace

std::vector<ServerEntry> summarize_server(std::string_view text) {
    if (json_guard_error(text)) return {};
    try {
        json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return {};
        std::vector<ServerEntry> list;
        std::size_t position = 0;
        for (const json* candidate : candidates(value)) {
            if (auto entry = summarize_one(*candidate, ++position)) list.push_back(std::move(*entry));
        }
        return list;
    } catch (const std::exception&) {
        // Only running out of memory gets here; the caller is promised a list, never a throw.
        return {};
    }
}

}  // namespace engine
