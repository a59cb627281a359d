#include "shell/end_requests.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include "shell/app_core.hpp"

namespace shell {
namespace {

// Handlers keep only a weak hold on the application, so that they never keep it alive.
struct EndHandler {
    std::weak_ptr<AppCore> app;
    std::function<void(AppHandle)> handler;

    bool run() const {
        auto core = app.lock();
        if (!core) return false;
        handler(AppHandle(core));
        return true;
    }
};

gboolean on_signal(gpointer data) {
    static_cast<EndHandler*>(data)->run();
    return G_SOURCE_CONTINUE;  // a second signal goes to the same handler, which ignores it
}

void free_handler(gpointer data) { delete static_cast<EndHandler*>(data); }

#ifdef GDK_WINDOWING_X11
// Xlib has one handler per process; GDK's own ends the process at once.
EndHandler* display_lost_handler = nullptr;

int on_x_io_error(Display*) {
    if (display_lost_handler) display_lost_handler->run();
    std::fflush(nullptr);
    _exit(1);
}
#endif

}  // namespace

void on_termination_signals(const AppHandle& app, std::function<void(AppHandle)> handler) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add_full(G_PRIORITY_HIGH, sig, on_signal, new EndHandler{app.core(), handler}, free_handler);
}

void on_display_lost(const AppHandle& app, std::function<void(AppHandle)> handler) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    delete display_lost_handler;
    display_lost_handler = new EndHandler{app.core(), std::move(handler)};
    XSetIOErrorHandler(on_x_io_error);
#else
    (void)app;
    (void)handler;
#endif
}

}  // namespace shell
