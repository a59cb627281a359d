#include "shell/tray.hpp"

#include <set>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/app_core.hpp"
#include "shell/tray_impl.hpp"

namespace shell {
namespace {

// Throws at the first fault found; a repeated id shows up as a failed insert into the set.
void check(const TrayIconConfig& config) {
    if (!config.icon) throw Error("the tray icon has no image");
    std::set<std::string> ids;
    for (const auto& item : config.menu) {
        if (item.id.empty()) throw Error("a tray menu item has no id");
        if (!ids.insert(item.id).second) throw Error("the tray menu has the id " + item.id + " twice");
    }
}

}  // namespace

TrayIcon::Impl::~Impl() {
    stop_item();
    destroy_fallback();
    // Drops the reference build took on the image.
    if (config.icon) g_object_unref(config.icon);
}

void TrayIcon::Impl::menu_chosen(const std::string& id) {
    auto core = app.lock();
    if (core && config.on_menu) config.on_menu(AppHandle(core), TrayMenuEvent{id});
}

void TrayIcon::Impl::icon_event(TrayIconEvent event) {
    event.id = config.id;
    if (!app.expired() && config.on_icon) config.on_icon(*self, event);
}

TrayIcon& TrayIcon::build(AppHandle app, TrayIconConfig config) {
    check(config);
    auto impl = std::make_unique<Impl>();
    impl->app = app.core();
    impl->title = app.context().identity.product_name;
    impl->config = std::move(config);
    // The tray's own reference, so the caller's pixbuf may go away after build.
    impl->config.icon = GDK_PIXBUF(g_object_ref(impl->config.icon));
    std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(impl)));
    // Taken before the move: the core's list owns the icon from here until shutdown.
    TrayIcon& ref = *tray;
    app.core()->trays.push_back(std::move(tray));
    // Without a session bus there is no watcher to wait for.
    if (!ref.impl_->start_item()) ref.impl_->show_fallback(true);
    return ref;
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const { return impl_->config.id; }
AppHandle TrayIcon::app() const { return AppHandle(impl_->app.lock()); }
bool TrayIcon::registered_with_watcher() const { return impl_->registered; }

}  // namespace shell
