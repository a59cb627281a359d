#pragma once
// The application's insides, shared by every AppHandle. The GTK and WebKit objects in it are
// touched only on the main thread and released by App::shut_down there. The managed state is
// not: a task still running after the wind-down may hold the last reference to a value, so
// a value's destruction must be safe on any thread (the program stops its engine in a
// wind-down step, on the main thread, so that nothing of it is left for a destructor).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/task.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

typedef struct _GMainLoop GMainLoop;

namespace shell {

class AppCore {
public:
    std::shared_ptr<const Context> context;
    StateStore store;
    CommandHandler handler;
    SetupHook setup;
    std::vector<std::unique_ptr<Component>> components;
    std::weak_ptr<AppCore> self;
    TaskRunner tasks;

    // From App::start until App::shut_down: exit requests are carried by the event loop.
    std::atomic<bool> live{false};
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_code{0};

    // Main thread only.
    std::vector<std::unique_ptr<Window>> windows;
    std::vector<std::unique_ptr<TrayIcon>> trays;
    // Until the setup hook has returned, page calls and close requests wait in their window.
    bool setup_done = false;
    WebKitWebContext* web_context = nullptr;
    GdkPixbuf* icon = nullptr;
    GMainLoop* loop = nullptr;
    std::vector<std::function<void(AppHandle)>> wind_down;

    AppHandle handle() { return AppHandle(self.lock()); }
    std::string origin() const { return context->scheme + "://localhost"; }
    Window* find_window(std::string_view label) const;
    void emit(std::string_view label_or_empty, std::string_view event, const std::string& payload_json);
    void forget_window(Window* w);
    bool owns_window(const Window* w) const;
};

// The web context with the app's page server and persistent website data.
WebKitWebContext* create_web_context(const std::shared_ptr<const Context>& context,
                                     const std::filesystem::path& data_dir,
                                     const std::filesystem::path& cache_dir);

}  // namespace shell
