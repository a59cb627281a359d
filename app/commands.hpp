#pragma once
// The page's native commands: one table from name to runner, matched byte for byte.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "shell/app.hpp"

namespace app {

struct StatusValues {
    std::uint8_t mode = 0;
    bool can_elevate = false;
    std::uint8_t state = 0;
};

// The shell's command handler: false when the name is not one of ours.
bool dispatch_command(shell::AppHandle app, shell::Invocation& call);

StatusValues status(SharedEngine& engine);
// {"state":…,"mode":…,"can_elevate":…}, keys in this order.
nlohmann::ordered_json status_reply(const StatusValues& values);
void reply_status(shell::Invocation& call, const StatusValues& values);
// Starts xdg-open for an openable_url (app/openable_url.hpp) and does not wait; any other
// text is dropped.
void open_url(const std::string& url);
void quit_app(shell::AppHandle app);

}  // namespace app
