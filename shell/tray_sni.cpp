// The StatusNotifierItem and its com.canonical.dbusmenu menu, from the freedesktop/KDE
// interface descriptions. Calls arrive on the main context: the objects are exported from
// the main thread.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "shell/tray_impl.hpp"

namespace shell {
namespace {

// Used as both the bus name and the interface name of the RegisterStatusNotifierItem call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Each tray icon exports at these same fixed paths; the Menu property reports kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// icon_pixmaps makes one square image per size here, in this order, skipping any size whose
// scaling fails.
constexpr int kIconSizes[] = {22, 32, 44, 64};

// Introspection data for the item object: item_get answers its properties and item_method its four
// methods.
const char kItemXml[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "</method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/>"
    "</method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// Introspection data for the menu object: menu_method answers its seven methods and menu_get its
// four properties.
const char kMenuXml[] =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg name='parentId' type='i' direction='in'/>"
    "<arg name='recursionDepth' type='i' direction='in'/><arg name='propertyNames' type='as' direction='in'/>"
    "<arg name='revision' type='u' direction='out'/><arg name='layout' type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg name='ids' type='ai' direction='in'/>"
    "<arg name='propertyNames' type='as' direction='in'/><arg name='properties' type='a(ia{sv})' direction='out'/>"
    "</method>"
    "<method name='GetProperty'><arg name='id' type='i' direction='in'/><arg name='name' type='s' direction='in'/>"
    "<arg name='value' type='v' direction='out'/></method>"
    "<method name='Event'><arg name='id' type='i' direction='in'/><arg name='eventId' type='s' direction='in'/>"
    "<arg name='data' type='v' direction='in'/><arg name='timestamp' type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg name='events' type='a(isvu)' direction='in'/>"
    "<arg name='idErrors' type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg name='id' type='i' direction='in'/>"
    "<arg name='needUpdate' type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg name='ids' type='ai' direction='in'/>"
    "<arg name='updatesNeeded' type='ai' direction='out'/><arg name='idErrors' type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg name='updatedProps' type='a(ia{sv})'/>"
    "<arg name='removedProps' type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg name='revision' type='u'/><arg name='parent' type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg name='id' type='i'/><arg name='timestamp' type='u'/></signal>"
    "</interface></node>";

// The parsed node is never freed, so the returned interface info stays valid for the whole
// process; each XML above holds exactly one interface.
GDBusInterfaceInfo* interface_of(const char* xml) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);  // kept for the process
    return node->interfaces[0];
}

// A function-local static, so the XML is parsed once, on the first call.
GDBusInterfaceInfo* item_interface() {
    static GDBusInterfaceInfo* info = interface_of(kItemXml);
    return info;
}

GDBusInterfaceInfo* menu_interface() {
    static GDBusInterfaceInfo* info = interface_of(kMenuXml);
    return info;
}

// The user data handed to every callback here is the Impl given to register_object, own_name,
// watch_name or the registration call.
TrayIcon::Impl* impl_of(gpointer data) { return static_cast<TrayIcon::Impl*>(data); }

// One image per size, each pixel as A, R, G, B bytes (network byte order ARGB32).
GVariant* icon_pixmaps(GdkPixbuf* source) {
    // With FALSE no colour turns transparent; the result always has four channels, which the x * 4
    // stride below relies on.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
    GVariantBuilder images;
    g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
    for (int size : kIconSizes) {
        // Scales to exactly size by size, so a non-square source is stretched.
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(rgba, size, size, GDK_INTERP_BILINEAR);
        if (!scaled) continue;
        const guint8* pixels = gdk_pixbuf_read_pixels(scaled);
        int stride = gdk_pixbuf_get_rowstride(scaled);
        std::vector<guint8> argb;
        argb.reserve(static_cast<std::size_t>(size) * size * 4);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // Rows may be padded, so the row offset uses the rowstride rather than size * 4.
                const guint8* p = pixels + y * stride + x * 4;
                // RGBA becomes ARGB: a pixel R=10, G=20, B=30, A=255 is written as 255, 10, 20,
                // 30.
                argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
            }
        }
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&images, "(ii@ay)", size, size, bytes);
        g_object_unref(scaled);
    }
    g_object_unref(rgba);
    // Sinks the floating array into a strong reference, which Impl::pixmaps holds until stop_item.
    return g_variant_ref_sink(g_variant_builder_end(&images));
}

