#include "engine/server_list.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/json_guard.hpp"
#include "engine/text.hpp"

namespace engine {

namespace {

// The parsed tree's nodes come from one arena per call, released whole when the call ends.
// Taken from the heap one by one, some 100 small pieces per server would be freed one by
// one again, and the allocator would spend longer merging them than the parse took.
thread_local std::pmr::memory_resource* tree_arena = nullptr;

template <class T>
struct TreeAllocator {
    using value_type = T;
    TreeAllocator() noexcept = default;
    template <class U>
    TreeAllocator(const TreeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(tree_arena->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { tree_arena->deallocate(p, n * sizeof(T), alignof(T)); }
    friend bool operator==(const TreeAllocator&, const TreeAllocator&) noexcept { return true; }
};

// nlohmann::json but for the allocator: the same map with its keys in ascending byte order,
// the same reader and writer.
using json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, double,
                                  TreeAllocator>;

// Makes the arena the one the tree's nodes come from, for as long as it lives.
class TreeArena {
public:
    explicit TreeArena(std::size_t text_size)
        : arena_(std::max<std::size_t>(text_size, 4096)), outer_(std::exchange(tree_arena, &arena_)) {}
    ~TreeArena() { tree_arena = outer_; }
    TreeArena(const TreeArena&) = delete;
    TreeArena& operator=(const TreeArena&) = delete;

private:
    std::pmr::monotonic_buffer_resource arena_;
    std::pmr::memory_resource* outer_;
};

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

std::string_view server_address(const json& outbound) {
    const json* settings = member(outbound, "settings");
    if (!settings) return {};
    const json* list = non_empty_array_member(*settings, "vnext");
    if (!list) list = non_empty_array_member(*settings, "servers");
    if (!list) return {};
    const std::string* address = text_member(list->front(), "address");
    return address ? std::string_view(*address) : std::string_view();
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

// An entry's texts while the parsed tree is alive: spans of one buffer that collects the
// texts of every entry, end to end.
struct Span {
    std::size_t begin = 0, size = 0;
};
struct PendingEntry {
    Span name, config, address, network, security;
};

Span append(std::string& texts, std::string_view text) {
    Span span{texts.size(), text.size()};
    texts.append(text);
    return span;
}

// Appends value as compact JSON. Strings of a parsed tree are valid UTF-8, so the strict
// writer has nothing to refuse.
Span append_compact(std::string& texts, const json& value) {
    std::size_t begin = texts.size();
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char, std::string>(texts), ' ',
                                              json::error_handler_t::strict);
    writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
    return {begin, texts.size() - begin};
}

std::optional<PendingEntry> summarize_one(const json& candidate, std::size_t position, std::string& texts) {
    const json* outbounds = member(candidate, "outbounds");
    if (!outbounds || !outbounds->is_array()) return std::nullopt;

    std::string_view address, network = "tcp", security = "none";
    if (const json* outbound = chosen_outbound(*outbounds)) {
        address = server_address(*outbound);
        if (const json* stream = member(*outbound, "streamSettings"); stream && stream->is_object()) {
            if (const std::string* n = text_member(*stream, "network")) network = *n;
            if (const std::string* s = text_member(*stream, "security")) security = *s;
        }
    }
    PendingEntry entry;
    entry.address = append(texts, address);
    entry.network = append(texts, network);
    entry.security = append(texts, security);
    const std::string* remarks = text_member(candidate, "remarks");
    if (remarks && has_non_space(*remarks)) {
        entry.name = append(texts, *remarks);
    } else if (!address.empty()) {
        entry.name = entry.address;
    } else {
        entry.name = append(texts, "Сервер ");
        entry.name.size += append(texts, std::to_string(position)).size;
    }
    entry.config = append_compact(texts, candidate);
    return entry;
}

}  // namespace

std::vector<ServerEntry> summarize_server(std::string_view text) {
    if (json_guard_error(text)) return {};
    try {
        // The entries' own texts are made only once the tree is gone. Made while it lives,
        // ~1.5 KB of configuration per server would sit between the tree's own strings on
        // the heap, and freeing those would leave the allocator merging scraps. So every
        // text goes to one buffer first.
        std::string texts;
        std::vector<PendingEntry> pending;
        {
            TreeArena arena(text.size());
            json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
            if (value.is_discarded()) return {};
            const std::vector<const json*> found = candidates(value);
            pending.reserve(found.size());
            texts.reserve(text.size());  // about the compact size of the candidates
            std::size_t position = 0;
            for (const json* candidate : found) {
                if (auto entry = summarize_one(*candidate, ++position, texts)) pending.push_back(*entry);
            }
        }
        auto part = [&texts](Span s) { return texts.substr(s.begin, s.size); };
        std::vector<ServerEntry> list;
        list.reserve(pending.size());
        for (const PendingEntry& e : pending) {
            list.push_back({part(e.name), part(e.config), part(e.address), part(e.network), part(e.security)});
        }
        return list;
    } catch (const std::exception&) {
        // Only running out of memory gets here; the caller is promised a list, never a throw.
        return {};
    }
}

}  // namespace engine
