/*
 * Drives the program's page in the real shell through a harness, with the test's command overrides
 * placed ahead of the program's dispatcher. The constructor seeds local storage, reloads, and
 * waits for one command round trip. The other methods read and change the page by evaluating
 * JavaScript built with js_text. click confirms with a capture listener in the page that the
 * pointer's click landed on the intended element, and retries when it did not.
 */
#include "support/program_page.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "support/waiting.hpp"
#include "ui_assets.hpp"

namespace support {
namespace {

harness::Options program(ProgramPage::Start& start) {
    harness::Options o;
    o.setup = app::setup_app;
    // Overrides are moved out of start; the constructor later uses only start.storage, which stays
    // intact.
    o.handler = [overrides = std::move(start.overrides)](shell::AppHandle app, shell::Invocation& call) {
        auto it = overrides.find(call.command());
        return it != overrides.end() ? it->second(app, call) : app::dispatch_command(app, call);
    };
    o.adjust = std::move(start.adjust);
    o.data_dir = std::move(start.data_dir);
    return o;
}

}  // namespace

// JSON string encoding escapes quotes and control characters, so a text containing a double quote
// comes out escaped, inside double quotes.
std::string js_text(const std::string& text) { return nlohmann::json(text).dump(); }

ProgramPage::ProgramPage(const std::map<std::string, std::string>& storage, std::map<std::string, Command> overrides)
    : ProgramPage(Start{storage, std::move(overrides), {}, {}}) {}

ProgramPage::ProgramPage(Start start) : h_(std::make_unique<harness::Harness>(assets::ui_assets(), program(start))) {
    if (!start.storage.empty()) {
        std::string seed = "localStorage.clear();";
        for (const auto& [key, value] : start.storage)
            seed += "localStorage.setItem(" + js_text(key) + ", " + js_text(value) + ");";
        // The trailing 0 makes the script's value a plain number, and the reload makes the page
        // start up again with the seeded storage.
        js(seed + "0");
        reload();
    }
    // The page subscribes to the program's events at start-up; a round trip after it has
    // their answers in.
    h_->invoke("status");
}

void ProgramPage::reload() {
    // The timer lets eval return before the document goes away; wait_for_load then waits for the
    // new document.
    js("setTimeout(() => location.reload(), 0); 0");
    h_->wait_for_load();
}

std::string ProgramPage::text(const std::string& id) {
    // The "|| {}" makes a missing element yield undefined, which maps to "".
    nlohmann::json t = js("(document.getElementById(" + js_text(id) + ") || {}).textContent");
    return t.is_string() ? t.get<std::string>() : "";
}

bool ProgramPage::shown(const std::string& id) {
    return js("!document.getElementById(" + js_text(id) + ").classList.contains('hidden')").get<bool>();
}

bool ProgramPage::wait_shown(const std::string& id, bool want, std::chrono::milliseconds timeout) {
    return h_->wait_until([&] { return shown(id) == want; }, timeout);
}

bool ProgramPage::wait_text(const std::string& id, const std::string& want, std::chrono::milliseconds timeout) {
    bool ok = h_->wait_until([&] { return text(id) == want; }, timeout);
    if (!ok) ADD_FAILURE() << "#" << id << " reads «" << text(id) << "», not «" << want << "»";
    return ok;
}

bool ProgramPage::wait_still() {
    return h_->wait_until([&] { return js("document.getAnimations().length").get<int>() == 0; });
}

std::pair<std::string, std::string> ProgramPage::box(const std::string& id) {
    nlohmann::json b = js("[document.getElementById(" + js_text(id) + ").textContent, document.getElementById(" +
                          js_text(id) + ").className]");
    return {b[0].get<std::string>(), b[1].get<std::string>()};
}

bool ProgramPage::disabled(const std::string& id) {
    return js("document.getElementById(" + js_text(id) + ").disabled").get<bool>();
}

nlohmann::json ProgramPage::stored(const std::string& key) { return js("localStorage.getItem(" + js_text(key) + ")"); }

void ProgramPage::type(const std::string& id, const std::string& value) {
    // Setting value dispatches no input or change event.
    js("document.getElementById(" + js_text(id) + ").value = " + js_text(value) + "; 0");
}

std::vector<std::string> ProgramPage::picker_rows() {
    // Each button in #pickList gives its non-empty title, subtitle and right-hand texts joined
    // with " / ".
    return js("Array.from(document.querySelectorAll('#pickList button'), b =>"
              " Array.from(b.querySelectorAll('.grow > div, .right'), d => d.textContent)"
              ".filter(t => t !== '').join(' / '))")
        .get<std::vector<std::string>>();
}

void ProgramPage::click(const std::string& selector) {
    const std::string element = "document.querySelector(" + js_text(selector) + ")";
    // Only the pointer's own clicks count: one that the page passes on (a button that clicks a
    // hidden file input) is not where the pointer landed.
    js("if (!window.clicksSeen) { window.clicksSeen = 0; document.addEventListener('click',"
       " (e) => { if (e.isTrusted) { ++window.clicksSeen; window.lastClicked = e.target; } }, true); } 0");
    // Each attempt waits for the animations to end first, so a repeat does not land on the same
    // moving layout.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(wait_still());
        int before = js("window.clicksSeen").get<int>();
        // The home screen scrolls: the pointer can only reach what is in view. The element is
        // kept: a click may replace it (a picker that opens the next one in its place).
        js("window.clickMeant = " + element + "; window.clickMeant.scrollIntoView({block: 'center'}); 0");
        h_->click(selector);
        // A click that reloads the page (a logout) takes the counter with it, at any moment:
        // what the click did is read in one script, within one document.
        const std::string outcome = "window.clicksSeen === undefined ? 'reloaded' : window.clicksSeen <= " +
                                    std::to_string(before) +
                                    " ? 'waiting' : window.clickMeant.contains(window.lastClicked) ? 'hit' : 'missed'";
        std::string seen;
        ASSERT_TRUE(h_->wait_until([&] { return (seen = js(outcome).get<std::string>()) != "waiting"; }))
            << "the click on " << selector << " did not arrive";
        // Both a hit and a reload end the click; only a miss retries, so three misses fail the
        // test.
        if (seen != "missed") return;
    }
    FAIL() << "the clicks meant for " << selector << " landed elsewhere";
}