// An empty image list for the properties that have no picture; floating, so whoever adds it takes
// it.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Returns a new value for GDBus to send, or an extra reference to the cached pixmaps; any name not
// matched here falls to the empty string.
GVariant* item_property(TrayIcon::Impl& t, const char* name) {
    auto is = [name](const char* n) { return std::strcmp(name, n) == 0; };
    if (is("Category")) return g_variant_new_string("ApplicationStatus");
    if (is("Id")) return g_variant_new_string(t.config.id.c_str());
    if (is("Title")) return g_variant_new_string(t.title.c_str());
    if (is("Status")) return g_variant_new_string("Active");
    if (is("WindowId")) return g_variant_new_int32(0);
    // GDBus takes ownership of the returned value, so the cached pixmaps get a reference of their
    // own.
    if (is("IconPixmap")) return g_variant_ref(t.pixmaps);
    if (is("OverlayIconPixmap") || is("AttentionIconPixmap")) return no_pixmaps();
    if (is("ToolTip"))
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), t.config.tooltip.c_str(), "");
    // Tells the host to prefer showing the menu over calling Activate on a primary click.
    if (is("ItemIsMenu")) return g_variant_new_boolean(t.config.menu_on_left_click);
    if (is("Menu")) return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon, overlay and attention names: pixmaps only
}

// Every method gets an empty reply first; Scroll then ends there, and the other three become a
// click event whose button tells which one came, with the kind and state left at their defaults.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* inv, gpointer data) {
    TrayIcon::Impl& t = *impl_of(data);
    // Answered before the handler runs, as Event is, so the handler may block or end the program
    // without leaving the host waiting.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (std::strcmp(method, "Scroll") == 0) return;
    gint32 x = 0, y = 0;
    // ContextMenu, Activate and SecondaryActivate all take (ii).
    g_variant_get(params, "(ii)", &x, &y);
    TrayIconEvent event;
    event.x = x;
    event.y = y;
    // The host shows the menu itself on ContextMenu; the program hears a right click.
    if (std::strcmp(method, "Activate") == 0) event.button = TrayIconEvent::Button::left;
    else if (std::strcmp(method, "SecondaryActivate") == 0) event.button = TrayIconEvent::Button::middle;
    else event.button = TrayIconEvent::Button::right;
    t.icon_event(event);
}

GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                   gpointer data) {
    return item_property(*impl_of(data), name);
}

// --- the menu ----------------------------------------------------------------------------

