/*
 * Keeps one application's shared state in an AppCore, which AppHandle copies reach and post work
 * to through dispatch, while App drives the GLib main loop over it and Builder assembles it.
 * Builder::build initialises GTK, moves the hooks and components into a fresh core and initialises
 * each component. App::run posts start as the loop's first work; start creates the windows, waits
 * briefly for first frames, loads pages, runs the setup hook and releases each window. shut_down,
 * from run or the destructor, runs once and tears down in reverse of that order.
 */
#include "shell/app.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_core.hpp"
#include "shell/dispatch.hpp"
#include "shell/resource_dir.hpp"
#include "shell/user_data_dir.hpp"

namespace shell {

// --- AppCore -----------------------------------------------------------------------------

Window* AppCore::find_window(std::string_view label) const {
    // Only entries whose GTK window still exists count, so a labelled entry whose widget is gone
    // is skipped; the first live match wins.
    for (const auto& w : windows)
        if (w->label() == label && w->gtk_window()) return w.get();
    return nullptr;
}

void AppCore::emit(std::string_view label, std::string_view event, const std::string& payload_json) {
    // An empty label reaches every live window; any other label reaches only windows with exactly
    // that label.
    for (const auto& w : windows)
        if (w->gtk_window() && (label.empty() || w->label() == label)) w->emit(event, payload_json);
}

void AppCore::forget_window(Window* gone) {
    std::erase_if(windows, [gone](const std::unique_ptr<Window>& w) { return w.get() == gone; });
}

bool AppCore::owns_window(const Window* w) const {
    return std::any_of(windows.begin(), windows.end(), [w](const std::unique_ptr<Window>& own) { return own.get() == w; });
}

// --- AppHandle ---------------------------------------------------------------------------

StateStore& AppHandle::store() const { return core_->store; }
const Context& AppHandle::context() const { return *core_->context; }

void AppHandle::emit(std::string_view event, std::string payload_json) const {
    // The posted work holds its own copies of the event name and payload, so it does not depend on
    // the caller's buffers once this returns.
    dispatch([core = core_, event = std::string(event), payload = std::move(payload_json)] {
        core->emit({}, event, payload);
    });
}

void AppHandle::emit_to(std::string_view label, std::string_view event, std::string payload_json) const {
    dispatch([core = core_, label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
        // An empty label is dropped here, where AppCore::emit would take it to mean every window.
        if (!label.empty()) core->emit(label, event, payload);
    });
}

void AppHandle::exit(int code) const {
    // The code is stored first so that run returns it once the loop quits.
    core_->exit_code = code;
    if (core_->live) {
        core_->exit_requested = true;
        dispatch([core = core_] {
            if (core->loop) g_main_loop_quit(core->loop);
        });
        return;
    }
    // The event loop is gone: nobody would run a posted request.
    std::fflush(nullptr);
    std::_Exit(code);
}

const TaskRunner& AppHandle::tasks() const { return core_->tasks; }

void AppHandle::at_wind_down(std::function<void(AppHandle)> step) const {
    core_->wind_down.push_back(std::move(step));
}

Window* AppHandle::window(std::string_view label) const { return core_->find_window(label); }

std::vector<Window*> AppHandle::windows() const {
    std::vector<Window*> out;
    for (const auto& w : core_->windows)
        if (w->gtk_window()) out.push_back(w.get());
    return out;
}

GdkPixbuf* AppHandle::default_window_icon() const { return core_->icon; }

TrayIcon* AppHandle::tray(std::string_view id) const {
    for (const auto& t : core_->trays)
        if (t->id() == id) return t.get();
    return nullptr;
}

std::vector<Component*> AppHandle::components() const {
    std::vector<Component*> out;
    for (const auto& c : core_->components) out.push_back(c.get());
    return out;
}

void AppHandle::run_off_main_thread(const std::function<void()>& work) const {
    // Once setup is over, the work runs inline on the calling thread; until then it runs on a
    // worker while this thread keeps iterating the default main context, so that context's sources
    // are still dispatched until the worker ends.
    if (core_->setup_done) return work();
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        // Wakes the blocking iteration so the done flag is read again instead of sleeping until
        // some unrelated event.
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    worker.join();
    // An exception from the work crosses to this thread and is rethrown here, after the join.
    if (failure) std::rethrow_exception(failure);
}

std::optional<std::filesystem::path> AppHandle::resource_dir() const {
    return resolve_resource_dir(current_executable(), std::getenv("APPDIR"), core_->context->identity.package_name);
}

std::filesystem::path AppHandle::data_dir() const {
    if (core_->context->data_dir) return *core_->context->data_dir;
    return user_data_dir(core_->context->identity.identifier);
}

// --- App ---------------------------------------------------------------------------------

namespace {

constexpr guint kFirstFrameWaitMs = 250;

// A web view drawn for the first time while its web process is still starting waits for
// that process's first update, up to 500 ms; when the process is itself waiting on this
// thread at that moment, the whole wait is spent and the page comes that much later. A
// first frame drawn before the page starts loading never meets a web process. Bounded, for
// a display that never exposes the window.
void await_first_frames(const std::vector<std::unique_ptr<Window>>& windows) {
    // A window is waited for only while it has a GTK window, is configured visible and has not yet
    // been drawn.
    auto pending = [&] {
        return std::any_of(windows.begin(), windows.end(), [](const std::unique_ptr<Window>& w) {
            return w->gtk_window() && w->config().visible && !w->drawn();
        });
    };
    if (!pending()) return;
    bool timed_out = false;
    // The timer sets the flag through a pointer to this local; it is removed below when the frames
    // came first, so it cannot fire after this frame has returned.
    guint timer = g_timeout_add(
        kFirstFrameWaitMs,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (pending() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(timer);
}

}  // namespace

App::~App() { shut_down(); }

AppHandle App::handle() const { return AppHandle(core_); }

void App::start() {
    if (started_) return;
    started_ = true;
    AppCore& core = *core_;
    core.live = true;
    AppHandle app = handle();
    // The cache sits beside the website data: both then follow the user, never the working
    // directory, whatever the XDG variables hold. Both are made the user's alone before the
    // web view writes there, as is everything an earlier version left in the data directory.
    std::filesystem::path data = app.data_dir();
    for (const auto& dir : {data, data / "webview", data / "cache", data / "cache" / "webview"}) make_private_dir(dir);
    narrow_to_owner_within(data);
    core.web_context = create_web_context(core.context, data / "webview", data / "cache" / "webview");
    for (const auto& config : core.context->windows) {
        if (!config.create) continue;
        core.windows.push_back(std::make_unique<Window>(core, config, core.web_context));
    }
    // Frames are awaited before any page loads, so each first frame is drawn before a load can
    // start.
    await_first_frames(core.windows);
    for (const auto& w : core.windows)
        if (w->gtk_window()) w->load(w->config().url);
    if (core.setup) {
        // A setup error ends the process with status 1 at once, without reaching run's shut_down.
        if (auto err = core.setup(app)) {
            std::fprintf(stderr, "error while running setup hook: %s\n", err->c_str());
            std::exit(1);
        }
    }
    core.setup_done = true;
    std::vector<Window*> waiting;
    // The loop walks a copy of the pointers rather than core.windows itself, so a change to that
    // vector during a release does not disturb it.
    for (const auto& w : core.windows) waiting.push_back(w.get());
    for (Window* w : waiting) w->release_held();
}

int App::run() {
    core_->loop = g_main_loop_new(nullptr, FALSE);
    // Windows and the setup hook come once the loop runs, as its first work.
    dispatch([this] { start(); });
    if (!core_->exit_requested) g_main_loop_run(core_->loop);
    shut_down();
    return core_->exit_code;
}

bool App::exit_requested() const { return core_->exit_requested; }
int App::exit_code() const { return core_->exit_code; }

void App::shut_down() {
    // The exchange makes this run once: whichever of run and the destructor comes second finds
    // live already false.
    if (!core_ || !core_->live.exchange(false)) return;
    AppCore& core = *core_;
    // Wind-down steps run first, while windows, trays and components still exist; the list is
    // moved out, so a step added during these calls is not run.
    for (auto& step : std::exchange(core.wind_down, {})) step(handle());
    core.tasks.close();
    core.trays.clear();
    core.windows.clear();
    for (auto it = core.components.rbegin(); it != core.components.rend(); ++it) (*it)->shutdown();
    if (core.web_context) g_clear_object(&core.web_context);
    if (core.icon) g_clear_object(&core.icon);
    if (core.loop) {
        g_main_loop_unref(core.loop);
        core.loop = nullptr;
    }
}

// --- Builder -----------------------------------------------------------------------------

Builder& Builder::component(std::unique_ptr<Component> c) {
    components_.push_back(std::move(c));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

namespace {

GdkPixbuf* icon_pixbuf(const RgbaImage& image) {
    // Only positive sizes with exactly four bytes per pixel pass: a 2×3 image needs 24 bytes, and
    // any other size gives null, which build turns into an error.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    // Rows are packed without padding, so the stride is width times four.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                  image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

std::unique_ptr<App> Builder::build(std::shared_ptr<const Context> context) {
    if (!context) throw Error("no context");
    if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display (GTK failed to initialise)");
    tolerate_vanished_windows();
    std::unique_ptr<App> app(new App());
    auto core = std::make_shared<AppCore>();
    core->self = core;
    core->context = std::move(context);
    core->handler = std::move(handler_);
    core->setup = std::move(setup_);
    core->components = std::move(components_);
    if (core->context->default_window_icon) {
        core->icon = icon_pixbuf(*core->context->default_window_icon);
        if (!core->icon) throw Error("the default window icon is not a complete RGBA image");
    }
    if (std::any_of(core->context->windows.begin(), core->context->windows.end(),
                    [](const WindowConfig& w) { return w.dark_theme; }))
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    app->core_ = core;
    AppHandle handle = app->handle();
    // Components initialise in registration order; the first error throws, and the ones after it
    // are never initialised.
    for (auto& c : core->components)
        if (auto err = c->initialize(handle)) throw Error("component " + c->name() + ": " + *err);
    return app;
}

}  // namespace shell
