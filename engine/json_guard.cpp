#include "engine/json_guard.hpp"

#include <algorithm>
#include <cstring>

namespace engine {

namespace {

// The reader's way of naming a place: lines from 1, columns in bytes from 1.
std::string at(std::string_view text, std::size_t offset, const std::string& what) {
    std::string_view before = text.substr(0, offset);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t line_start = before.rfind('\n');
    std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

// The offset of the quote that closes the string opened at `open`, or `end`. Most of a
// subscription's bytes are inside strings, so the search for a quote goes by memchr; a quote
// is the string's own when an even number of backslashes stands right before it.
std::size_t string_end(std::string_view text, std::size_t open, std::size_t end) {
    std::size_t from = open + 1;
    while (from < end) {
        const void* hit = std::memchr(text.data() + from, '"', end - from);
        if (!hit) return end;
        std::size_t quote = static_cast<const char*>(hit) - text.data();
        std::size_t backslashes = 0;
        while (quote - backslashes > open + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote;
        from = quote + 1;
    }
    return end;
}

}  // namespace

std::optional<std::string> json_guard_error(std::string_view text) {
    // Subscriptions run to megabytes: one quick search for a NUL, then the depth count
    // stops there, so whichever fault comes first is the one named.
    const std::size_t nul = text.find('\0');
    const std::size_t end = nul == std::string_view::npos ? text.size() : nul;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < end; ++i) {
        switch (text[i]) {
            case '"': i = string_end(text, i, end); break;
            case '[':
            case '{':
                if (++depth > kMaxJsonNesting) {
                    return at(text, i, "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels");
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    if (nul != std::string_view::npos) return at(text, nul, "NUL byte in the text");
    return std::nullopt;
}

}  // namespace engine
