#pragma once
// GUI test harness: the real shell, built from the real packaged configuration (window
// `main`, 430 x 740, the policy, the access list, the icon), over a page table of the test's
// choice, inside this test process. Run the test under tests/support/gui-run (Xvfb + a
// private D-Bus session); register it with velmora_gui_test in tests/CMakeLists.txt.
//
//   harness::Harness h(assets::shell_fixture());          // starts, waits for index.html
//   h.eval("document.title")                       -> JSON of the expression's value
//   h.call("return await fetch('/x').then(r => r.status)")   body of an async function;
//                                                     awaits its promise, JSON of the result
//   h.invoke("status")                             -> Outcome{ok, value, error}: a bridge
//                                                     call from the page, the way app.js does it
//   h.operation("window:minimize")                 -> Outcome of shellBridge.operation(...)
//   h.window_info()                                -> size, min size, decorated, maximized, …
//   h.click("#connect")                            real X pointer click at the element's
//                                                     centre (XTest), then the events are run
//   h.screenshot("name")                           -> artifacts/<name>.png (visible region)
//   h.click_at(5, 5)                               the same at a point of the page
//   h.double_click("#topup")                       two real presses 48 ms apart, one gesture
//   h.multi_click_at(5, 5, 3)                      a triple click (any count) at a point
//   h.triple_click("#topup")                       three of them, one gesture
//   h.hover("#refresh")                            the real pointer moved onto the element
//   h.right_click("#logo")                         a real press of the right button there
//   h.open_menus()                                 -> the texts of the popup menus on screen
//   h.drag_onto(80, 80, 200, 400)                  a real drag with the pointer from a point of
//                                                     the screen (another client's window) to
//                                                     a point of the page, let go there
//   h.press_key("Escape")                          real key press and release (XTest);
//                                                     "Shift_L+Tab" holds Shift over the Tab
//   h.hold_key("Return", 800ms)                    held down that long: the server repeats it
//   h.key_burst("Return", 2, 90ms)                 two presses 90 ms apart, each a short hold
//   h.put_in_clipboard("text")                     what a paste (Control_L+v) then gives the page
//   h.choose_files({path})                         the answer to the page's next file chooser
//   h.file_choosers()                              -> how many file choosers the page opened
//   h.wait_until([&]{ return …; })                 runs the main loop until true or timeout
//   h.app(), h.handle(), h.window("main")          the shell objects themselves
//
// Options choose the command handler and setup hook (default: none, so every command is
// rejected as unknown), extra windows (for example one with another label), and the website
// data directory (default: a fresh one per harness, removed afterwards), and the script limit. Everything runs
// on the test's thread, which is GTK's main thread. JavaScript errors, timeouts and load
// failures throw harness::Failure.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/window.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace harness {

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    shell::CommandHandler handler;
    shell::SetupHook setup;
    std::vector<shell::WindowConfig> extra_windows;
    // Website data (local storage) lives here; unset: a fresh directory for this harness.
    std::optional<std::filesystem::path> data_dir;
    // Change the packaged context before the shell is built (it is the real one otherwise).
    std::function<void(shell::Context&)> adjust;
    std::chrono::milliseconds load_timeout{30000};
    // How long a script (eval, call, screenshot) may take before it fails the test. Like
    // every bound of the harness it is scaled by the run's time factor (support/waiting.hpp).
    std::chrono::milliseconds script_timeout{60000};
};

// The answer of one bridge call as the page saw it.
struct Outcome {
    bool ok = false;
    nlohmann::json value;  // the resolved value when ok
    std::string error;     // the rejection text otherwise
};

struct WindowInfo {
    int width = 0, height = 0;          // inner size (the web view's allocation)
    int x = 0, y = 0;                   // position of the window on the screen
    int min_width = 0, min_height = 0;  // what the window manager is told (WM_NORMAL_HINTS)
    bool decorated = true;
    bool resizable = true;
    bool visible = false;
    bool maximized = false;
    bool iconified = false;
    std::string title;
};

