/*
 * Turns a web-view request path into one asset-table entry's bytes, content type and, for HTML,
 * its content-security policy. candidate_keys normalises the path into an ordered list of keys,
 * and answer_page_request takes the first key the table has. content_type looks at the bytes
 * before the key's extension. ContentPolicy::header_value builds the policy line, with the table's
 * hash sources for that key added to script-src.
 */
#include "shell/page_request.hpp"

namespace shell {
namespace {

bool has_suffix(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" that does not start a valid escape stays as it is: such a path simply names no key.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // The "i + 2 < s.size()" test makes sure both hex digits exist before either is read.
        // "%zz" and a trailing "%4" therefore stay as literal text.
        int high = s[i] == '%' && i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(s[i + 2]) : -1;
        if (low >= 0) {
            // The two digits form one byte: "%41" gives 4 * 16 + 1 = 65, which is 'A'.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is folded to lower case, so every prefix passed in must already be lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != prefix[i]) return false;
    return true;
}

bool looks_like_html(std::string_view bytes) {
    // A UTF-8 byte order mark and leading white space are skipped before the document start is
    // looked for.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    while (!bytes.empty() && (bytes[0] == ' ' || bytes[0] == '\t' || bytes[0] == '\n' || bytes[0] == '\r' || bytes[0] == '\f'))
        bytes.remove_prefix(1);
    for (std::string_view start : {"<!doctype html", "<html"}) {
        if (!starts_with_nocase(bytes, start)) continue;
        // The tag name must end at this point. "<html" at the very end of the bytes, "<html>" and
        // "<HTML lang=…" match, but "<htmlx" does not.
        if (bytes.size() == start.size()) return true;
        char next = bytes[start.size()];
        if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f') return true;
    }
    return false;
}

std::string content_type(std::string_view key, std::string_view bytes) {
    // The bytes decide before the key does. A ".txt" key holding "<!DOCTYPE html>" is answered as
    // text/html, and so gets the policy.
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
    if (looks_like_html(bytes)) return "text/html";
    if (has_suffix(key, ".html")) return "text/html";
    if (has_suffix(key, ".js")) return "text/javascript";
    if (has_suffix(key, ".css")) return "text/css";
    if (has_suffix(key, ".png")) return "image/png";
    if (has_suffix(key, ".txt")) return "text/plain";
    return "application/octet-stream";
}

}  // namespace

std::string ContentPolicy::header_value(const std::vector<std::string_view>& extra_script_sources) const {
    std::string line;
    // Directives and sources come out in stored order. Extra sources are added only when a
    // directive named exactly "script-src" exists: {default-src 'self'}, {script-src 'self'} with
    // extra 'sha256-x' gives "default-src 'self'; script-src 'self' 'sha256-x'".
    for (const auto& [name, sources] : directives) {
        if (!line.empty()) line += "; ";
        line += name;
        for (const auto& source : sources) line += " " + source;
        if (name == "script-src")
            for (auto extra : extra_script_sources) (line += " ") += extra;
    }
    return line;
}

std::vector<std::string> candidate_keys(std::string_view request_path) {
    // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path:
    // "/docs/%41?x#y" becomes "/docs/A".
    std::string path = percent_decode(request_path.substr(0, request_path.find_first_of("?#")));
    // Only one trailing "/" is dropped. "/a//" still yields the keys "/a/", "/a/.html",
    // "/a//index.html" and "/index.html".
    if (!path.empty() && path.back() == '/') path.pop_back();
    // A bare "/" becomes empty here and so becomes "index.html". Only one leading "/" is removed.
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);
    // "/guide/" gives "/guide", "/guide.html", "/guide/index.html" and "/index.html". The last key
    // lets any unknown path fall back to the index page.
    return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

std::optional<PageAnswer> answer_page_request(const AssetTable& table, std::string_view request_path,
                                              const ContentPolicy& policy) {
    for (auto& key : candidate_keys(request_path)) {
        std::optional<std::string> bytes = table.get(key);
        if (!bytes) continue;
        // The type is taken from answer.bytes because the table's bytes have already been moved
        // into the answer.
        PageAnswer answer{std::move(key), std::move(*bytes), {}, std::nullopt};
        answer.content_type = content_type(answer.key, answer.bytes);
        // A document is never served without its policy, whichever way it was recognised.
        if (answer.content_type == "text/html") answer.policy = policy.header_value(table.hash_sources(answer.key));
        return answer;
    }
    return std::nullopt;
}

}  // namespace shell
