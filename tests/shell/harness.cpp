#include "tests/shell/harness.hpp"

#include <stdlib.h>

#include <map>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/config/packaged_context.hpp"
#include "support/waiting.hpp"

namespace harness {
namespace {

// The toolkit's, which WebKit counts a click's presses by.
int double_click_ms() {
    int ms = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, nullptr);
    return ms;
}

// Load counters per web view, connected as the setup hook starts: the pages start loading
// just before it, and a hook that waits off the main thread may see them finish.
std::map<WebKitWebView*, std::pair<int, int>>& loads() {  // finished, seen
    static std::map<WebKitWebView*, std::pair<int, int>> m;
    return m;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) loads()[view].first++;
}

}  // namespace

// What an async WebKit call leaves for the harness. It lives on the heap, shared by the
// waiting harness and the callback: a call the harness gave up on (a time-out, a failure
// thrown past it) may still complete later, even while the view goes, and must then find
// its own state alive rather than a frame that has been left.
struct Harness::PendingCall {
    bool done = false;
    JSCValue* value = nullptr;
    std::string error;
    cairo_surface_t* surface = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    ~PendingCall() {
        if (value) g_object_unref(value);
        if (surface) cairo_surface_destroy(surface);
        g_object_unref(cancellable);
    }
};

namespace {

// The callback's own reference, handed over as the call's user data and let go by the
// callback (a call that never completes keeps only this small box).
gpointer callback_ref(const std::shared_ptr<Harness::PendingCall>& w) { return new std::shared_ptr<Harness::PendingCall>(w); }

std::shared_ptr<Harness::PendingCall> take_callback_ref(gpointer data) {
    auto* ref = static_cast<std::shared_ptr<Harness::PendingCall>*>(data);
    std::shared_ptr<Harness::PendingCall> w = std::move(*ref);
    delete ref;
    return w;
}

void set_error(Harness::PendingCall& w, GError* err) {
    if (!err) return;
    w.error = err->message;
    g_error_free(err);
}

nlohmann::json to_json(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (!text) return nullptr;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (j.is_discarded()) throw Failure("the script's result is not JSON");
    return j;
}

std::string js_literal(const nlohmann::json& j) { return j.dump(-1, ' ', true); }

gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data);

std::filesystem::path fresh_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "shell-harness-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw Failure("mkdtemp failed");
    return tmpl;
}

}  // namespace

struct Harness::FileChoosers {
    std::optional<std::vector<std::filesystem::path>> next;
    int opened = 0;
};

namespace {

gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* choosers = static_cast<Harness::FileChoosers*>(data);
    choosers->opened++;
    if (!choosers->next) {
        webkit_file_chooser_request_cancel(request);
        return TRUE;
    }
    std::vector<std::string> names;
    for (const auto& f : *choosers->next) names.push_back(std::filesystem::absolute(f).string());
    choosers->next.reset();
    std::vector<const gchar*> list;
    for (const auto& n : names) list.push_back(n.c_str());
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, list.data());
    return TRUE;
}

}  // namespace

