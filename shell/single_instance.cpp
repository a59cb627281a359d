#include "shell/single_instance.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gio/gio.h>

#include "shell/app_core.hpp"

namespace shell {
namespace {

constexpr int kHandOverTimeoutMs = 1500;  // a busy first instance must not hold a second start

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

// The hand-over of a second start: the reply and any error are of no interest.
void hand_over(GDBusConnection* bus, const SingleInstanceNames& names, const std::vector<std::string>& argv) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& a : argv) g_variant_builder_add(&args, "s", valid_utf8(a).c_str());
    std::string cwd = hand_over_cwd();
    GVariant* reply = g_dbus_connection_call_sync(bus, names.bus_name.c_str(), names.object_path.c_str(),
                                                  kSingleInstanceInterface, kSingleInstanceMethod,
                                                  g_variant_new("(ass)", &args, cwd.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOverTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

}  // namespace

// g_bus_own_name reports through the thread-default main context; the guard decides before
// the event loop runs, so the request gets a context of its own that only it iterates.
struct SingleInstance::Claim {
    enum class Outcome { pending, acquired, taken, failed } outcome = Outcome::pending;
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
    delete claim_;
    if (bus_) g_object_unref(bus_);
}

std::optional<std::string> SingleInstance::initialize(AppHandle app) {
    SingleInstanceNames names = single_instance_names(app.context().identity.identifier);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return std::nullopt;  // no session bus: run as a further instance
    // The shared connection would raise SIGTERM when the bus goes away: a program that still has
    // a tunnel or a system proxy to take down must not end that way.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);

    // The object is there before the name, so a start that finds the name can always call it.
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, names.object_path.c_str(), interface_info(), &vtable, this,
                                                   nullptr, nullptr);
    if (!object_id_) return std::nullopt;  // the path is taken in this process: stay out of the way
    app_ = app.core();

    claim_ = new Claim();
    g_main_context_push_thread_default(claim_->context);
    owner_id_ = g_bus_own_name_on_connection(
        bus_, names.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* claim = static_cast<Claim*>(data);
            if (claim->outcome == Claim::Outcome::pending) claim->outcome = Claim::Outcome::acquired;
        },
        [](GDBusConnection* c, const gchar*, gpointer data) {
            auto* claim = static_cast<Claim*>(data);
            if (claim->outcome != Claim::Outcome::pending) return;
            claim->outcome = g_dbus_connection_is_closed(c) ? Claim::Outcome::failed : Claim::Outcome::taken;
        },
        claim_, nullptr);
    while (claim_->outcome == Claim::Outcome::pending) g_main_context_iteration(claim_->context, TRUE);
    g_main_context_pop_thread_default(claim_->context);

    switch (claim_->outcome) {
    case Claim::Outcome::acquired:
        return std::nullopt;
    case Claim::Outcome::taken:
        release();
        hand_over(bus_, names, argv_);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        std::fflush(nullptr);
        _exit(0);
    default:
        release();  // the bus went away: run as a further instance
        return std::nullopt;
    }
}

void SingleInstance::release() {
    std::lock_guard lock(mutex_);
    // Synchronous: g_bus_unown_name waits for the bus's answer to ReleaseName.
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_ && bus_) g_dbus_connection_unregister_object(bus_, object_id_);
    owner_id_ = object_id_ = 0;
}

bool SingleInstance::owns_name() const {
    std::lock_guard lock(mutex_);
    return owner_id_ != 0 && claim_ && claim_->outcome == Claim::Outcome::acquired;
}

void SingleInstance::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant* params, GDBusMethodInvocation* inv, void* data) {
    auto* self = static_cast<SingleInstance*>(data);
    // GDBus has already refused calls whose arguments do not match the signature.
    if (g_strcmp0(method, kSingleInstanceMethod) != 0) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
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
