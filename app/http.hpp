#pragma once
// The page's HTTP bridge: the page describes a request, the program performs it and answers
// with the status and body of whatever came back. Every status is a reply; only a failed
// exchange is a failure, and then with one fixed text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/result.hpp"
#include "shell/app.hpp"

namespace app {

inline constexpr const char* kUnknownMethodText = "неизвестный метод запроса";
inline constexpr const char* kNoConnectionText = "нет соединения с сервером. Проверьте интернет.";

struct Request {
    std::string method;
    std::string url;
    std::unordered_map<std::string, std::string> headers;
    std::optional<std::string> body;
};

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;
};

// Reads the `request` argument of `command`: an object with method, url and optional headers
// and body, or an array of 2 to 4 elements in that order. Throws shell::ArgumentError.
Request read_request(std::string_view command, const nlohmann::json& args);

// The method uppercased with full Unicode case mapping, or nothing when the result is not an
// HTTP method token.
std::optional<std::string> normalize_method(std::string_view method);
bool is_token(std::string_view text);
// Bytes a header value may hold: everything but the control characters other than tab.
bool is_header_value(std::string_view value);

// One whole exchange with a client of its own (30 s in total, at most 10 redirects).
engine::Result<HttpReply> http_fetch(Request request);

// {"status":…,"body":…}, keys in this order.
nlohmann::ordered_json http_reply_json(const HttpReply& reply);

// The `http` command: reads its argument here and runs the exchange as a task.
void run_http(shell::AppHandle& app, shell::Invocation& call);

}  // namespace app
