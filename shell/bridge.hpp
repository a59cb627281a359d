#pragma once
// The host bridge between page scripts and the shell: the script injected into the top frame
// of the app's own pages, and the pure reading and writing of the messages it exchanges.
//
// The page posts one JSON text per call through a WebKit script message handler (a
// promise-returning postMessage), answered at once: with the error of a call refused, or
// with kBridgeLater for a call taken, whose answer then comes as a script that calls the
// answer function with the call's id. Each message carries the web view's own random token: the
// injected script keeps it in a closure, so a frame of another origin, which can reach
// window.webkit.messageHandlers but not our top frame's scripts, cannot forge a call.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/invocation.hpp"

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
// A script that delivers one event to the listeners of a page.
std::string emit_script(std::string_view event, std::string_view payload_json);
// A script that hands one reply text to the call of that id.
std::string answer_script(std::string_view id, std::string_view reply);
// The reply text the injected script turns into a resolved or rejected promise.
std::string reply_text(CommandResult result);

}  // namespace shell
