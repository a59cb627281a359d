/*
 * Acts as the desktop's tray watcher on the session bus, from a thread that runs a GLib main loop
 * on a context of its own. The constructor opens a separate bus connection and starts that thread;
 * Impl::run hands work to the thread and blocks until it has run, so bus objects and asynchronous
 * calls belong to the host loop. appear registers the watcher object and requests its name, after
 * which on_method records the service and path of each registering item under the mutex. Reads and
 * clicks on the item go through Impl::call, which starts an asynchronous call on the host thread
 * and waits for its Pending result through the caller's Waiter.
 */
#include "support/tray_host.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>

namespace support {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Parsed once per host into watcher_info; appear registers interfaces[0] of it, so the watcher
// interface must stay the first and only interface in this node.
const char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "<signal name='StatusNotifierHostUnregistered'/>"
    "</interface></node>";

// The result of one asynchronous call, shared between the waiting caller and the completion
// callback; done is atomic because the callback sets it on the host thread while the caller polls
// it, and the destructor drops the reply reference it owns.
struct Pending {
    std::atomic<bool> done{false};
    GVariant* reply = nullptr;
    std::string error;
    ~Pending() {
        if (reply) g_variant_unref(reply);
    }
};

// Takes ownership of the GError, returning its message and freeing it; a null error gives "unknown
// error".
std::string take_error(GError* e) {
    std::string text = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return text;
}

}  // namespace

struct TrayHost::Impl {
    Waiter waiter;
    // A context of the host's own, so its loop and callbacks never run on the default main context
    // that an item in this process may use.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* watcher_info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Id of the registered watcher object; 0 means not registered, which appear checks before
    // registering and vanish restores.
    unsigned object = 0;

    // Guards registrations, service and path, which on_method writes on the host thread while
    // test-thread methods read them.
    mutable std::mutex mutex;
    int registrations = 0;
    std::string service, path;  // of the last registration

    // Runs fn on the host thread and waits for it (nothing there waits for the item).
    void run(std::function<void()> fn) {
        // The Job and its sync objects live on this frame; the wait below keeps them alive until
        // the callback has signalled.
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        struct Job {
            std::function<void()> fn;
            std::mutex* m;
            std::condition_variable* cv;
            bool* finished;
        } job{std::move(fn), &m, &cv, &finished};
        // g_main_context_invoke runs the callback at once when the calling thread already owns
        // context, and otherwise queues it to the host loop.
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                j->fn();
                // finished is set only after fn has returned, and under the lock, so the waiter
                // cannot see it early or miss the notify.
                std::lock_guard lock(*j->m);
                *j->finished = true;
                j->cv->notify_all();
                return G_SOURCE_REMOVE;
            },
            &job);
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return finished; });
    }

    // An asynchronous call made on the host thread; the wait goes through the waiter.
    std::shared_ptr<Pending> call(const std::string& dest, const std::string& object_path, const char* iface,
                                  const char* method, GVariant* params) {
        auto pending = std::make_shared<Pending>();
        // Sinking makes a floating parameter a held reference so it stays valid across the hop to
        // the host thread; the unref after run drops that reference once the call has taken its
        // own.
        if (params) g_variant_ref_sink(params);
        run([&] {
            // A heap copy of the shared pointer keeps Pending alive for the callback even when the
            // caller has given up and returned; the callback deletes it.
            auto* keep = new std::shared_ptr<Pending>(pending);
            // NO_AUTO_START makes a missing item fail instead of starting a service; the bus's own
            // timeout is 10 s, below the 15 s wait below.
            g_dbus_connection_call(bus, dest.c_str(), object_path.c_str(), iface, method, params, nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
                                   [](GObject* source, GAsyncResult* result, gpointer data) {
                                       auto* p = static_cast<std::shared_ptr<Pending>*>(data);
                                       GError* error = nullptr;
                                       (*p)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source),
                                                                                   result, &error);
                                       if (!(*p)->reply) (*p)->error = take_error(error);
                                       (*p)->done = true;
                                       delete p;
                                   },
                                   keep);
        });
        if (params) g_variant_unref(params);
        // The second check of done catches a reply that lands just as the waiter gives up; on a
        // timeout a fresh Pending is returned, so the late callback fills only the abandoned one.
        if (!waiter([&] { return pending->done.load(); }, std::chrono::seconds(15)) && !pending->done) {
            auto timed_out = std::make_shared<Pending>();
            timed_out->error = "no answer from the item";
            timed_out->done = true;
            return timed_out;
        }
        return pending;
    }

    // Service and path are copied under the lock and the call is made without it, since the host
    // thread needs that mutex in on_method while this thread waits.
    std::shared_ptr<Pending> call_item(const char* iface, const char* method, GVariant* params) {
        std::string s, p;
        {
            std::lock_guard lock(mutex);
            s = service;
            p = path;
        }
        // Before any registration there is nothing to call, so a ready Pending carries the error
        // instead of a bus call.
        if (s.empty()) {
            auto none = std::make_shared<Pending>();
            none->error = "no item has registered";
            none->done = true;
            return none;
        }
        return call(s, p, iface, method, params);
    }

    std::shared_ptr<Pending> menu_property() {
        return call_item("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, "Menu"));
    }

    // Unwraps the "(v)" reply of Properties.Get; empty when the reply is missing or the Menu value
    // is not an object path.
    std::string menu_path() {
        auto p = menu_property();
        if (!p->reply) return {};
        GVariant* v = nullptr;
        g_variant_get(p->reply, "(v)", &v);
        std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(v, nullptr) : "";
        g_variant_unref(v);
        return out;
    }

    // Runs on the host thread, because the object is registered inside run; each
    // RegisterStatusNotifierItem, repeats included, replaces the stored item and adds one to
    // registrations.
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* name = nullptr;
            g_variant_get(params, "(&s)", &name);
            std::lock_guard lock(self->mutex);
            // A path alone names an object of the caller; a bus name uses the usual path.
            if (name[0] == '/') {
                self->service = sender;
                self->path = name;
            } else {
                self->service = name;
                self->path = "/StatusNotifierItem";
            }
            ++self->registrations;
        }
        // Every method, RegisterStatusNotifierHost included, gets an empty reply.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    // Any property other than the two named is answered as RegisteredStatusNotifierItems: one
    // entry, service followed by path (":1.42" and "/StatusNotifierItem" give
    // ":1.42/StatusNotifierItem"), or an empty array before any registration.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        std::lock_guard lock(self->mutex);
        std::string entry = self->service + self->path;
        const gchar* items[] = {entry.c_str(), nullptr};
        return g_variant_new_strv(items, self->service.empty() ? 0 : 1);
    }
};