// dbusmenu labels take "_" as the mnemonic mark; a plain underscore is written twice.
std::string menu_label(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// An empty list of names means every property; otherwise the name is looked up linearly.
bool wanted(GVariant* names, const char* name) {
    if (g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
        const gchar* n = nullptr;
        g_variant_get_child(names, i, "&s", &n);
        if (std::strcmp(n, name) == 0) return true;
    }
    return false;
}

// The properties of the root (id 0) or of item id; false for an unknown id.
bool menu_properties(TrayIcon::Impl& t, int id, GVariant* names, GVariantBuilder* out) {
    g_variant_builder_init(out, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        if (wanted(names, "children-display")) g_variant_builder_add(out, "{sv}", "children-display",
                                                                      g_variant_new_string("submenu"));
        return true;
    }
    if (id < 1 || static_cast<std::size_t>(id) > t.config.menu.size()) return false;
    const TrayMenuItem& item = t.config.menu[static_cast<std::size_t>(id) - 1];
    if (wanted(names, "type")) g_variant_builder_add(out, "{sv}", "type", g_variant_new_string("standard"));
    if (wanted(names, "label"))
        g_variant_builder_add(out, "{sv}", "label", g_variant_new_string(menu_label(item.text).c_str()));
    if (wanted(names, "enabled")) g_variant_builder_add(out, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    if (wanted(names, "visible")) g_variant_builder_add(out, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return true;
}

// Only the root has children; items never recurse. Depth 0 gives the root alone, and a negative
// depth (-1) still reaches the items, since only the root looks at depth.
GVariant* layout_node(TrayIcon::Impl& t, int id, int depth, GVariant* names) {
    GVariantBuilder props;
    menu_properties(t, id, names, &props);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
        for (std::size_t i = 0; i < t.config.menu.size(); ++i)
            g_variant_builder_add(&children, "v", layout_node(t, menu_item_dbus_id(i), depth - 1, names));
    }
    // Passing the builders by address makes g_variant_new end them into the a{sv} and av parts.
    return g_variant_new("(ia{sv}av)", id, &props, &children);
}

// Valid ids run from 0, the root, through the number of items.
bool known_id(TrayIcon::Impl& t, int id) { return id >= 0 && static_cast<std::size_t>(id) <= t.config.menu.size(); }

// A click on an item; every other event (hovered, opened, closed, …) means nothing here.
void menu_event(TrayIcon::Impl& t, int id, const char* event) {
    // id 0 is the root, which cannot be clicked.
    if (std::strcmp(event, "clicked") != 0 || id < 1 || !known_id(t, id)) return;
    t.menu_chosen(t.config.menu[static_cast<std::size_t>(id) - 1].id);
}

void return_unknown_id(GDBusMethodInvocation* inv, int id) {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* inv, gpointer data) {
    TrayIcon::Impl& t = *impl_of(data);
    auto is = [method](const char* n) { return std::strcmp(method, n) == 0; };
    if (is("GetLayout")) {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        // @as yields a referenced value, released after the reply.
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        if (!known_id(t, parent)) return_unknown_id(inv, parent);
        else g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", 1u,
                                                                      layout_node(t, parent, depth, names)));
        g_variant_unref(names);
    } else if (is("GetGroupProperties")) {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(params, "(@ai@as)", &ids, &names);
        std::vector<int> wanted_ids;
        for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
            gint32 id = 0;
            g_variant_get_child(ids, i, "i", &id);
            wanted_ids.push_back(id);
        }
        // An empty id list means the root and every item.
        if (wanted_ids.empty())
            for (std::size_t i = 0; i <= t.config.menu.size(); ++i) wanted_ids.push_back(static_cast<int>(i));
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        for (int id : wanted_ids) {
            GVariantBuilder props;
            // An unknown id is left out of the answer; its builder was initialised anyway, so it
            // is cleared.
            if (menu_properties(t, id, names, &props)) g_variant_builder_add(&out, "(ia{sv})", id, &props);
            else g_variant_builder_clear(&props);
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
        g_variant_unref(ids);
        g_variant_unref(names);
    } else if (is("GetProperty")) {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        // An empty name list makes menu_properties fill in every property; the wanted one is then
        // looked up in the finished dictionary.
        GVariant* all = g_variant_new_strv(nullptr, 0);
        GVariantBuilder props;
        GVariant* value = nullptr;
        if (menu_properties(t, id, all, &props)) {
            GVariant* dict = g_variant_ref_sink(g_variant_builder_end(&props));
            value = g_variant_lookup_value(dict, name, nullptr);
            g_variant_unref(dict);
        } else {
            g_variant_builder_clear(&props);
        }
        // The floating list is sunk only to be dropped.
        g_variant_unref(g_variant_ref_sink(all));
        // An unknown id or property name comes back as InvalidArgs.
        if (value) g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value)), g_variant_unref(value);
        else g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no property %s on item %d", name, id);
    } else if (is("Event")) {
        gint32 id = 0;
        const gchar* event = nullptr;
        // The event name is borrowed from params; the reply releases the invocation and may free
        // params with it, so the name is copied first.
        g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
        std::string what = event;
        if (!known_id(t, id)) return_unknown_id(inv, id);
        else g_dbus_method_invocation_return_value(inv, nullptr);
        menu_event(t, id, what.c_str());  // after the reply: the handler may end the program
    } else if (is("EventGroup")) {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        std::vector<std::pair<int, std::string>> clicks;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            // All known ids are queued, whatever their event; menu_event keeps only clicks. The
            // copy into a string outlives the iterator.
            if (known_id(t, id)) clicks.emplace_back(id, event);
            else g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
        // Delivered only after the reply, for the same reason as in Event.
        for (const auto& [i, e] : clicks) menu_event(t, i, e.c_str());
    } else if (is("AboutToShow")) {
        gint32 id = 0;
        g_variant_get(params, "(i)", &id);
        if (!known_id(t, id)) return_unknown_id(inv, id);
        else g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (is("AboutToShowGroup")) {
        GVariantIter* ids = nullptr;
        g_variant_get(params, "(ai)", &ids);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id))
            if (!known_id(t, id)) g_variant_builder_add(&errors, "i", id);
        g_variant_iter_free(ids);
        // No item needs an update; the second array lists the unknown ids.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32,
                                                                                                 nullptr, 0),
                                                                 &errors));
    } else {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
}

