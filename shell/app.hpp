#pragma once
// The application shell: a GTK main loop, one web-view window per configured window, the
// page server, the host bridge and managed state.
//
// Life of an application: Builder::build initialises GTK on the calling (main) thread and
// then the registered components in registration order; App::run starts the event loop,
// creates the configured windows when the loop is ready, lets each visible one draw its first
// frame, starts their pages loading, calls the setup hook, and returns the exit code once
// AppHandle::exit has been asked for. Closing windows never ends the
// application by itself: a program with a tray lives on without them.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/invocation.hpp"
#include "shell/state_store.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace shell {

class AppCore;
class Component;
class TaskRunner;
class TrayIcon;
class Window;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A cheap, copyable reference to the running application, usable from any thread for the
// thread-safe parts (state, emit, exit) and on the main thread for the rest.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    template <class T>
    bool manage(std::shared_ptr<T> value) const { return store().manage(std::move(value)); }
    template <class T>
    std::shared_ptr<T> state() const { return store().get<T>(); }

    const Context& context() const;
    // Sends an event to every web view showing the app's own pages. Any thread.
    void emit(std::string_view event, std::string payload_json) const;
    void emit_to(std::string_view label, std::string_view event, std::string payload_json) const;
    // Asks the event loop to end; App::run then returns code. When the loop is no longer
    // running, the process ends here with that code.
    void exit(int code) const;

    // The runner of the application's command tasks. Any thread.
    const TaskRunner& tasks() const;

    // Runs on the main thread when the application winds down, after the event loop has
    // ended and before the windows and components go; in the order registered, each once.
    // Main thread.
    void at_wind_down(std::function<void(AppHandle)> step) const;

    // Main thread only.
    Window* window(std::string_view label) const;
    std::vector<Window*> windows() const;
    GdkPixbuf* default_window_icon() const;  // owned by the application; may be null
    TrayIcon* tray(std::string_view id) const;

    // The registered component of type T, or nullptr. Components live as long as the
    // application; the list is fixed once it is built.
    template <class T>
    T* component() const {
        for (Component* c : components())
            if (auto* t = dynamic_cast<T*>(c)) return t;
        return nullptr;
    }

    // Runs work on a thread of its own and returns when it has finished, while the event
    // loop goes on: windows draw and pages load. Meant for the setup hook's waits on outside
    // programs; page calls and close requests that arrive meanwhile are held until the hook
    // has returned. Outside the setup hook work simply runs here. An exception from work is
    // rethrown here.
    void run_off_main_thread(const std::function<void()>& work) const;

    std::optional<std::filesystem::path> resource_dir() const;
    // The per-user data directory of the app's identifier (where website data lives).
    std::filesystem::path data_dir() const;

    // The shell's insides, for the shell's own components.
    const std::shared_ptr<AppCore>& core() const { return core_; }

private:
    StateStore& store() const;
    std::vector<Component*> components() const;
    std::shared_ptr<AppCore> core_;
};

// Called on the main thread for every page command. Returns false when the command is not
// one of the program's; the shell then rejects it as unknown. A handler that returns true
// has answered inv or taken it (moved it into a task).
using CommandHandler = std::function<bool(AppHandle, Invocation&)>;
// The setup hook; an error text is fatal.
using SetupHook = std::function<std::optional<std::string>(AppHandle)>;

// A part of the platform that joins the application when it is built (single-instance
// guard, updater, …), before any window exists.
class Component {
public:
    virtual ~Component() = default;
    virtual std::string name() const = 0;
    // Main thread, in registration order. An error text stops the build.
    virtual std::optional<std::string> initialize(AppHandle app) = 0;
    // Main thread, when the event loop has ended.
    virtual void shutdown() {}
};

class App {
public:
    ~App();
    AppHandle handle() const;
    // Creates the configured windows and runs the setup hook. run() does this itself; tests
    // call it and then drive the main context themselves.
    void start();
    // start(), the event loop, then the wind-down. Returns the exit code.
    int run();
    // Whether AppHandle::exit has been asked for, and with which code.
    bool exit_requested() const;
    int exit_code() const;
    // Destroys the windows and shuts the components down. Idempotent.
    void shut_down();

private:
    friend class Builder;
    App() = default;
    std::shared_ptr<AppCore> core_;
    bool started_ = false;
};

class Builder {
public:
    Builder& component(std::unique_ptr<Component> c);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    // Throws Error when GTK cannot start or a component fails.
    std::unique_ptr<App> build(std::shared_ptr<const Context> context);

private:
    std::vector<std::unique_ptr<Component>> components_;
    SetupHook setup_;
    CommandHandler handler_;
};

}  // namespace shell
