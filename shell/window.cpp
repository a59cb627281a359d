#include "shell/window.hpp"

#include <sys/random.h>

#include <cstdio>
#include <utility>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include "shell/app_core.hpp"
#include "shell/bridge.hpp"
#include "shell/context_menu.hpp"
#include "shell/dispatch.hpp"
#include "shell/window_ops.hpp"

namespace shell {
namespace {

std::string random_token() {
    unsigned char raw[16];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// A navigation stays only when it remains on the app's own origin.
bool same_origin(const std::string& uri, const std::string& origin) {
    if (uri.compare(0, origin.size(), origin) != 0) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

// A load's document, whatever part of it an address points at.
std::string without_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

// A present without a time stamp is what focus-stealing prevention ignores. Outside an
// input event the X server's own clock stands in for the user's action.
guint32 present_time(GtkWidget* widget) {
    guint32 t = gtk_get_current_event_time();
    if (t != GDK_CURRENT_TIME) return t;
#ifdef GDK_WINDOWING_X11
    GdkWindow* g = gtk_widget_get_window(widget);
    if (g && GDK_IS_X11_WINDOW(g)) return gdk_x11_get_server_time(g);
#endif
    return GDK_CURRENT_TIME;
}

#ifdef GDK_WINDOWING_X11
bool errors_held = false;
#endif

// What GDK and GObject report on the main thread while a lost window is destroyed: their
// checks that find its frame clock gone. Reports of other threads pass.
void drop_dead_clock_reports(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer main_thread) {
    if (g_thread_self() != main_thread) g_log_default_handler(domain, level, message, nullptr);
}

// The widgets of a window whose X window another client destroyed, and with them the web view
// and the shared memory it keeps with its web process (one piece per lost window otherwise).
// GTK unmaps them through the frame clock that went with the X window: each of its uses finds
// none, is reported and skipped, which is all there is to do. Those reports are held back.
void destroy_lost_window(GtkWidget* lost) {
    const GLogLevelFlags levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);
    guint gdk = g_log_set_handler("Gdk", levels, drop_dead_clock_reports, g_thread_self());
    guint gobject = g_log_set_handler("GLib-GObject", levels, drop_dead_clock_reports, g_thread_self());
    gtk_widget_destroy(lost);
    g_log_remove_handler("GLib-GObject", gobject);
    g_log_remove_handler("Gdk", gdk);
}

}  // namespace

void tolerate_vanished_windows() {
#ifdef GDK_WINDOWING_X11
    // Another client may destroy a window of ours at any moment (xdotool windowclose, a broken
    // window manager); every request already on its way for it then fails: BadWindow,
    // BadDrawable, and so on for the pixmaps and pictures that were to be made from it.
    // GDK ends the program on any error outside its traps, and it keeps its own handler in
    // place while one of its traps is held, so the errors cannot be sorted out before it sees
    // them. One trap that is never lifted holds them all; GDK's own traps, which are nested
    // inside it, still get the errors of their requests.
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || errors_held) return;
    gdk_x11_display_error_trap_push(display);
    errors_held = true;
#endif
}

Window::Window(AppCore& app, const WindowConfig& config, WebKitWebContext* web_context)
    : app_(app), config_(config), token_(random_token()), web_context_(web_context) {
    build(config_.visible);
}

void Window::build(bool visible) {
    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, ("script-message-with-reply-received::" + std::string(kBridgeHandlerName)).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, std::string(kBridgeHandlerName).c_str(), nullptr);
    std::string allow = app_.context->scheme + "://localhost/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    std::string source = bridge_script(token_);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                             "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Accelerated compositing, where the desktop allows it, gains a page like ours nothing and
    // costs much: with GL in software (a virtual machine, a machine without a GPU driver) the
    // processes took twice the memory, the first paint came four times later and the idle
    // page used more than twice the processor.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // WebKitGTK binds no zoom keys of its own; with zoom_hotkeys off nothing is added, and
    // the zoom level stays at 1.
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(web_view_, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(web_view_, "motion-notify-event", G_CALLBACK(on_motion), this);
    g_signal_connect_after(web_view_, "draw", G_CALLBACK(on_first_draw), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config_.title.c_str());
    gtk_window_set_default_size(w, config_.width, config_.height);
    GdkGeometry hints{};
    int mask = 0;
    if (config_.min_width || config_.min_height) {
        hints.min_width = config_.min_width.value_or(0);
        hints.min_height = config_.min_height.value_or(0);
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config_.max_width || config_.max_height) {
        hints.max_width = config_.max_width.value_or(G_MAXINT);
        hints.max_height = config_.max_height.value_or(G_MAXINT);
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    if (config_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    // Frameless: the page draws its own title bar. GTK 3 paints client-side shadows only on
    // decorated windows, so the shadow of a frameless window is the compositor's, which
    // draws it for undecorated toplevels unless told not to; nothing here turns it off.
    gtk_window_set_decorated(w, config_.decorations);
    gtk_window_set_resizable(w, config_.resizable);
    gtk_window_set_deletable(w, config_.closable);
    gtk_window_set_focus_on_map(w, config_.focus);
    if (app_.icon) gtk_window_set_icon(w, app_.icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "destroy-event", G_CALLBACK(on_window_lost), this);

    gtk_widget_show(GTK_WIDGET(web_view_));
    if (config_.maximized) gtk_window_maximize(w);
    if (config_.fullscreen) gtk_window_fullscreen(w);
    if (visible) {
        if (config_.focus) gtk_window_present(w);
        else gtk_widget_show(window_);
    }
}

Window::~Window() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (web_view_) g_signal_handlers_disconnect_by_data(web_view_, this);
        gtk_widget_destroy(window_);
    }
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
    }
}

