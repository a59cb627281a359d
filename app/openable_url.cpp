#include "app/openable_url.hpp"

#include <algorithm>
#include <string>

namespace app {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A blank or a control character would be cut or reread by the opener and the browser.
bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b != 0x7F;
    });
}

// The scheme in lower case, or empty when the text does not start with one.
std::string scheme_of(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(text[0])) return {};
    std::string scheme;
    for (char c : text.substr(0, colon)) {
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return {};
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme;
}

// "//" and an authority whose host is not empty; a port, when given, is digits. A backslash
// counts as a path separator in browsers, so one in the authority leaves the host unclear.
bool has_host(std::string_view rest) {
    if (!rest.starts_with("//")) return false;
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (authority.find('\\') != std::string_view::npos) return false;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && !port.starts_with(':')) return false;
    } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    if (!port.empty()) port.remove_prefix(1);
    return !host.empty() && host != "[]" && std::all_of(port.begin(), port.end(), ascii_digit);
}

}  // namespace

bool openable_url(std::string_view text) {
    if (!printable(text)) return false;
    const std::string scheme = scheme_of(text);
    std::string_view rest = text.substr(std::min(text.size(), scheme.size() + 1));
    if (scheme == "http" || scheme == "https") return has_host(rest);
    if (scheme == "tg") return !rest.empty();
    return false;
}

}  // namespace app