// Version is 3; any other name, and only IconThemePath remains, gets an empty list of strings.
GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                   gpointer) {
    if (std::strcmp(name, "Version") == 0) return g_variant_new_uint32(3);
    if (std::strcmp(name, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (std::strcmp(name, "Status") == 0) return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

// --- the watcher -------------------------------------------------------------------------

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    // Registration needs both the name and the watcher; whichever arrives second starts it through
    // register_with_watcher.
    TrayIcon::Impl& t = *impl_of(data);
    t.name_acquired = true;
    t.register_with_watcher();
}

// Only the flag changes; a later registration waits for on_name_acquired.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) { impl_of(data)->name_acquired = false; }

// Every appearance, also a restart with a new owner, is a new watcher that knows nothing of us.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    TrayIcon::Impl& t = *impl_of(data);
    t.watcher_present = true;
    t.registered = false;
    t.register_with_watcher();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    TrayIcon::Impl& t = *impl_of(data);
    t.watcher_present = false;
    t.registered = false;
    t.show_fallback(true);
}

// A stopped tray cancels its calls, so a cancelled call's answer never touches it.
void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    // A null reply covers both a failed call and a cancelled one; the error is discarded and the
    // current face stays.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;
    g_variant_unref(reply);
    TrayIcon::Impl& t = *impl_of(data);
    if (!t.watcher_present) return;
    t.registered = true;
    t.show_fallback(false);
}

// Numbers the icons of the whole process, so that each one gets its own bus name: the second icon
// of process 4242 is "org.kde.StatusNotifierItem-4242-2".
std::atomic<int> item_count{0};

}  // namespace

bool TrayIcon::Impl::start_item() {
    // The shared session connection of the process; stop_item only drops this tray's reference to
    // it.
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    g_dbus_connection_set_exit_on_close(bus, FALSE);  // a lost bus costs the icon, not the program
    // Built once, before export, so that IconPixmap can be answered from the start.
    pixmaps = icon_pixmaps(config.icon);
    calls = g_cancellable_new();
    // Static, since GDBus keeps a pointer to the vtable for as long as the object stays
    // registered.
    static const GDBusInterfaceVTable item_vtable = {item_method, item_get, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {menu_method, menu_get, nullptr, {}};
    item_object = g_dbus_connection_register_object(bus, kItemPath, item_interface(), &item_vtable, this, nullptr,
                                                    nullptr);
    menu_object = g_dbus_connection_register_object(bus, kMenuPath, menu_interface(), &menu_vtable, this, nullptr,
                                                    nullptr);
    if (!item_object || !menu_object) {  // another tray icon of this process has the paths
        stop_item();
        return false;
    }
    bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++item_count);
    // With DO_NOT_QUEUE a name already taken is reported through on_name_lost and is not waited
    // for.
    name_id = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                           on_name_acquired, on_name_lost, this, nullptr);
    watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                              on_watcher_vanished, this, nullptr);
    return true;
}

void TrayIcon::Impl::register_with_watcher() {
    // Both must hold: the watcher is told the name, which must be ours and reachable.
    if (!name_acquired || !watcher_present) return;
    // NO_AUTO_START keeps the bus from launching an absent watcher; the cancellable lets stop_item
    // cut off an answer still under way.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           calls, on_registered, this);
}

// Each handle is zeroed after release, so this can run twice, as it does when ~Impl follows a
// failed start_item. The calls are cancelled first, so a late answer finds them cancelled and
// leaves this Impl alone.
void TrayIcon::Impl::stop_item() {
    if (calls) {
        g_cancellable_cancel(calls);
        g_clear_object(&calls);
    }
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (name_id) g_bus_unown_name(name_id);
    if (item_object) g_dbus_connection_unregister_object(bus, item_object);
    if (menu_object) g_dbus_connection_unregister_object(bus, menu_object);
    watch_id = name_id = item_object = menu_object = 0;
    registered = watcher_present = name_acquired = false;
    if (pixmaps) g_variant_unref(pixmaps);
    pixmaps = nullptr;
    if (bus) g_object_unref(bus);
    bus = nullptr;
}

}  // namespace shell