GtkWindow* Window::gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

void Window::on_event(std::function<void(WindowEvent&)> handler) { handlers_.push_back(std::move(handler)); }

void Window::load(std::string_view page) {
    std::string uri = app_.origin() + "/";
    if (!page.empty() && page.front() == '/') page.remove_prefix(1);
    uri += page;
    own_load_ = without_fragment(uri);
    webkit_web_view_load_uri(web_view_, uri.c_str());
}

bool Window::shows_local_content() const {
    const char* uri = web_view_ ? webkit_web_view_get_uri(web_view_) : nullptr;
    return uri && same_origin(uri, app_.origin());
}

void Window::show() {
    if (window_) gtk_widget_show(window_);
    else show_rebuilt_ = true;
}
void Window::hide() {
    if (window_) gtk_widget_hide(window_);
    show_rebuilt_ = false;
}
void Window::minimize() {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}
void Window::unminimize() {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}
void Window::focus() {
    if (window_) gtk_window_present_with_time(GTK_WINDOW(window_), present_time(window_));
    else show_rebuilt_ = true;
}
void Window::close() {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
}

void Window::toggle_maximize() {
    if (!window_) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
    else gtk_window_maximize(GTK_WINDOW(window_));
}

bool Window::start_dragging() {
    if (!window_ || !press_.valid) return false;
    // The page asks on its press, through the bridge, so the button may be up already (a
    // click) or the pointer well on its way (a quick drag).
    if (!press_.held) return true;
    press_.drag_asked = true;
    if (press_.moved) begin_move();
    return true;
}

void Window::begin_move() {
    // From the press's own position: the window manager then catches up with the pointer,
    // and the window moves by exactly the pointer's way.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button), press_.root_x, press_.root_y,
                               press_.time);
    // The window manager holds the pointer now and this view sees no release.
    press_.held = press_.drag_asked = false;
}

