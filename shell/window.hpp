#pragma once
// One top-level GTK window with one WebKit web view showing the app's own pages. Main thread
// only. The window's calls from its page arrive here and are checked against the access
// list before anything runs.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/invocation.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitContextMenu WebKitContextMenu;
typedef struct _WebKitHitTestResult WebKitHitTestResult;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef union _GdkEvent GdkEvent;

namespace shell {

class AppCore;

// Lets X protocol errors pass instead of ending the program: those of a window destroyed by
// another client come at any time. Once, after the display is open.
void tolerate_vanished_windows();

struct WindowEvent {
    enum class Kind { close_requested };
    Kind kind;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

class Window {
public:
    Window(AppCore& app, const WindowConfig& config, WebKitWebContext* web_context);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return config_.label; }
    const WindowConfig& config() const { return config_; }
    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const { return web_view_; }

    // Handlers run in the order added; any of them may prevent a close.
    void on_event(std::function<void(WindowEvent&)> handler);

    void load(std::string_view page);  // a page path under the app origin
    // Whether the web view has drawn a frame yet.
    bool drawn() const { return drawn_; }
    // Runs the page calls and the close request held while the setup hook ran.
    void release_held();
    // True when the web view shows a page of the app's own scheme.
    bool shows_local_content() const;

    void show();
    void hide();
    void minimize();
    void unminimize();
    void focus();
    void close();  // a close request: the event handlers may prevent it
    void toggle_maximize();
    // Moves the window with the pointer once the held button has gone past the drag
    // threshold. False when no button was ever pressed on the page.
    bool start_dragging();
    void emit(std::string_view event, const std::string& payload_json);

private:
    friend class AppCore;
    static int on_delete(GtkWidget*, GdkEvent*, Window* self);
    static void on_destroy(GtkWidget*, Window* self);
    static int on_window_lost(GtkWidget*, GdkEvent*, Window* self);
    static int on_button_press(GtkWidget*, GdkEvent* event, Window* self);
    static int on_button_release(GtkWidget*, GdkEvent* event, Window* self);
    static int on_motion(GtkWidget*, GdkEvent* event, Window* self);
    static int on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Window* self);
    static int on_decide_policy(WebKitWebView*, void* decision, int type, Window* self);
    static int on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, Window*);
    static int on_first_draw(GtkWidget*, void* cairo, Window* self);

    // The content manager, the web view and the GTK window, shown or not.
    void build(bool visible);
    void rebuild_later();
    // The page's call when it is well formed and carries this window's token; *why otherwise.
    std::optional<BridgeCall> read_call(JSCValue* value, std::string* why) const;
    void handle_call(BridgeCall call);
    // Calls the function of that body in the page with the arguments (a dictionary); `then`,
    // when given, learns on the main thread whether the page ran it.
    void call_in_page(std::string_view body, GVariant* arguments, std::function<void(bool)> then = {});
    static void send_answer(std::weak_ptr<AppCore> app, std::string label, std::shared_ptr<AnswerCalls> answer);
    void begin_move();
    // Whether a navigation may go ahead; a document it brings to the main frame is judged on
    // its answer, by document_admitted.
    bool navigation_admitted(WebKitNavigationAction* action);
    bool document_admitted(const char* uri);

    AppCore& app_;
    WindowConfig config_;
    std::string token_;
    WebKitWebContext* web_context_;  // the application's, for as long as this window
    GtkWidget* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::vector<std::function<void(WindowEvent&)>> handlers_;
    bool drawn_ = false;
    // The main frame shows the window's page only: the address of the load this window asked
    // for itself (until it has begun), and that of the one navigation whose document may take
    // the main frame (that load, or a reload of the page).
    std::string own_load_;
    std::string admitted_document_;
    std::vector<BridgeCall> held_calls_;
    bool close_held_ = false;
    // Whether a show came while there was no window: a lost one's rebuild then shows it.
    bool show_rebuilt_ = false;
    // The last button press on the page: a drag must start from the press that began it.
    // The window manager's move takes the pointer, and with it the release and any second
    // press, so the move begins only once the pointer has really moved with the button held:
    // a click, and the first click of a double-click, stay with the page.
    struct Press {
        unsigned button = 0;
        double x = 0, y = 0;  // on the web view, for the drag threshold
        int root_x = 0, root_y = 0;
        unsigned time = 0;
        bool valid = false;     // a press has been seen
        bool held = false;      // and its button is still down
        bool moved = false;     // the pointer has gone past the drag threshold since
        bool drag_asked = false;  // the page asked for a move while the button was held
    } press_;
};

}  // namespace shell
