// The program as its entry assembles it (single-instance guard, setup_app, the command
// table), with the updater pointed at a test's server through PROBE_ENDPOINT and
// PROBE_PUBKEY. With PROBE_INSTALL set it asks for the update itself once it is set up, as
// the page's update button would, and prints a failed answer on standard error. With
// PROBE_QUIT_WHEN set to a path it quits as the page's "Выйти полностью" does once a file
// stands there.
#include <glib.h>
#include <unistd.h>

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

void call(shell::AppHandle app, const char* command) {
    shell::Invocation call(command, nlohmann::json::object(), "main", [command](shell::CommandResult r) {
        if (!r.ok) std::fprintf(stderr, "%s answered: %s\n", command, r.text.c_str());
    });
    app::dispatch_command(app, call);
}

void quit_when(shell::AppHandle app, const char* path) {
    struct Watch {
        shell::AppHandle app;
        std::string path;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            if (access(w->path.c_str(), F_OK) != 0) return G_SOURCE_CONTINUE;
            call(w->app, "quit_app");
            return G_SOURCE_REMOVE;
        },
        new Watch{app, path}, [](gpointer data) { delete static_cast<Watch*>(data); });
}

std::optional<std::string> setup_then_install(shell::AppHandle app) {
    std::optional<std::string> error = app::setup_app(app);
    if (!error && std::getenv("PROBE_INSTALL")) call(app, "install_update");
    if (!error && std::getenv("PROBE_QUIT_WHEN")) quit_when(app, std::getenv("PROBE_QUIT_WHEN"));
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