void Window::emit(std::string_view event, const std::string& payload_json) {
    if (!web_view_ || !shows_local_content()) return;
    std::string script = emit_script(event, payload_json);
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Only the app's own page has the bridge's functions; any other gets nothing of ours. An
// answer's texts go as the function's arguments: a script made of them was source that the
// web process kept after it ran, with each quote and control byte escaped twice on its way.
void Window::call_in_page(std::string_view body, GVariant* arguments, std::function<void(bool)> then) {
    if (!web_view_ || !shows_local_content()) return;
    if (!then) {
        webkit_web_view_call_async_javascript_function(web_view_, body.data(), static_cast<gssize>(body.size()),
                                                       arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    // WebKit calls back once the page has run the call, or failed to (a page replaced meanwhile).
    auto* next = new std::function<void(bool)>(std::move(then));
    webkit_web_view_call_async_javascript_function(
        web_view_, body.data(), static_cast<gssize>(body.size()), arguments, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool)>> then(static_cast<std::function<void(bool)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            (*then)(error == nullptr);
        },
        next);
}

// An answer's pieces go one after another: the next once the page has taken the one before,
// so that WebKit copies one piece at a time, not the whole answer. An answer that comes after
// the wind-down has no page left to reach; one whose window was rebuilt meanwhile reaches a
// new page, which knows no such id.
void Window::send_answer(std::weak_ptr<AppCore> app, std::string label, std::shared_ptr<AnswerCalls> answer) {
    auto core = app.lock();
    if (!core || !core->live) return;
    Window* w = core->find_window(label);
    if (!w) return;
    GVariant* arguments = answer->next();
    if (!arguments) return;
    std::function<void(bool)> then;
    if (!answer->done())
        then = [app, label, answer](bool taken) {
            if (taken) send_answer(app, label, answer);
        };
    w->call_in_page(kBridgeAnswerCall, arguments, std::move(then));
    g_variant_unref(arguments);
}

void Window::release_held() {
    for (BridgeCall& c : std::exchange(held_calls_, {})) handle_call(std::move(c));
    if (std::exchange(close_held_, false)) close();
}

int Window::on_delete(GtkWidget*, GdkEvent*, Window* self) {
    if (!self->config_.closable) return TRUE;
    if (!self->app_.setup_done) {
        // The close hooks come with the setup hook; the request is put to them afterwards.
        self->close_held_ = true;
        return TRUE;
    }
    WindowEvent event{WindowEvent::Kind::close_requested};
    auto handlers = self->handlers_;  // a handler may add another
    for (auto& h : handlers) h(event);
    return event.close_prevented ? TRUE : FALSE;
}

void Window::on_destroy(GtkWidget*, Window* self) {
    if (self->web_view_) g_signal_handlers_disconnect_by_data(self->web_view_, self);
    g_signal_handlers_disconnect_by_data(self->window_, self);
    self->window_ = nullptr;
    self->web_view_ = nullptr;
    std::weak_ptr<AppCore> app = self->app_.self;
    dispatch([app, self] {
        if (auto core = app.lock()) core->forget_window(self);
    });
}

int Window::on_window_lost(GtkWidget*, GdkEvent*, Window* self) {
    // Another client destroyed the X window without a close request (xdotool windowclose, a
    // broken window manager). GTK would destroy the widgets in the middle of its handling of
    // that loss; they are destroyed a moment later instead, once nothing of GTK's is on its
    // way for them, and the web process behind them is ended now. The window stays the
    // application's: it is built again.
    g_signal_handlers_disconnect_by_data(self->web_view_, self);
    g_signal_handlers_disconnect_by_data(self->window_, self);
    webkit_web_view_terminate_web_process(self->web_view_);
    GtkWidget* lost = self->window_;
    dispatch([lost] { destroy_lost_window(lost); });
    self->window_ = nullptr;
    self->web_view_ = nullptr;
    self->rebuild_later();
    return TRUE;
}

void Window::rebuild_later() {
    // Hidden until the window's next show (one asked for in the meantime counts), on its own
    // page loaded afresh, with its handlers kept.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_clear_object(&content_);
    drawn_ = false;
    press_ = {};
    show_rebuilt_ = false;
    dispatch([app = std::weak_ptr<AppCore>(app_.self), self = this] {
        auto core = app.lock();
        if (!core || !core->live || !core->owns_window(self) || self->window_) return;
        self->build(std::exchange(self->show_rebuilt_, false));
        self->load(self->config_.url);
    });
}

int Window::on_button_press(GtkWidget*, GdkEvent* event, Window* self) {
    if (event->type == GDK_BUTTON_PRESS) {
        const GdkEventButton& b = event->button;
        self->press_ = {b.button, b.x, b.y, static_cast<int>(b.x_root), static_cast<int>(b.y_root), b.time, true, true};
    }
    return FALSE;
}

int Window::on_button_release(GtkWidget*, GdkEvent* event, Window* self) {
    if (event->button.button == self->press_.button) self->press_.held = self->press_.drag_asked = false;
    return FALSE;
}

int Window::on_motion(GtkWidget* widget, GdkEvent* event, Window* self) {
    Press& p = self->press_;
    const GdkEventMotion& m = event->motion;
    const unsigned button_mask = p.button >= 1 && p.button <= 5 ? GDK_BUTTON1_MASK << (p.button - 1) : 0;
    if (!p.held || !(m.state & button_mask)) return FALSE;
    if (!p.moved) p.moved = gtk_drag_check_threshold(widget, static_cast<int>(p.x), static_cast<int>(p.y),
                                                     static_cast<int>(m.x), static_cast<int>(m.y));
    if (p.moved && p.drag_asked) self->begin_move();
    return FALSE;
}

int Window::on_decide_policy(WebKitWebView*, void* decision, int type, Window* self) {
    bool admitted = true;
    switch (static_cast<WebKitPolicyDecisionType>(type)) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            admitted = false;
            break;
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            admitted = self->navigation_admitted(
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
            break;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_main_frame_main_resource(response))
                admitted = self->document_admitted(
                    webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
            break;
        }
    }
    if (admitted) return FALSE;  // WebKit's own handling
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

// The frame a navigation is for is not told here, so a move to another file of the origin
// passes (a frame of the page may show one) and is judged on its answer. History has nothing
// to go back to: the main frame never leaves the page, and a page restored from the history
// cache would come without an answer to judge.
bool Window::navigation_admitted(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !same_origin(uri, app_.origin())) return false;
    switch (webkit_navigation_action_get_navigation_type(action)) {
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
            return false;
        case WEBKIT_NAVIGATION_TYPE_RELOAD:
            admitted_document_ = without_fragment(uri);
            return true;
        default:
            // A link dropped on the window comes as a load of the main frame like this one,
            // but no load of ours is waiting for its address.
            if (!own_load_.empty() && without_fragment(uri) == own_load_) {
                admitted_document_ = std::exchange(own_load_, {});
            }
            return true;
    }
}

bool Window::document_admitted(const char* uri) {
    if (!uri || admitted_document_.empty() || without_fragment(uri) != admitted_document_) return false;
    admitted_document_.clear();
    return true;
}

// Outside an editable field the menu would hold only a browser's items.
int Window::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, Window*) {
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    return keep_edit_items(menu) ? FALSE : TRUE;
}