Harness::Harness(const shell::AssetTable& assets, Options options) : script_timeout_(options.script_timeout) {
    std::shared_ptr<shell::Context> context = app::packaged_context(assets);
    if (options.data_dir) {
        data_dir_ = *options.data_dir;
    } else {
        owned_data_dir_ = fresh_dir();
        data_dir_ = owned_data_dir_;
    }
    context->data_dir = data_dir_;
    for (auto& w : options.extra_windows) context->windows.push_back(w);
    if (options.adjust) options.adjust(*context);

    shell::Builder builder;
    if (options.handler) builder.invoke_handler(options.handler);
    builder.setup([setup = std::move(options.setup)](shell::AppHandle app) -> std::optional<std::string> {
        for (shell::Window* w : app.windows()) {
            loads()[w->web_view()] = {0, 0};
            g_signal_connect(w->web_view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
        }
        return setup ? setup(app) : std::nullopt;
    });
    app_ = builder.build(context);
    app_->start();
    choosers_ = std::make_unique<FileChoosers>();
    for (shell::Window* w : app_->handle().windows()) {
        g_signal_connect(w->web_view(), "run-file-chooser", G_CALLBACK(on_run_file_chooser), choosers_.get());
    }
    for (shell::Window* w : app_->handle().windows()) {
        auto& count = loads()[w->web_view()];
        bool loaded = wait_until([&] { return count.first > 0; }, options.load_timeout);
        if (!loaded) throw Failure("the page of window " + w->label() + " did not finish loading");
        count.second = count.first;
    }
}

Harness::~Harness() {
    for (shell::Window* w : app_->handle().windows()) {
        g_signal_handlers_disconnect_by_func(w->web_view(), reinterpret_cast<gpointer>(on_load_changed), nullptr);
        g_signal_handlers_disconnect_by_data(w->web_view(), choosers_.get());
        loads().erase(w->web_view());
    }
    app_->shut_down();
    app_.reset();
    // Let WebKit finish with the destroyed views before the next harness starts.
    spin(std::chrono::milliseconds(50));
    if (!owned_data_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(owned_data_dir_, ec);
    }
}

shell::Window& Harness::window(const std::string& label) {
    shell::Window* w = app_->handle().window(label);
    if (!w) throw Failure("no window " + label);
    return *w;
}

GtkWindow* Harness::gtk_window(const std::string& label) { return window(label).gtk_window(); }
WebKitWebView* Harness::web_view(const std::string& label) { return window(label).web_view(); }

bool Harness::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + support::scaled(timeout);
    // A periodic source keeps the blocking iteration from sleeping past the deadline.
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    while (!(ok = pred()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return ok;
}

void Harness::spin(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    wait_until([&] { return std::chrono::steady_clock::now() >= until; }, d + std::chrono::milliseconds(100));
}

void Harness::wait_for_load(const std::string& label) {
    auto& count = loads()[web_view(label)];
    if (!wait_until([&] { return count.first > count.second; }, std::chrono::seconds(30)))
        throw Failure("no page load finished in window " + label);
    count.second = count.first;
}

std::chrono::milliseconds Harness::script_timeout() const { return support::scaled(script_timeout_); }

// Waits for an async call of the harness; on a time-out the call is cancelled and left to
// complete into its own state whenever it does.
void Harness::await(const std::shared_ptr<Harness::PendingCall>& w, const std::string& what) {
    if (wait_until([&] { return w->done; }, script_timeout_)) return;
    g_cancellable_cancel(w->cancellable);
    throw Failure(what + " timed out after " + std::to_string(script_timeout().count()) + " ms");
}

nlohmann::json Harness::eval(const std::string& expression, const std::string& label) {
    auto w = std::make_shared<Harness::PendingCall>();
    webkit_web_view_evaluate_javascript(
        web_view(label), expression.c_str(), static_cast<gssize>(expression.size()), nullptr, nullptr,
        w->cancellable,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            std::shared_ptr<Harness::PendingCall> w = take_callback_ref(data);
            GError* err = nullptr;
            w->value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
            set_error(*w, err);
            w->done = true;
        },
        callback_ref(w));
    await(w, "script: " + expression);
    if (!w->error.empty()) throw Failure("script failed: " + w->error);
    return to_json(w->value);
}

nlohmann::json Harness::call(const std::string& body, const std::string& label) {
    auto w = std::make_shared<Harness::PendingCall>();
    webkit_web_view_call_async_javascript_function(
        web_view(label), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, w->cancellable,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            std::shared_ptr<Harness::PendingCall> w = take_callback_ref(data);
            GError* err = nullptr;
            w->value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            set_error(*w, err);
            w->done = true;
        },
        callback_ref(w));
    await(w, "script: " + body);
    if (!w->error.empty()) throw Failure("script failed: " + w->error);
    return to_json(w->value);
}

namespace {

Outcome outcome(const nlohmann::json& j) {
    Outcome o;
    o.ok = j.value("ok", false);
    if (o.ok) o.value = j.contains("value") ? j["value"] : nlohmann::json();
    else o.error = j.value("error", std::string("(no error text)"));
    return o;
}

std::string settle(const std::string& promise) {
    return "try { const v = await " + promise + "; return {ok: true, value: v === undefined ? null : v}; }"
           " catch (e) { return {ok: false, error: typeof e === 'string' ? e : 'not a string: ' + String(e)}; }";
}

}  // namespace

