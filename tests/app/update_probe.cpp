// The program as its entry assembles it (single-instance guard, setup_app, the command
// table), with the updater pointed at a test's server through PROBE_ENDPOINT and
// PROBE_PUBKEY. With PROBE_INSTALL set it asks for the update itself once it is set up, as
// the page's update button would, and prints a failed answer on standard error.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/commands.hpp"
#include "app/config/packaged_context.hpp"
#include "app/main_window.hpp"
#include "app/setup.hpp"
#include "gui_page_assets.hpp"
#include "shell/app.hpp"
#include "shell/single_instance.hpp"

namespace {

std::optional<std::string> setup_then_install(shell::AppHandle app) {
    std::optional<std::string> error = app::setup_app(app);
    if (!error && std::getenv("PROBE_INSTALL")) {
        shell::Invocation call("install_update", nlohmann::json::object(), "main", [](shell::CommandResult r) {
            std::fprintf(stderr, "install_update answered: %s\n", r.text.c_str());
        });
        app::dispatch_command(app, call);
    }
    return error;
}

}  // namespace

int main(int argc, char** argv) {
    const char* endpoint = std::getenv("PROBE_ENDPOINT");
    const char* pubkey = std::getenv("PROBE_PUBKEY");
    if (!endpoint || !pubkey) {
        std::fprintf(stderr, "update_probe: PROBE_ENDPOINT and PROBE_PUBKEY are needed\n");
        return 2;
    }
    shell::Builder builder;
    builder.component(std::make_unique<shell::SingleInstance>(std::vector<std::string>(argv, argv + argc),
                                                              app::on_second_instance));
    builder.setup(setup_then_install);
    builder.invoke_handler(app::dispatch_command);
    std::shared_ptr<shell::Context> context = app::packaged_context(assets::gui_page_assets());
    context->updater = shell::UpdaterSettings{{endpoint}, pubkey};
    return builder.build(std::move(context))->run();
}