// Checks pred, then sleeps 10 ms between checks; returns false only when the deadline has passed
// with pred still false, so a 10 s timeout means about 1000 checks.
TrayHost::Waiter TrayHost::sleeping_waiter() {
    return [](const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
}

// The connection is made from the address rather than taken as the shared session bus object, so
// this host has its own connection; the flags make it authenticate and register with the bus as a
// client.
TrayHost::TrayHost(Waiter waiter) : impl_(std::make_unique<Impl>()) {
    impl_->waiter = std::move(waiter);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) throw std::runtime_error("no session bus: " + take_error(error));
    impl_->bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!impl_->bus) throw std::runtime_error("cannot reach the session bus: " + take_error(error));
    // Without this, the bus closing the connection would end the test process.
    g_dbus_connection_set_exit_on_close(impl_->bus, FALSE);
    // Making the host context thread-default here means calls started on this thread deliver their
    // callbacks into this loop.
    impl_->thread = std::thread([impl = impl_.get()] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
}

// vanish goes first because it needs the loop running; the connection is closed and freed only
// after the thread has joined.
TrayHost::~TrayHost() {
    vanish();
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    g_dbus_node_info_unref(impl_->watcher_info);
}

// The object is registered again after each vanish, then the name is requested synchronously on
// the host thread. Per the D-Bus spec, reply 1 is primary owner and 4 already owner; 2 and 3
// (queued, exists) or a failed call return false.
bool TrayHost::appear() {
    bool owned = false;
    impl_->run([&] {
        // One vtable for every host; the user data passed with it selects the Impl.
        static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_get, nullptr, {}};
        if (!impl_->object)
            impl_->object = g_dbus_connection_register_object(impl_->bus, kWatcherPath,
                                                              impl_->watcher_info->interfaces[0], &vtable,
                                                              impl_.get(), nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            owned = code == 1 || code == 4;
            g_variant_unref(reply);
        }
    });
    return owned;
}

// The ReleaseName reply is ignored. Clearing service and path makes item calls report no item
// until a new registration; registrations is kept, so after a restart wait_for_registration needs
// the previous count plus one.
void TrayHost::vanish() {
    impl_->run([&] {
        GVariant* reply = g_dbus_connection_call_sync(
            impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", kWatcherName), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        if (impl_->object) g_dbus_connection_unregister_object(impl_->bus, impl_->object);
        impl_->object = 0;
    });
    std::lock_guard lock(impl_->mutex);
    impl_->service.clear();
    impl_->path.clear();
}

int TrayHost::registrations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->registrations;
}

// The count is cumulative over the host's life, so wait for count 2 to see a second registration.
bool TrayHost::wait_for_registration(int count, std::chrono::milliseconds timeout) {
    return impl_->waiter([&] { return registrations() >= count; }, timeout);
}

std::string TrayHost::item_service() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->service;
}

