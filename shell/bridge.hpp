#pragma once
// The host bridge between page scripts and the shell: the script injected into the top frame
// of the app's own pages, and the pure reading and writing of the messages it exchanges.
//
// The page posts one JSON text per call through a WebKit script message handler (a
// promise-returning postMessage), answered at once: with the error of a call refused, or
// with kBridgeLater for a call taken, whose answer then comes through the answer function,
// which the shell calls with the call's id and the reply as the function's arguments (see
// kBridgeAnswerCall). Each message carries the web view's own random token: the
// injected script keeps it in a closure, so a frame of another origin, which can reach
// window.webkit.messageHandlers but not our top frame's scripts, cannot forge a call.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/invocation.hpp"

typedef struct _GVariant GVariant;

namespace shell {

inline constexpr std::string_view kBridgeHandlerName = "shellBridge";
inline constexpr std::string_view kBridgeEmitFunction = "__shellBridgeEmit";
inline constexpr std::string_view kBridgeAnswerFunction = "__shellBridgeAnswer";
// The message reply of a call that was taken: its answer follows through the answer function.
inline constexpr std::string_view kBridgeLater = "later";

struct BridgeCall {
    enum class Kind { invoke, operation };
    Kind kind = Kind::invoke;
    std::string token;
    std::string id;    // the page's own, to answer by (empty when the message has none)
    std::string name;  // command name, or operation name such as "window:minimize"
    nlohmann::json args = nlohmann::json::object();
};

// Nothing when the text is not a well-formed bridge message; *error says why.
std::optional<BridgeCall> parse_bridge_call(std::string_view text, std::string* error);

// The script that defines the global shellBridge object.
std::string bridge_script(std::string_view token);

// A script that delivers one event to the listeners of a page. Events are a few short JSON
// texts of the program's own, and a script is quicker to run than a function call.
std::string emit_script(std::string_view event, std::string_view payload_json);

// The body of the function the shell calls in the page to answer a call, with the arguments
// it names: all strings but `coded` and `more`. What an answer carries reaches the page as
// those values, never as part of a script's source: the source is the same every time, the
// web process keeps none of it, and a text costs its size whatever its characters.
//
// The long string a result keeps aside comes in pieces, one call each, the next sent once
// the page has taken the one before: every copy that WebKit makes on the way is then a
// piece's, not the whole string's. The first call carries the reply text and the key; the
// later ones an empty reply. A piece is its text as it stands, or, when it holds a NUL (which
// a GLib string cannot carry) or is not valid UTF-8, the Base64 of its bytes (`coded`), which
// the page reads as UTF-8, each invalid sequence becoming U+FFFD.
inline constexpr std::string_view kBridgeAnswerCall =
    "window.__shellBridgeAnswer && window.__shellBridgeAnswer(id, reply, key, piece, coded, more);";

// The most bytes of the string aside that one call carries.
inline constexpr std::size_t kAnswerPieceBytes = std::size_t{1} << 20;

// Where the string is cut: the end of each piece, at most kAnswerPieceBytes after the one
// before, never where the bytes after the cut could continue a UTF-8 sequence begun before it.
// Each piece read as UTF-8 on its own therefore gives what it gives inside the whole.
std::vector<std::size_t> answer_piece_ends(std::string_view text);

// The calls of kBridgeAnswerCall that carry one answer to the page of the call of that id,
// made one at a time, so that only one piece is copied out at once.
class AnswerCalls {
public:
    AnswerCalls(std::string_view id, CommandResult result);
    // The arguments of the next call (a new reference), or null when all have been made.
    GVariant* next();
    bool done() const { return made_ == ends_.size(); }

private:
    std::string id_;
    std::string reply_;
    std::string key_;
    std::string text_;
    std::vector<std::size_t> ends_;  // at least one, the empty string's 0 included
    std::size_t made_ = 0;
};

// The reply text the injected script turns into a resolved or rejected promise.
std::string reply_text(CommandResult result);

}  // namespace shell
