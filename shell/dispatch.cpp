/*
 * Queues closures onto the GLib main context as one-shot, high-priority idle sources that own a
 * heap copy of each closure.
 */
#include "shell/dispatch.hpp"

#include <glib.h>

namespace shell {
namespace {

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void dispatch(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, run_once, new std::function<void()>(std::move(fn)), free_closure);
}

}  // namespace shell