std::string TrayHost::item_path() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->path;
}

// g_variant_print without type annotations: a string "main" comes back as "'main'", a boolean as
// "false".
std::string TrayHost::property(const std::string& name) {
    auto p = impl_->call_item("org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, name.c_str()));
    if (!p->reply) return {};
    GVariant* v = nullptr;
    g_variant_get(p->reply, "(v)", &v);
    gchar* text = g_variant_print(v, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    return out;
}

// Only a value of type a(iiay) is decoded; any other type, or an unreadable property, gives an
// empty vector. The bytes are copied as sent.
std::vector<TrayHost::Pixmap> TrayHost::icon_pixmaps() {
    std::vector<Pixmap> out;
    auto p = impl_->call_item("org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, "IconPixmap"));
    if (!p->reply) return out;
    GVariant* v = nullptr;
    g_variant_get(p->reply, "(v)", &v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)"))) {
        for (gsize i = 0; i < g_variant_n_children(v); ++i) {
            Pixmap px;
            GVariant* bytes = nullptr;
            g_variant_get_child(v, i, "(ii@ay)", &px.width, &px.height, &bytes);
            gsize n = 0;
            auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
            px.argb.assign(data, data + n);
            g_variant_unref(bytes);
            out.push_back(std::move(px));
        }
    }
    g_variant_unref(v);
    return out;
}

// The ToolTip tuple is icon name, pixmaps, title, description; only the third part is read, and a
// value of any other type gives an empty string.
std::string TrayHost::tooltip_title() {
    auto p = impl_->call_item("org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, "ToolTip"));
    if (!p->reply) return {};
    GVariant* v = nullptr;
    g_variant_get(p->reply, "(v)", &v);
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        const gchar* title = nullptr;
        g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
        out = title;
    }
    g_variant_unref(v);
    return out;
}

// GetLayout from parent 0 with depth -1 and no property filter returns (revision, (id, props,
// children)); only the root's direct children become entries, each child boxed in a variant.
std::vector<TrayHost::MenuEntry> TrayHost::menu() {
    std::vector<MenuEntry> out;
    std::string path = impl_->menu_path();
    if (path.empty()) return out;
    std::string service = item_service();
    auto p = impl_->call(service, path, kMenuInterface, "GetLayout", g_variant_new("(ii@as)", 0, -1,
                                                                                   g_variant_new_strv(nullptr, 0)));
    if (!p->reply) return out;
    GVariant* root = nullptr;
    g_variant_get(p->reply, "(u@(ia{sv}av))", nullptr, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* node = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* props = nullptr;
        GVariant* sub = nullptr;
        g_variant_get(node, "(i@a{sv}@av)", &e.id, &props, &sub);
        const gchar* s = nullptr;
        // Absent properties keep the MenuEntry defaults: empty label and type, enabled and visible
        // true.
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
        gboolean b = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
        b = TRUE;
        if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b;
        // Only the number of grandchildren is recorded; they are not decoded.
        e.children = static_cast<int>(g_variant_n_children(sub));
        out.push_back(e);
        g_variant_unref(props);
        g_variant_unref(sub);
        g_variant_unref(node);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return out;
}

// Only the root's children are searched, and the first with that label wins. The Event sends int32
// 0 as data and timestamp 0; its reply or error is not checked, so the returned id only says that
// the entry was found.
int TrayHost::click_menu(const std::string& label) {
    for (const auto& e : menu()) {
        if (e.label != label) continue;
        std::string path = impl_->menu_path();
        impl_->call(item_service(), path, kMenuInterface, "Event",
                    g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
        return e.id;
    }
    return -1;
}

std::string TrayHost::menu_error() { return impl_->menu_property()->error; }

// The text is parsed with no expected type, so plain numbers as in "(10, 10)" become int32 values;
// an unparsable text throws before any bus call.
std::string TrayHost::call_item(const std::string& method, const std::string& gvariant_parameters) {
    GVariant* params = g_variant_parse(nullptr, gvariant_parameters.c_str(), nullptr, nullptr, nullptr);
    if (!params) throw std::runtime_error("not a GVariant text: " + gvariant_parameters);
    return impl_->call_item(kItemInterface, method.c_str(), params)->error;
}

std::string TrayHost::call_menu(const std::string& method, const std::string& gvariant_parameters) {
    GVariant* params = g_variant_parse(nullptr, gvariant_parameters.c_str(), nullptr, nullptr, nullptr);
    if (!params) throw std::runtime_error("not a GVariant text: " + gvariant_parameters);
    std::string path = impl_->menu_path();
    // When the Menu property cannot be read, the call still goes to "/MenuBar".
    return impl_->call(item_service(), path.empty() ? "/MenuBar" : path, kMenuInterface, method.c_str(), params)
        ->error;
}

}  // namespace support
