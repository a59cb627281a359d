/*
 * Acts as a second start of the program by calling ExecuteCallback on the single-instance name
 * over the session bus, and asks the bus daemon whether that name has an owner. Each call takes
 * its own reference to the session bus and releases it afterwards.
 */
#include "support/second_instance.hpp"

#include <stdexcept>

#include <gio/gio.h>

namespace support {
namespace {

GDBusConnection* session_bus() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) throw std::runtime_error("no session bus");
    return bus;
}

// Copies the message and frees the error, so the caller must not use the error afterwards.
std::string error_text(GError* error) {
    std::string text = error->message;
    g_error_free(error);
    return text;
}

}  // namespace

std::string execute_callback(const std::string& gvariant_parameters) {
    GError* error = nullptr;
    GVariant* params = g_variant_parse(nullptr, gvariant_parameters.c_str(), nullptr, nullptr, &error);
    if (!params) throw std::runtime_error("not a GVariant text: " + error_text(error));
    GDBusConnection* bus = session_bus();
    // NO_AUTO_START stops the bus from launching a service for the name, so a name nobody owns
    // yields an error text. The call waits up to 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(bus, kSingleInstanceName, kSingleInstancePath,
                                                  "org.SingleInstance.DBus", "ExecuteCallback", params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return error_text(error);
    g_variant_unref(reply);
    return {};
}

bool single_instance_owned() {
    GDBusConnection* bus = session_bus();
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kSingleInstanceName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean owned = FALSE;
    // A failed call or a timeout counts as not owned.
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

}  // namespace support