void set_size(ProgramPage& p, const WindowSize& size) {
    GtkWindow* window = p.h().gtk_window();
    // Width 0 means maximised; the wait also requires the page to be wider than the packaged 430,
    // so it has really grown.
    if (size.width == 0) {
        gtk_window_maximize(window);
        ASSERT_TRUE(p.h().wait_until([&] {
            return p.h().window_info().maximized && p.js("window.innerWidth").get<int>() > 430;
        })) << "the window did not maximise";
    } else {
        gtk_window_unmaximize(window);
        gtk_window_resize(window, size.width, size.height);
        // The wait asks for the exact inner size, since the window manager may grant a different
        // one.
        ASSERT_TRUE(p.h().wait_until([&] {
            return !p.h().window_info().maximized && p.js("window.innerWidth").get<int>() == size.width &&
                   p.js("window.innerHeight").get<int>() == size.height;
        })) << "the window did not take " << size.width << "x" << size.height;
    }
    ASSERT_TRUE(p.wait_still());
}

std::string topmost(ProgramPage& p, const std::string& selector) {
    // The centre of the element's box is hit-tested, and the closest ancestor with an id is named,
    // or "" when there is none.
    return p
        .js("(() => { const r = document.querySelector(" + js_text(selector) +
            ").getBoundingClientRect();"
            " const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
            " const named = hit && hit.closest('[id]'); return named ? named.id : ''; })()")
        .get<std::string>();
}

}  // namespace support
