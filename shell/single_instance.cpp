#include "shell/single_instance.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gio/gio.h>

#include "shell/app_core.hpp"

namespace shell {
namespace {

constexpr int kHandOverTimeoutMs = 1500;  // a busy first instance must not hold a second start
// How long a start waits for a closing instance to end. A program's quit is bounded: this
// one's watchdog ends it 30 s after the quit began, and its last clean-up comes on top.
constexpr std::chrono::seconds kClosingWait{35};
constexpr std::chrono::milliseconds kOwnerPoll{50};

const char kIntrospection[] =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

GDBusInterfaceInfo* interface_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node->interfaces[0];
}

std::string valid_utf8(const std::string& s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

enum class HandOver { answered, closing, unanswered };

// The hand-over of a second start: only whether the owner took it, or is closing, counts.
HandOver hand_over(GDBusConnection* bus, const SingleInstanceNames& names, const std::vector<std::string>& argv) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& a : argv) g_variant_builder_add(&args, "s", valid_utf8(a).c_str());
    std::string cwd = hand_over_cwd();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, names.bus_name.c_str(), names.object_path.c_str(),
                                                  kSingleInstanceInterface, kSingleInstanceMethod,
                                                  g_variant_new("(ass)", &args, cwd.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOverTimeoutMs, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        return HandOver::answered;
    }
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool closing = g_strcmp0(remote, kSingleInstanceClosingError) == 0;
    g_free(remote);
    g_error_free(error);
    return closing ? HandOver::closing : HandOver::unanswered;
}

// True also when the bus does not say: the start then ends as a hand-over would.
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kHandOverTimeoutMs,
                                                  nullptr, nullptr);
    if (!reply) return true;
    gboolean owned = TRUE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Whether the name came free before the deadline.
bool wait_until_unowned(GDBusConnection* bus, const std::string& name, std::chrono::steady_clock::time_point deadline) {
    while (name_has_owner(bus, name)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kOwnerPoll);
    }
    return true;
}

[[noreturn]] void end_handed_over(GDBusConnection* bus) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

// g_bus_own_name reports through the thread-default main context; the guard decides before
// the event loop runs (or, taking the name back, on a thread without a loop), so a request it
// waits for gets a context of its own that only it iterates.
struct SingleInstance::Claim {
    std::atomic<Outcome> outcome{Outcome::pending};
    GMainContext* context = g_main_context_new();
    ~Claim() { g_main_context_unref(context); }
};

SingleInstanceNames single_instance_names(const std::string& identifier) {
    SingleInstanceNames n;
    n.bus_name = identifier + ".SingleInstance";
    n.object_path = "/" + n.bus_name;
    for (std::size_t i = 1; i < n.object_path.size(); ++i) {
        if (n.object_path[i] == '.') n.object_path[i] = '/';
        else if (n.object_path[i] == '-') n.object_path[i] = '_';
    }
    return n;
}

std::string hand_over_cwd() {
    std::string out;
    char* dir = getcwd(nullptr, 0);
    if (dir && g_utf8_validate(dir, -1, nullptr)) out = dir;
    std::free(dir);
    return out;
}

SingleInstance::SingleInstance(std::vector<std::string> argv, Callback callback)
    : argv_(std::move(argv)), callback_(std::move(callback)) {}

SingleInstance::~SingleInstance() {
    release();
    claim_.reset();
    if (bus_) g_object_unref(bus_);
}