int Window::on_first_draw(GtkWidget* widget, void*, Window* self) {
    self->drawn_ = true;
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_draw), self);
    return FALSE;
}

// Every message is answered before this returns, while the script value WebKit made for it
// is its current one: an answer made later, in a context WebKit has let go meanwhile, broke
// WebKit's own string tables under load. A call that is taken gets kBridgeLater here; its
// answer goes to the page later, through the answer function (see handle_call).
int Window::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Window* self) {
    auto reply_now = [&](const std::string& text) {
        JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    };
    std::string why;
    std::optional<BridgeCall> call = self->read_call(value, &why);
    if (!call) {
        reply_now(reply_text(CommandResult::failure(why)));
        return TRUE;
    }
    reply_now(std::string(kBridgeLater));
    if (!self->app_.setup_done) {
        // No command may run before the setup hook has made what the commands use.
        self->held_calls_.push_back(std::move(*call));
        return TRUE;
    }
    self->handle_call(std::move(*call));
    return TRUE;
}

std::optional<BridgeCall> Window::read_call(JSCValue* value, std::string* why) const {
    if (!jsc_value_is_string(value)) {
        *why = "malformed bridge message";
        return std::nullopt;
    }
    char* raw = jsc_value_to_string(value);
    std::string reason;
    std::optional<BridgeCall> call = parse_bridge_call(raw ? raw : "", &reason);
    g_free(raw);
    if (!call) {
        *why = "malformed bridge message: " + reason;
        return std::nullopt;
    }
    if (call->token != token_) {
        *why = "call refused: it does not come from this window's own page";
        return std::nullopt;
    }
    if (call->id.empty()) {
        *why = "malformed bridge message: the message has no id to answer by";
        return std::nullopt;
    }
    return call;
}

void Window::handle_call(BridgeCall call) {
    Invocation::Deliver deliver = [app = app_.self, label = label(), id = call.id](CommandResult result) {
        // Made where the answer comes from: the reply's checks stay off the main thread.
        auto answer = std::make_shared<AnswerCalls>(id, std::move(result));
        dispatch([app, label, answer] { send_answer(app, label, answer); });
    };
    bool local = shows_local_content();
    if (!app_.context->access.admits(label(), local)) {
        std::string where = local ? "window `" + label() + "`" : "remote content";
        return deliver(CommandResult::failure("call refused: " + where + " has no access to the shell"));
    }
    if (call.kind == BridgeCall::Kind::operation) {
        if (!app_.context->access.allows(label(), local, call.name))
            return deliver(CommandResult::failure("operation " + call.name + " is not allowed for window `" +
                                                  label() + "`"));
        try {
            return deliver(run_window_operation(app_, *this, call.name, call.args));
        } catch (const std::exception& e) {
            return deliver(CommandResult::failure("operation " + call.name + " failed: " + e.what()));
        }
    }
    Invocation inv(call.name, std::move(call.args), label(), std::move(deliver));
    try {
        if (app_.handler && app_.handler(app_.handle(), inv)) return;
        inv.reject("command " + inv.command() + " not found");
    } catch (const std::exception& e) {
        inv.reject("command " + inv.command() + " failed: " + e.what());
    }
}

}  // namespace shell
