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
#include <optional>
#include <string>
#include <string_view>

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
// it names, all strings but `marked`. What an answer carries reaches the page as those
// values, never as part of a script's source: the source is the same every time, the web
// process keeps none of it, and a text costs its size whatever its characters.
inline constexpr std::string_view kBridgeAnswerCall =
    "window.__shellBridgeAnswer && window.__shellBridgeAnswer(id, reply, key, text, marked);";
// The arguments of kBridgeAnswerCall for the call of that id: the reply text, and the string
// the result kept aside with its key (both empty when there is none). A new reference.
GVariant* answer_arguments(std::string_view id, CommandResult result);
// The reply text the injected script turns into a resolved or rejected promise.
std::string reply_text(CommandResult result);

}  // namespace shell
