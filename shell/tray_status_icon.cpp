// The stand-in for desktops without a StatusNotifierWatcher: GtkStatusIcon, which legacy
// XEmbed trays show. GTK marks it deprecated; it is the one XEmbed tray client GTK 3 has,
// so its use stays inside this file.
#include <gtk/gtk.h>

#include "shell/tray_impl.hpp"

// Deprecation warnings stay silenced from here to the matching end marker at the file's close, so
// every GtkStatusIcon call below compiles without them.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell {
namespace {

TrayIcon::Impl* impl_of(gpointer data) { return static_cast<TrayIcon::Impl*>(data); }

// GDK numbers buttons 1, 2 and 3 for left, middle and right; any other number, such as 4 or 8, is
// reported as left.
TrayIconEvent::Button button_of(guint button) {
    if (button == 3) return TrayIconEvent::Button::right;
    if (button == 2) return TrayIconEvent::Button::middle;
    return TrayIconEvent::Button::left;
}

// The kind is double_click only for GDK_2BUTTON_PRESS, and the state is up only for a release.
// Root coordinates are truncated to int, and rect keeps its default unless the tray reports the
// icon's geometry.
TrayIconEvent event_of(GtkStatusIcon* icon, GdkEventButton* e) {
    TrayIconEvent event;
    event.kind = e->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::double_click : TrayIconEvent::Kind::click;
    event.button = button_of(e->button);
    event.state = e->type == GDK_BUTTON_RELEASE ? TrayIconEvent::ButtonState::up : TrayIconEvent::ButtonState::down;
    event.x = static_cast<int>(e->x_root);
    event.y = static_cast<int>(e->y_root);
    GdkRectangle area{};
    if (gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr))
        event.rect = {area.x, area.y, area.width, area.height};
    return event;
}

// A triple press is swallowed. A single press of button 3, or of button 1 when menu_on_left_click
// is set, pops the menu. Returning TRUE stops GTK's own handling.
gboolean on_press(GtkStatusIcon* icon, GdkEventButton* e, gpointer data) {
    TrayIcon::Impl& t = *impl_of(data);
    if (e->type == GDK_3BUTTON_PRESS) return TRUE;
    bool menu = e->type == GDK_BUTTON_PRESS &&
                (e->button == 3 || (e->button == 1 && t.config.menu_on_left_click));
    if (menu && t.status_menu) {
        gtk_menu_popup(GTK_MENU(t.status_menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, e->button,
                       e->time);
    }
    // A left press that opened the menu is not reported, but a right press that opened it still
    // is.
    if (!(menu && e->button == 1)) t.icon_event(event_of(icon, e));
    return TRUE;
}

gboolean on_release(GtkStatusIcon* icon, GdkEventButton* e, gpointer data) {
    TrayIcon::Impl& t = *impl_of(data);
    // With menu_on_left_click set, every left release is dropped, matching the press that popped
    // the menu; all other releases are reported.
    if (!(e->button == 1 && t.config.menu_on_left_click)) t.icon_event(event_of(icon, e));
    return TRUE;
}

// One is allocated per menu entry to carry the tray and item id into the activate callback; the
// closure's destroy notify frees it.
struct Choice {
    TrayIcon::Impl* tray;
    std::string id;
};

GtkWidget* build_menu(TrayIcon::Impl& t) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : t.config.menu) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        g_signal_connect_data(
            entry, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* c = static_cast<Choice*>(data);
                c->tray->menu_chosen(c->id);
            }),
            new Choice{&t, item.id}, [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); },
            GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    // ref_sink takes the floating reference, so status_menu owns the menu until destroy_fallback
    // destroys and unrefs it.
    return GTK_WIDGET(g_object_ref_sink(menu));
}

}  // namespace

// The icon and menu are built from config on the first visible call only; hiding before then does
// nothing, and later calls only toggle visibility.
void TrayIcon::Impl::show_fallback(bool visible) {
    if (!status_icon) {
        if (!visible) return;
        status_icon = gtk_status_icon_new_from_pixbuf(config.icon);
        gtk_status_icon_set_tooltip_text(status_icon, config.tooltip.c_str());
        gtk_status_icon_set_title(status_icon, title.c_str());
        gtk_status_icon_set_name(status_icon, config.id.c_str());
        status_menu = build_menu(*this);
        g_signal_connect(status_icon, "button-press-event", G_CALLBACK(on_press), this);
        g_signal_connect(status_icon, "button-release-event", G_CALLBACK(on_release), this);
    }
    gtk_status_icon_set_visible(status_icon, visible);
}

void TrayIcon::Impl::destroy_fallback() {
    if (status_icon) {
        // Handlers are disconnected before the reference is dropped, so none can run with this
        // Impl if the icon lives on elsewhere.
        g_signal_handlers_disconnect_by_data(status_icon, this);
        g_clear_object(&status_icon);
    }
    if (status_menu) {
        // Destroy tears down the items and their Choice data; the unref releases the reference
        // sunk in build_menu.
        gtk_widget_destroy(status_menu);
        g_object_unref(status_menu);
        status_menu = nullptr;
    }
}

bool TrayIcon::fallback_visible() const {
    return impl_->status_icon && gtk_status_icon_get_visible(impl_->status_icon);
}

}  // namespace shell

G_GNUC_END_IGNORE_DEPRECATIONS
