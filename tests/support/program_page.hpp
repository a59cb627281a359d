#pragma once
// The program's own page driven in the real shell: its set-up hook and command table (or a
// handler of the test's wrapped round them), the real page table, and the few steps the page
// tests repeat: seeding local storage before a start, reading the page, clicking once the
// sheets stand still. Built into the library `program_page` (it needs the shell and WebKit,
// which the rest of the test support does not).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/shell/harness.hpp"

namespace support {

class ProgramPage {
public:
    // Wraps the program's command table: a command the test names is answered by it instead.
    using Command = std::function<bool(shell::AppHandle, shell::Invocation&)>;

    struct Start {
        std::map<std::string, std::string> storage;  // put in local storage before the page starts
        std::map<std::string, Command> overrides;
        std::function<void(shell::Context&)> adjust;  // the packaged configuration, changed
        std::optional<std::filesystem::path> data_dir;  // kept by the test: a later start finds it
    };

    // Starts the program's page with `storage` in local storage (the page reloaded with it).
    explicit ProgramPage(const std::map<std::string, std::string>& storage = {},
                         std::map<std::string, Command> overrides = {});
    explicit ProgramPage(Start start);

    harness::Harness& h() { return *h_; }
    nlohmann::json js(const std::string& expression) { return h_->eval(expression); }
    // The text of the element with this id ("" when there is none).
    std::string text(const std::string& id);
    bool shown(const std::string& id);
    bool wait_shown(const std::string& id, bool want = true,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Until the element's text is `want`; false on timeout, which is also reported with the
    // text it had.
    bool wait_text(const std::string& id, const std::string& want,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Until no animation runs, so the pointer lands where the layout says.
    bool wait_still();
    // A message box's text and class list, such as {"Проверяю подписку…", "msg info"}.
    std::pair<std::string, std::string> box(const std::string& id);
    bool disabled(const std::string& id);
    // The value local storage holds for the key, or null.
    nlohmann::json stored(const std::string& key);
    // Puts the text into the field, as typing it would leave it.
    void type(const std::string& id, const std::string& value);
    // The rows of the generic picker, as "title / subtitle / right" texts.
    std::vector<std::string> picker_rows();
    // A real pointer click on the element once no animation runs, returning when the element
    // itself saw it; a click that a busy machine delivered elsewhere (the page still laying
    // out) is tried again.
    void click(const std::string& selector);
    // Reloads the page with local storage as the test leaves it.
    void reload();

private:
    std::unique_ptr<harness::Harness> h_;
};

// A JavaScript string literal of the text.
std::string js_text(const std::string& text);

// The window's sizes that the page is laid out for: as packaged, the smallest the window
// allows, and maximised (which takes a window manager on the display, support/openbox.hpp).
struct WindowSize {
    const char* name;
    int width, height;  // 0: maximised
};
inline constexpr WindowSize kWindowSizes[] = {{"packaged", 430, 740}, {"minimum", 400, 640}, {"maximised", 0, 0}};

// Gives the window that size and waits until the page has taken it and stands still.
void set_size(ProgramPage& page, const WindowSize& size);
// The id of the nearest element with one under the centre of `selector`'s box: what a
// pointer there would reach.
std::string topmost(ProgramPage& page, const std::string& selector);

}  // namespace support
