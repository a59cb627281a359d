#pragma once
// The page's HTTP bridge: the page describes a request, the program performs it and answers
// with the status and body of whatever came back. Every status is a reply; only a failed
// exchange (or a body past the limit) is a failure, each with its fixed text.
#include <cstddef>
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
inline constexpr const char* kReplyTooLargeText = "ответ сервера слишком большой: больше 32 МБ";

// The most a reply body may hold once decoded. The largest real reply is a subscription of
// a few megabytes; this leaves ample room above that while a gzip bomb or an endless body
// stops here instead of taking the machine's memory.
inline constexpr std::size_t kMaxReplyBody = std::size_t{32} << 20;  // the "32 МБ" of the text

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

// What the reply's body holds: its bytes read as UTF-8 text, each invalid sequence U+FFFD
// (text), or the bytes as they came (bytes), for a reader that does that reading itself.
enum class BodyAs { text, bytes };

// One whole exchange with a client of its own (30 s in total, at most 10 redirects, each hop
// through the proxy of its own scheme). Only the final server's complete reply head makes a
// reply; a body past kMaxReplyBody fails with kReplyTooLargeText.
engine::Result<HttpReply> http_fetch(Request request, BodyAs as = BodyAs::text);

// The command's reply {"status":…,"body":…}, keys in this order: the body, which may be many
// megabytes of any bytes, goes to the page as a string of its own beside the JSON text, and
// the bridge has the page read it as UTF-8 (invalid sequences as U+FFFD), as text would be.
shell::CommandResult http_reply_result(HttpReply reply);

// The `http` command: reads its argument here and runs the exchange as a task.
void run_http(shell::AppHandle& app, shell::Invocation& call);

}  // namespace app