Outcome Harness::invoke(const std::string& command, const nlohmann::json& args, const std::string& label) {
    return outcome(call(settle("shellBridge.invoke(" + js_literal(command) + ", " + js_literal(args) + ")"), label));
}

Outcome Harness::operation(const std::string& name, const nlohmann::json& args, const std::string& label) {
    return outcome(call(settle("shellBridge.operation(" + js_literal(name) + ", " + js_literal(args) + ")"), label));
}

WindowInfo Harness::window_info(const std::string& label) {
    spin(std::chrono::milliseconds(20));
    GtkWindow* w = gtk_window(label);
    WindowInfo info;
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(web_view(label)), &a);
    info.width = a.width;
    info.height = a.height;
    gtk_window_get_position(w, &info.x, &info.y);
    info.decorated = gtk_window_get_decorated(w);
    info.resizable = gtk_window_get_resizable(w);
    info.visible = gtk_widget_get_visible(GTK_WIDGET(w));
    info.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) {
        GdkWindowState s = gdk_window_get_state(g);
        info.maximized = s & GDK_WINDOW_STATE_MAXIMIZED;
        info.iconified = s & GDK_WINDOW_STATE_ICONIFIED;
        XSizeHints hints{};
        long supplied = 0;
        Display* dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(g));
        if (XGetWMNormalHints(dpy, gdk_x11_window_get_xid(g), &hints, &supplied) && (hints.flags & PMinSize)) {
            info.min_width = hints.min_width;
            info.min_height = hints.min_height;
        }
    }
    return info;
}

std::pair<double, double> Harness::centre(const std::string& selector, const std::string& label) {
    nlohmann::json r = eval("(() => { const e = document.querySelector(" + js_literal(selector) +
                                "); if (!e) return null; const r = e.getBoundingClientRect();"
                                " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()",
                            label);
    if (r.is_null()) throw Failure("no element " + selector);
    return {r["x"].get<double>(), r["y"].get<double>()};
}

void Harness::click(const std::string& selector, const std::string& label) {
    auto [x, y] = centre(selector, label);
    click_at(x, y, label);
}

void Harness::click_at(double x, double y, const std::string& label) { press_at(x, y, 1, label); }

void Harness::double_click(const std::string& selector, const std::string& label) {
    auto [x, y] = centre(selector, label);
    press_at(x, y, 2, label);
}

void Harness::multi_click_at(double x, double y, int presses, const std::string& label) {
    press_at(x, y, presses, label);
}

void Harness::triple_click(const std::string& selector, const std::string& label) {
    auto [x, y] = centre(selector, label);
    press_at(x, y, 3, label);
}

void Harness::hover(const std::string& selector, const std::string& label) {
    auto [x, y] = centre(selector, label);
    press_at(x, y, 0, label);
}

void Harness::right_click(const std::string& selector, const std::string& label) {
    auto [x, y] = centre(selector, label);
    right_click_at(x, y, label);
}

void Harness::right_click_at(double x, double y, const std::string& label) { press_at(x, y, 1, label, 3); }

namespace {

// Every menu a popup toplevel holds: a context menu is a GtkMenu in a window of its own.
std::vector<GtkMenu*> mapped_menus() {
    std::vector<GtkMenu*> out;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next) {
        GtkWindow* w = GTK_WINDOW(t->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(w)) && child &&
            GTK_IS_MENU(child))
            out.push_back(GTK_MENU(child));
    }
    g_list_free(tops);
    return out;
}

void label_texts(GtkWidget* widget, std::string* out) {
    if (GTK_IS_LABEL(widget)) {
        if (!out->empty()) *out += " ";
        *out += gtk_label_get_text(GTK_LABEL(widget));
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* w, gpointer o) { label_texts(w, static_cast<std::string*>(o)); }, out);
    }
}

}  // namespace

std::vector<std::vector<std::string>> Harness::open_menus() {
    std::vector<std::vector<std::string>> out;
    for (GtkMenu* menu : mapped_menus()) {
        std::vector<std::string> items;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* c = children; c; c = c->next) {
            if (!gtk_widget_get_visible(GTK_WIDGET(c->data))) continue;
            std::string text;
            label_texts(GTK_WIDGET(c->data), &text);
            items.push_back(text);
        }
        g_list_free(children);
        out.push_back(std::move(items));
    }
    return out;
}

