// The pure half of the HTTP bridge: reading the page's record, the method and header checks,
// the reply's JSON.
#include <algorithm>
#include <array>
#include <utility>

#include "app/http.hpp"
#include "shell/command_args.hpp"

namespace app {
namespace {

constexpr std::string_view kRequestKey = "request";

// What the reader says about one field of the record.
struct FieldReader {
    std::string_view command;

    // Declared [[noreturn]]: every check below relies on it not returning. Each message is
    // reported against this command's `request` argument.
    [[noreturn]] void fail(const std::string& message) const { shell::invalid_arg(command, kRequestKey, message); }
    [[noreturn]] void wrong(std::string_view field, std::string_view expected, const nlohmann::json& v) const {
        fail("field `" + std::string(field) + "`: expected " + std::string(expected) + ", found " +
             shell::json_type_name(v));
    }

    std::string text(std::string_view field, const nlohmann::json& v) const {
        if (!v.is_string()) wrong(field, "a string", v);
        return v.get<std::string>();
    }
    // Header names and values are taken as given. Token and control-character checks are not made
    // here.
    std::unordered_map<std::string, std::string> headers(const nlohmann::json& v) const {
        if (!v.is_object()) wrong("headers", "an object of strings", v);
        std::unordered_map<std::string, std::string> out;
        for (const auto& [name, value] : v.items()) {
            if (!value.is_string()) wrong("headers", "an object of strings", value);
            out.emplace(name, value.get<std::string>());
        }
        return out;
    }
    std::optional<std::string> body(const nlohmann::json& v) const {
        if (v.is_null()) return std::nullopt;
        if (!v.is_string()) wrong("body", "a string or null", v);
        return v.get<std::string>();
    }
};

Request from_object(const FieldReader& r, const nlohmann::json& v) {
    Request req;
    // Both keys are looked up before either type is checked. For {"method":5}, the missing `url`
    // is reported, not the non-string method.
    auto method = v.find("method");
    if (method == v.end()) r.fail("missing field `method`");
    auto url = v.find("url");
    if (url == v.end()) r.fail("missing field `url`");
    req.method = r.text("method", *method);
    req.url = r.text("url", *url);
    if (auto h = v.find("headers"); h != v.end()) req.headers = r.headers(*h);
    // A present `body` of null gives the same nullopt as an absent key.
    if (auto b = v.find("body"); b != v.end()) req.body = r.body(*b);
    return req;
}

Request from_array(const FieldReader& r, const nlohmann::json& v) {
    if (v.size() < 2 || v.size() > 4)
        r.fail("invalid length " + std::to_string(v.size()) + ", expected an array of 2 to 4 elements");
    Request req;
    req.method = r.text("method", v[0]);
    req.url = r.text("url", v[1]);
    if (v.size() > 2) req.headers = r.headers(v[2]);
    if (v.size() > 3) req.body = r.body(v[3]);
    return req;
}

// Non-ASCII letters whose full upper-case mapping is ASCII; every other non-ASCII character
// stays non-ASCII when uppercased and so can never be part of a token.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kAsciiUppercase = {{
    {"\u00DF", "SS"}, {"\u0131", "I"}, {"\u017F", "S"}, {"\uFB00", "FF"}, {"\uFB01", "FI"},
    {"\uFB02", "FL"}, {"\uFB03", "FFI"}, {"\uFB04", "FFL"}, {"\uFB05", "ST"}, {"\uFB06", "ST"},
}};

}  // namespace

Request read_request(std::string_view command, const nlohmann::json& args) {
    const nlohmann::json& v = shell::require_arg(command, args, kRequestKey);
    FieldReader reader{command};
    if (v.is_object()) return from_object(reader, v);
    if (v.is_array()) return from_array(reader, v);
    // No return is needed after this: fail never returns.
    reader.fail("expected an object or an array, found " + shell::json_type_name(v));
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A byte passes if it is an ASCII letter, a digit or one of these punctuation marks. Any
        // byte of 0x80 or above fails.
        if (!alnum && std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

bool is_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::optional<std::string> normalize_method(std::string_view method) {
    std::string out;
    std::size_t i = 0;
    while (i < method.size()) {
        unsigned char c = static_cast<unsigned char>(method[i]);
        if (c < 0x80) {
            // Only a to z shift by 32 to upper case. Other ASCII passes unchanged and is judged by
            // is_token at the end.
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
            ++i;
            continue;
        }
        bool mapped = false;
        for (const auto& [from, to] : kAsciiUppercase) {
            if (method.substr(i).starts_with(from)) {
                out += to;
                i += from.size();
                mapped = true;
                break;
            }
        }
        // Any other non-ASCII character would stay non-ASCII when uppercased, so the whole method
        // is rejected here.
        if (!mapped) return std::nullopt;
    }
    // This catches what the loop let through. An empty method gives an empty token, and "GET X"
    // fails on the blank.
    if (!is_token(out)) return std::nullopt;
    return out;
}

shell::CommandResult http_reply_result(HttpReply reply) {
    // The JSON text holds a null placeholder for the body. The bytes travel separately under the
    // name "body". A 404 gives {"status":404,"body":null} plus that string.
    return shell::CommandResult::with_aside(R"({"status":)" + std::to_string(reply.status) + R"(,"body":null})",
                                            "body", std::move(reply.body));
}

}  // namespace app
