#pragma once
// The tray icon's insides: the StatusNotifierItem side (tray_sni.cpp) and the GtkStatusIcon
// stand-in (tray_status_icon.cpp). Main thread only.
#include <memory>
#include <string>

#include "shell/tray.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GCancellable GCancellable;
typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace shell {

struct TrayIcon::Impl {
    TrayIcon* self = nullptr;
    std::weak_ptr<AppCore> app;
    TrayIconConfig config;
    std::string title;  // the product's name

    // StatusNotifierItem over the session bus.
    GDBusConnection* bus = nullptr;
    std::string bus_name;  // org.kde.StatusNotifierItem-<pid>-<n>
    unsigned item_object = 0, menu_object = 0, name_id = 0, watch_id = 0;
    bool name_acquired = false, watcher_present = false, registered = false;
    GVariant* pixmaps = nullptr;  // a(iiay), ARGB32 in network byte order
    GCancellable* calls = nullptr;  // the registrations under way

    // The stand-in for XEmbed trays, shown while no watcher is there.
    GtkStatusIcon* status_icon = nullptr;
    GtkWidget* status_menu = nullptr;

    ~Impl();

    void menu_chosen(const std::string& id);
    void icon_event(TrayIconEvent event);

    // tray_sni.cpp
    bool start_item();  // false without a session bus
    void stop_item();
    void register_with_watcher();
    // tray_status_icon.cpp
    void show_fallback(bool visible);
    void destroy_fallback();
};

// The dbusmenu id of item n of the menu (the root is 0).
inline int menu_item_dbus_id(std::size_t index) { return static_cast<int>(index) + 1; }

}  // namespace shell
