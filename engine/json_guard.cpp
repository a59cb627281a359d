#include "engine/json_guard.hpp"

namespace engine {

namespace {

std::string at(std::size_t line, std::size_t column, const std::string& what) {
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

}  // namespace

std::optional<std::string> json_guard_error(std::string_view text) {
    std::size_t depth = 0, line = 1, column = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        ++column;
        if (c == '\0') return at(line, column, "NUL byte in the text");
        if (c == '\n') {
            ++line;
            column = 0;
        }
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > kMaxJsonNesting) {
                    return at(line, column, "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels");
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

}  // namespace engine
