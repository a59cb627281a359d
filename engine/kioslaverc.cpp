#include "engine/kioslaverc.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace engine {

namespace {

constexpr std::string_view kSpace = " \t\r\f\v";

std::string_view trimmed(std::string_view s) {
    const auto begin = s.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// "[Proxy Settings]", also when it is marked immutable ("[$i]"); "[Proxy Settings][Sub]"
// is a group of its own.
bool proxy_group(std::string_view header) {
    constexpr std::string_view name = "[Proxy Settings]";
    if (header.substr(0, name.size()) != name) return false;
    const std::string_view rest = header.substr(name.size());
    return rest.empty() || rest == "[$i]";
}

// The key a line sets, or nothing for a translated variant ("httpProxy[ru]"); flags such as
// "[$e]" leave the key what it is.
std::string_view line_key(std::string_view key) {
    const auto bracket = key.find('[');
    if (bracket == std::string_view::npos) return key;
    for (auto open = bracket; open != std::string_view::npos; open = key.find('[', open + 1)) {
        if (open + 1 >= key.size() || key[open + 1] != '$') return {};
    }
    return trimmed(key.substr(0, bracket));
}

}  // namespace

KdeProxy parse_kde_proxy(std::string_view text) {
    KdeProxy found;
    bool in_group = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_group = proxy_group(line);
            continue;
        }
        const auto eq = line.find('=');
        if (!in_group || eq == std::string_view::npos) continue;
        const std::string_view key = line_key(trimmed(line.substr(0, eq)));
        const std::string_view value = trimmed(line.substr(eq + 1));
        if (key == "ProxyType") found.type = value;
        if (key == "httpProxy") found.http = value;
    }
    return found;
}

std::filesystem::path kioslaverc_path() {
    // As Qt finds the writable configuration directory: an empty variable counts as unset,
    // and without HOME the home is the root directory.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return std::filesystem::path(config) / "kioslaverc";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config" / "kioslaverc";
}

KdeProxy read_kde_proxy() {
    std::ifstream in(kioslaverc_path(), std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parse_kde_proxy(text.str());
}

}  // namespace engine
