#pragma once
// Loading a subscription: the fetch with the device headers, the body's two routes (JSON, or
// JSON wrapped in lenient Base64), the swap of the server list and the page's items.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/http.hpp"
#include "engine/result.hpp"
#include "engine/server_list.hpp"
#include "shell/app.hpp"

namespace app {

inline constexpr const char* kEmptySubscriptionText = "подписка пуста или в незнакомом формате";
inline constexpr const char* kSubscriptionStatusLead = "сервер подписки ответил ";

// The system's display name from /etc/os-release, read once per process; "Linux" when the
// file has none.
std::string os_pretty_name();
// The same rule on the file's bytes (nothing: the file could not be read).
std::string pretty_name_from(const std::optional<std::string>& os_release);

// The GET that load_subscription hands to http_fetch, with its six headers.
Request subscription_request(const std::string& url, const std::string& hwid);
// The host name as `hostname` prints it, or "Linux PC".
std::string device_model();

// The bytes that the lenient Base64 reading of a subscription gives, or nothing when a
// character is outside the alphabet.
std::optional<std::string> lenient_base64(std::string_view text);
// The servers of a reply body: the JSON route, then the Base64 route.
std::vector<engine::ServerEntry> servers_from_body(std::string_view body);

// "tls · ws", or the network alone when security is empty or "none".
std::string transport_text(const engine::ServerEntry& entry);
// [{"index":…,"name":…,"transport":…}, …]
nlohmann::ordered_json server_list_items(const std::vector<engine::ServerEntry>& servers);

// The whole command: fetch, read, store the list in state.servers, answer the items.
engine::Result<nlohmann::ordered_json> load_subscription(AppState& state, const std::string& url,
                                                          const std::string& hwid);

void run_load_subscription(shell::AppHandle& app, shell::Invocation& call);

}  // namespace app