std::optional<std::string> SingleInstance::initialize(AppHandle app) {
    names_ = single_instance_names(app.context().identity.identifier);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return std::nullopt;  // no session bus: run as a further instance
    // The shared connection would raise SIGTERM when the bus goes away: a program that still has
    // a tunnel or a system proxy to take down must not end that way.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    app_ = app.core();

    // An owner on its way out would take the hand-over and then end, leaving no instance: a
    // start waits for it instead, and a start that finds the name free just then (its owner
    // ended while it called) tries again.
    const auto deadline = std::chrono::steady_clock::now() + kClosingWait;
    for (;;) {
        switch (claim(false)) {
        case Outcome::acquired:
            return std::nullopt;
        case Outcome::taken:
            break;
        default:
            release();  // the bus went away, or the path is taken in this process: run as a further instance
            return std::nullopt;
        }
        withdraw_claim();
        const HandOver answer = hand_over(bus_, names_, argv_);
        if (answer == HandOver::answered) end_handed_over(bus_);
        if (answer == HandOver::unanswered && name_has_owner(bus_, names_.bus_name)) end_handed_over(bus_);
        if (answer == HandOver::closing && !wait_until_unowned(bus_, names_.bus_name, deadline)) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // Still closing after all that time: this start goes on, in the bus's queue for the name,
    // which it gets once the closing instance has ended.
    claim(true);
    return std::nullopt;
}

SingleInstance::Outcome SingleInstance::claim(bool queue) {
    std::lock_guard lock(mutex_);
    if (!object_id_) {
        // The object is there before the name, so a start that finds the name can always call
        // it. Its calls come on the thread-default context of this thread, the main loop's.
        static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
        object_id_ = g_dbus_connection_register_object(bus_, names_.object_path.c_str(), interface_info(), &vtable,
                                                       this, nullptr, nullptr);
        if (!object_id_) return Outcome::failed;
    }
    claim_ = std::make_unique<Claim>();
    if (!queue) g_main_context_push_thread_default(claim_->context);
    owner_id_ = g_bus_own_name_on_connection(
        bus_, names_.bus_name.c_str(), queue ? G_BUS_NAME_OWNER_FLAGS_NONE : G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Claim*>(data)->outcome = Outcome::acquired; },
        [](GDBusConnection* c, const gchar*, gpointer data) {
            static_cast<Claim*>(data)->outcome = g_dbus_connection_is_closed(c) ? Outcome::failed : Outcome::taken;
        },
        claim_.get(), nullptr);
    if (queue) return Outcome::pending;
    while (claim_->outcome == Outcome::pending) g_main_context_iteration(claim_->context, TRUE);
    g_main_context_pop_thread_default(claim_->context);
    return claim_->outcome;
}

void SingleInstance::withdraw_claim() {
    std::lock_guard lock(mutex_);
    // Synchronous: g_bus_unown_name waits for the bus's answer to ReleaseName.
    if (owner_id_) g_bus_unown_name(owner_id_);
    owner_id_ = 0;
}

void SingleInstance::release() {
    withdraw_claim();
    std::lock_guard lock(mutex_);
    if (object_id_ && bus_) g_dbus_connection_unregister_object(bus_, object_id_);
    object_id_ = 0;
}

bool SingleInstance::reclaim() {
    if (!bus_) return false;
    if (claim(false) == Outcome::acquired) return true;
    release();
    return false;
}

bool SingleInstance::owns_name() const {
    std::lock_guard lock(mutex_);
    return owner_id_ != 0 && claim_ && claim_->outcome == Outcome::acquired;
}

void SingleInstance::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant* params, GDBusMethodInvocation* inv, void* data) {
    auto* self = static_cast<SingleInstance*>(data);
    // GDBus has already refused calls whose arguments do not match the signature.
    if (g_strcmp0(method, kSingleInstanceMethod) != 0) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
        return;
    }
    if (self->closing_) {
        g_dbus_method_invocation_return_dbus_error(inv, kSingleInstanceClosingError, "the instance is closing");
        return;
    }
    gchar** argv = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(params, "(^as&s)", &argv, &cwd);
    std::vector<std::string> args;
    for (gchar** a = argv; a && *a; ++a) args.emplace_back(*a);
    std::string dir = cwd ? cwd : "";
    g_strfreev(argv);
    g_dbus_method_invocation_return_value(inv, nullptr);  // the caller is not kept waiting
    auto core = self->app_.lock();
    if (core && self->callback_) self->callback_(AppHandle(core), std::move(args), std::move(dir));
}

}  // namespace shell