void Harness::close_menus() {
    for (GtkMenu* menu : mapped_menus()) gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    spin(std::chrono::milliseconds(100));
}

void Harness::drag_onto(int screen_x, int screen_y, double x, double y, const std::string& label) {
    GtkWidget* view = GTK_WIDGET(web_view(label));
    GtkWidget* top = gtk_widget_get_toplevel(view);
    int tx = 0, ty = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(view, top, static_cast<int>(x), static_cast<int>(y), &tx, &ty);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(dpy, -1, screen_x, screen_y, 0);
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XSync(dpy, False);
    spin(std::chrono::milliseconds(100));
    // Each step gives the two clients time for their XDND messages, which this thread's main
    // loop answers for the page's side.
    const int steps = 20;
    for (int i = 1; i <= steps; ++i) {
        XTestFakeMotionEvent(dpy, -1, screen_x + (ox + tx - screen_x) * i / steps, screen_y + (oy + ty - screen_y) * i / steps, 0);
        XSync(dpy, False);
        spin(std::chrono::milliseconds(40));
    }
    spin(std::chrono::milliseconds(200));
    XTestFakeButtonEvent(dpy, 1, False, 0);
    XSync(dpy, False);
    spin(std::chrono::milliseconds(200));
}

// The presses go to the server in one batch, a person's double click apart, so that the
// toolkit sees them as one gesture whatever the machine is doing meanwhile.
void Harness::press_at(double x, double y, int presses, const std::string& label, unsigned button) {
    GtkWidget* view = GTK_WIDGET(web_view(label));
    GtkWidget* top = gtk_widget_get_toplevel(view);
    gtk_window_present(GTK_WINDOW(top));
    spin(std::chrono::milliseconds(50));
    // Two clicks of a test are two gestures, as a person's are: one that came within the
    // toolkit's double-click time of the last would count as that one's second press, and
    // the page drops the rest of a gesture that opened or closed a layer.
    static std::chrono::steady_clock::time_point last_press{};
    if (presses > 0) {
        const auto apart = std::chrono::milliseconds(double_click_ms() + 100);
        const auto since = std::chrono::steady_clock::now() - last_press;
        if (since < apart) spin(std::chrono::duration_cast<std::chrono::milliseconds>(apart - since));
    }
    int tx = 0, ty = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(view, top, static_cast<int>(x), static_cast<int>(y), &tx, &ty);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(dpy, -1, ox + tx, oy + ty, 0);
    for (int i = 0; i < presses; ++i) {
        XTestFakeButtonEvent(dpy, button, True, i == 0 ? 0 : 48);
        XTestFakeButtonEvent(dpy, button, False, 20);
    }
    XSync(dpy, False);
    if (presses > 0) last_press = std::chrono::steady_clock::now();
    spin(std::chrono::milliseconds(100));
}

// A press is a hold too short for the server to repeat it.
void Harness::press_key(const std::string& key, const std::string& label) {
    hold_key(key, std::chrono::milliseconds(20), label);
}

namespace {

// "Shift_L+Tab": the keys are pressed in order and released in the reverse order.
std::vector<KeyCode> key_codes(Display* dpy, const std::string& key) {
    std::vector<KeyCode> codes;
    for (std::size_t from = 0; from <= key.size();) {
        std::size_t plus = key.find('+', from);
        if (plus == std::string::npos) plus = key.size();
        std::string name = key.substr(from, plus - from);
        KeySym sym = XStringToKeysym(name.c_str());
        if (sym == NoSymbol) throw Failure("no key " + name);
        codes.push_back(XKeysymToKeycode(dpy, sym));
        from = plus + 1;
    }
    return codes;
}

// When each key was last pressed by the harness.
std::map<std::string, std::chrono::steady_clock::time_point>& last_key_presses() {
    static std::map<std::string, std::chrono::steady_clock::time_point> at;
    return at;
}

// The keyboard's focus given to the (presented) window.
Display* keyboard_on(GtkWidget* top) {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // Without a window manager nobody hands the window the keyboard.
    XSetInputFocus(dpy, gdk_x11_window_get_xid(gtk_widget_get_window(top)), RevertToParent, CurrentTime);
    return dpy;
}

}  // namespace

