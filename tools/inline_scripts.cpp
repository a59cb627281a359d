#include "tools/inline_scripts.hpp"

#include <array>
#include <cctype>

namespace pack {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_nocase(std::string_view s, size_t at, std::string_view prefix) {
    if (s.size() - at < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[at + i]) != prefix[i]) return false;
    return true;
}

// Position of the end tag "</name" (followed by a blank, "/" or ">"), or npos.
size_t find_end_tag(std::string_view html, size_t from, std::string_view name) {
    for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        size_t after = at + 2 + name.size();
        if (!starts_with_nocase(html, at + 2, name)) continue;
        if (after == html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>') return at;
    }
    return std::string_view::npos;
}

// The browser's parser turns CR LF and lone CR into LF before the script text exists.
std::string normalise_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct StartTag {
    std::string name;  // lower case
    bool has_src = false;
    size_t end = 0;    // just past ">" (or the end of the input)
};

// Reads a start tag whose "<" is at `at` and whose name begins at at + 1.
StartTag read_start_tag(std::string_view html, size_t at) {
    StartTag tag;
    size_t i = at + 1;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>') tag.name += lower(html[i++]);
    while (i < html.size()) {
        while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
        if (i >= html.size()) break;
        if (html[i] == '>') {
            ++i;
            break;
        }
        std::string attr;
        // The first character of a name may be "="; the parser takes it as part of the name.
        do attr += lower(html[i++]);
        while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=');
        if (attr == "src") tag.has_src = true;
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && is_space(html[i])) ++i;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                size_t close = html.find(html[i], i + 1);
                i = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
            }
        }
    }
    tag.end = i;
    return tag;
}

// Elements whose content the parser reads as text up to their own end tag.
constexpr std::array<std::string_view, 9> k_raw_text = {"style",  "textarea", "title",    "xmp",     "iframe",
                                                         "noembed", "noframes", "noscript", "plaintext"};

bool is_raw_text(std::string_view name) {
    for (auto r : k_raw_text)
        if (r == name) return true;
    return false;
}

size_t skip_past(std::string_view html, size_t from, std::string_view marker) {
    size_t at = html.find(marker, from);
    return at == std::string_view::npos ? html.size() : at + marker.size();
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.compare(i, 4, "<!--") == 0) {
            i = skip_past(html, i + 4, "-->");
        } else if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?' || html[i + 1] == '/')) {
            i = skip_past(html, i + 1, ">");  // doctype, processing instruction, end tag
        } else if (i + 1 < html.size() && is_alpha(html[i + 1])) {
            StartTag tag = read_start_tag(html, i);
            i = tag.end;
            if (tag.name == "script") {
                size_t close = find_end_tag(html, i, "script");
                size_t stop = close == std::string_view::npos ? html.size() : close;
                std::string text = normalise_newlines(html.substr(i, stop - i));
                if (!tag.has_src && !text.empty()) scripts.push_back(std::move(text));
                i = stop;
            } else if (is_raw_text(tag.name)) {
                size_t close = find_end_tag(html, i, tag.name);
                i = close == std::string_view::npos ? html.size() : close;
            }
        } else {
            ++i;
        }
    }
    return scripts;
}

}  // namespace pack