class Harness {
public:
    explicit Harness(const shell::AssetTable& assets, Options options = {});
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    shell::App& app() { return *app_; }
    shell::AppHandle handle() const { return app_->handle(); }
    shell::Window& window(const std::string& label = "main");
    GtkWindow* gtk_window(const std::string& label = "main");
    WebKitWebView* web_view(const std::string& label = "main");
    const std::filesystem::path& data_dir() const { return data_dir_; }

    // Runs the main loop until pred() holds; false on timeout (scaled by the run's factor).
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Runs the main loop for a while.
    void spin(std::chrono::milliseconds d);
    // Waits until the window's web view has finished loading a page (after a navigation).
    void wait_for_load(const std::string& label = "main");

    nlohmann::json eval(const std::string& expression, const std::string& label = "main");
    nlohmann::json call(const std::string& async_body, const std::string& label = "main");
    Outcome invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                   const std::string& label = "main");
    Outcome operation(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                      const std::string& label = "main");

    WindowInfo window_info(const std::string& label = "main");
    void click(const std::string& css_selector, const std::string& label = "main");
    // The same at a point of the page (CSS pixels from the view's top left corner).
    void click_at(double x, double y, const std::string& label = "main");
    // A double click at the element's centre: two presses, 48 ms apart.
    void double_click(const std::string& css_selector, const std::string& label = "main");
    // `presses` presses at a point of the page, 48 ms apart: one gesture (2 a double click,
    // 3 a triple one).
    void multi_click_at(double x, double y, int presses, const std::string& label = "main");
    // A triple click there: three presses, 48 ms apart.
    void triple_click(const std::string& css_selector, const std::string& label = "main");
    void hover(const std::string& css_selector, const std::string& label = "main");
    // A press and release of the right button at the element's centre, or at a point.
    void right_click(const std::string& css_selector, const std::string& label = "main");
    void right_click_at(double x, double y, const std::string& label = "main");
    // The popup menus mapped on screen (a web view's context menu among them), each as the
    // texts of its items, in order; a separator is "".
    std::vector<std::vector<std::string>> open_menus();
    // Pops down every menu open_menus() sees.
    void close_menus();
    // Presses the left button at a point of the screen, moves the pointer in steps to a point
    // of the page (CSS pixels) and lets go: the drag and drop a person makes from another
    // window, carried by XDND between the two clients.
    void drag_onto(int screen_x, int screen_y, double x, double y, const std::string& label = "main");
    // A real key press and release on the focused window; `key` is an X keysym name ("Escape").
    void press_key(const std::string& key, const std::string& label = "main");
    // The key held down for `held` before it is released; the X server repeats it meanwhile,
    // as it repeats a person's held key.
    void hold_key(const std::string& key, std::chrono::milliseconds held, const std::string& label = "main");
    // `presses` presses of the key, `apart` from one press to the next, each as short as
    // press_key's: a person's quick second press of a key.
    void key_burst(const std::string& key, int presses, std::chrono::milliseconds apart,
                   const std::string& label = "main");
    std::filesystem::path screenshot(const std::string& name, const std::string& label = "main");
    // The desktop's clipboard holds this text, as if another program had copied it.
    void put_in_clipboard(const std::string& text);

    // A file input opened by the user (a real click) asks WebKit for a file chooser; the
    // harness answers it in place of the dialog a person would use: the next one with these
    // files, and any chooser with nothing queued is cancelled, as if closed.
    void choose_files(std::vector<std::filesystem::path> files);
    int file_choosers() const;

    struct FileChoosers;
    struct PendingCall;
    // The script limit as it applies in this run.
    std::chrono::milliseconds script_timeout() const;

private:
    void await(const std::shared_ptr<PendingCall>& w, const std::string& what);
    // The centre of the element's box, in CSS pixels of the page.
    std::pair<double, double> centre(const std::string& selector, const std::string& label);
    void press_at(double x, double y, int presses, const std::string& label, unsigned button = 1);

    std::chrono::milliseconds script_timeout_;
    std::filesystem::path owned_data_dir_;
    std::filesystem::path data_dir_;
    std::unique_ptr<shell::App> app_;
    std::unique_ptr<FileChoosers> choosers_;
};

}  // namespace harness
