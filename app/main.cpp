// The program's entry: the shell application with its setup hook and command dispatcher,
// the generated context built on a start-up thread with an 8 MiB stack.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/config/packaged_context.hpp"
#include "app/main_window.hpp"
#include "app/quit.hpp"
#include "app/setup.hpp"
#include "shell/app.hpp"
#include "shell/end_requests.hpp"
#include "shell/task.hpp"
#include "shell/single_instance.hpp"
#include "ui_assets.hpp"

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

struct ContextBuild {
    std::shared_ptr<shell::Context> context;
    std::string error;
};

void* build_context(void* arg) {
    auto* out = static_cast<ContextBuild*>(arg);
    try {
        out->context = app::packaged_context(assets::ui_assets());
    } catch (const std::exception& e) {
        out->error = e.what();
    } catch (...) {
        out->error = "unknown error";
    }
    return nullptr;
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(101);
}

std::shared_ptr<shell::Context> context_on_startup_thread() {
    ContextBuild build;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread;
    int err = pthread_attr_setstacksize(&attr, kStartupStack);
    if (err == 0) err = pthread_create(&thread, &attr, build_context, &build);
    pthread_attr_destroy(&attr);
    if (err != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
    pthread_join(thread, nullptr);
    if (!build.context) {
        std::fprintf(stderr, "failed to create the generated context: %s\n", build.error.c_str());
        std::exit(101);
    }
    return build.context;
}

}  // namespace

int main(int argc, char** argv) {
    shell::Builder builder;
    // The guard runs first when the application is built: a second start ends there.
    builder.component(std::make_unique<shell::SingleInstance>(std::vector<std::string>(argv, argv + argc),
                                                              app::on_second_instance));
    // The updater needs nothing when the application is built: check_update and
    // install_update make a fresh one from the packaged configuration on every call.
    builder.setup(app::setup_app);
    builder.invoke_handler(app::dispatch_command);
    std::shared_ptr<shell::Context> context = context_on_startup_thread();
    try {
        std::unique_ptr<shell::App> application = builder.build(std::move(context));
        // However the program is ended from outside, what it set up on the machine goes first.
        shell::on_termination_signals(application->handle(), app::request_quit);
        shell::on_display_lost(application->handle(), [](shell::AppHandle app) { app::quit_at_once(app, 1); });
        int code = application->run();
        // Tasks are never joined: one still running must not meet the static destructors.
        if (application->handle().tasks().live() > 0) {
            std::fflush(nullptr);
            _exit(code);
        }
        return code;
    } catch (const std::exception& e) {
        fatal(std::string("не удалось запустить приложение: ") + e.what());
    }
}