void Harness::hold_key(const std::string& key, std::chrono::milliseconds held, const std::string& label) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view(label)));
    gtk_window_present(GTK_WINDOW(top));
    spin(std::chrono::milliseconds(50));
    Display* dpy = keyboard_on(top);
    std::vector<KeyCode> codes = key_codes(dpy, key);
    // gui-run puts the server's own repeat far off, so that a busy machine repeats no press
    // of a test's; for a key held on purpose it is brought near for the while, at a person's
    // usual rate.
    unsigned int delay = 0, interval = 0;
    const bool repeats = held > std::chrono::milliseconds(20) && XkbGetAutoRepeatRate(dpy, XkbUseCoreKbd, &delay, &interval);
    if (repeats) XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, 500, 40);
    for (KeyCode code : codes) XTestFakeKeyEvent(dpy, code, True, 0);
    if (held > std::chrono::milliseconds(20)) {
        XSync(dpy, False);
        spin(held);
        held = std::chrono::milliseconds(0);
    }
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(dpy, *code, False, static_cast<unsigned long>(held.count()));
    if (repeats) XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, delay, interval);
    XSync(dpy, False);
    last_key_presses()[key] = std::chrono::steady_clock::now();
    spin(std::chrono::milliseconds(100));
}

// The presses go to the server in one batch, so that it keeps their spacing whatever the
// machine is doing meanwhile. gui-run's far-off repeat lets none of the short holds repeat.
// A burst is a gesture of its own, as two of a person's are: one that came within the
// double-click time of the same key's last press would go on that one.
void Harness::key_burst(const std::string& key, int presses, std::chrono::milliseconds apart,
                        const std::string& label) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view(label)));
    gtk_window_present(GTK_WINDOW(top));
    spin(std::chrono::milliseconds(50));
    if (auto last = last_key_presses().find(key); last != last_key_presses().end()) {
        const auto due = last->second + std::chrono::milliseconds(double_click_ms() + 100);
        const auto now = std::chrono::steady_clock::now();
        if (due > now) spin(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
    }
    Display* dpy = keyboard_on(top);
    std::vector<KeyCode> codes = key_codes(dpy, key);
    const unsigned long hold = 20;
    const unsigned long gap = apart.count() > static_cast<long>(hold) ? static_cast<unsigned long>(apart.count()) - hold : 0;
    for (int i = 0; i < presses; ++i) {
        for (std::size_t k = 0; k < codes.size(); ++k)
            XTestFakeKeyEvent(dpy, codes[k], True, i > 0 && k == 0 ? gap : 0);
        for (auto code = codes.rbegin(); code != codes.rend(); ++code) XTestFakeKeyEvent(dpy, *code, False, hold);
    }
    XSync(dpy, False);
    last_key_presses()[key] = std::chrono::steady_clock::now();
    spin(std::chrono::milliseconds(100));
}

void Harness::put_in_clipboard(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    spin(std::chrono::milliseconds(50));
}

void Harness::choose_files(std::vector<std::filesystem::path> files) { choosers_->next = std::move(files); }

int Harness::file_choosers() const { return choosers_->opened; }

std::filesystem::path Harness::screenshot(const std::string& name, const std::string& label) {
    auto shot = std::make_shared<Harness::PendingCall>();
    webkit_web_view_get_snapshot(
        web_view(label), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, shot->cancellable,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            std::shared_ptr<Harness::PendingCall> s = take_callback_ref(data);
            GError* err = nullptr;
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
            set_error(*s, err);
            s->done = true;
        },
        callback_ref(shot));
    await(shot, "the snapshot of window " + label);
    if (!shot->surface) throw Failure("no snapshot of window " + label + ": " + shot->error);
    std::filesystem::path dir = std::filesystem::path(VELMORA_SOURCE_DIR) / "artifacts";
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / (name + ".png");
    cairo_status_t st = cairo_surface_write_to_png(shot->surface, file.c_str());
    if (st != CAIRO_STATUS_SUCCESS) throw Failure("cannot write " + file.string());
    return file;
}

}  // namespace harness
