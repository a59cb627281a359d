// The shell in real WebKitGTK: the page server through the real scheme, the policy as the
// engine applies it, the bridge, the access list and the window. Runs under gui-run.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include "gui_page_assets.hpp"
#include "shell/command_args.hpp"
#include "shell/dispatch.hpp"
#include "shell/task.hpp"
#include "support/proc_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"
#include "tests/shell/harness.hpp"
#include "tests/shell/loopback_server.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path kPage = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/shell/gui_page";

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int len = EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) + "'";
}

// Commands of a small test program on the shell.
bool test_commands(shell::AppHandle app, shell::Invocation& inv) {
    const std::string c = inv.command();
    try {
        if (c == "echo") {
            inv.answer(shell::CommandResult{true, inv.args().dump()});
        } else if (c == "ordered") {
            inv.resolve(nlohmann::ordered_json{{"state", "x"}, {"mode", "y"}, {"can_elevate", false}});
        } else if (c == "fail") {
            inv.reject("отказ: проверка");
        } else if (c == "greet") {
            std::string name = shell::string_arg(c, inv.args(), "name");
            inv.resolve(nlohmann::ordered_json("привет, " + name));
        } else if (c == "emit") {
            app.emit("ping", inv.args().dump());
            inv.resolve_null();
        } else if (c == "slow") {
            shell::run_command_task(app, std::move(inv), [] {
                std::this_thread::sleep_for(1500ms);
                return shell::CommandResult::json(json("slow"));
            });
        } else if (c == "fast") {
            shell::run_command_task(app, std::move(inv), [] { return shell::CommandResult::json(json("fast")); });
        } else if (c == "throws") {
            shell::run_command_task(app, std::move(inv), []() -> shell::CommandResult { throw std::runtime_error("сломалось"); });
        } else if (c == "drop") {
            // taken and never answered
        } else {
            return false;
        }
    } catch (const shell::ArgumentError& e) {
        inv.reject(e.what());
    }
    return true;
}

class ShellGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness::Options o;
        o.handler = test_commands;
        h = new harness::Harness(assets::gui_page_assets(), std::move(o));
    }
    static void TearDownTestSuite() {
        delete h;
        h = nullptr;
    }
    // A fetch from the page, reported as status, content type, policy header and body (hex).
    static json fetch(const std::string& url) {
        return h->call("const r = await fetch(" + json(url).dump() + ");"
                       "const b = new Uint8Array(await r.arrayBuffer());"
                       "return {status: r.status, type: r.headers.get('content-type'),"
                       " policy: r.headers.get('content-security-policy'),"
                       " body: Array.from(b, x => x.toString(16).padStart(2, '0')).join('')};");
    }
    static std::string hex(const std::string& bytes) {
        static const char d[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += d[c >> 4];
            out += d[c & 15];
        }
        return out;
    }
    static harness::Harness* h;
};
harness::Harness* ShellGui::h = nullptr;

TEST_F(ShellGui, PageRequestsResolveThroughTheScheme) {
    const std::string index = hex(file_bytes(kPage / "index.html"));
    struct Case {
        std::string url;
        std::string file;
        bool html;
    } cases[] = {
        {"/", "index.html", true},
        {"velmora://localhost", "index.html", true},
        {"/index.html#top", "index.html", true},
        {"/page.js?v=2", "page.js", false},
        {"/page%2Ejs", "page.js", false},
        {"/page.css", "page.css", false},
        {"/guest", "index.html", true},
        {"/no/such/file.txt", "index.html", true},
        {"/../../../etc/passwd", "index.html", true},
        {"/logo.png", "logo.png", false},
        {"/frame", "frame.html", true},
        // A query plays no part, whatever it holds; a path that cannot be decoded names no file.
        {"/page.js?v=100%", "page.js", false},
        {"/index.html?q=%zz", "index.html", true},
        {"/page.css?%%#%", "page.css", false},
        {"/%zz", "index.html", true},
        {"/%", "index.html", true},
        {"/page.js%", "index.html", true},
        {"/page%2", "index.html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        json r = fetch(c.url);
        EXPECT_EQ(r["status"], 200);
        EXPECT_EQ(r["body"], hex(file_bytes(kPage / c.file)));
        EXPECT_EQ(r["policy"].is_string(), c.html) << r["policy"];
        if (c.html) {
            EXPECT_TRUE(r["type"].get<std::string>().starts_with("text/html")) << r["type"];
        }
    }
    EXPECT_TRUE(fetch("/page.js")["type"].get<std::string>().find("javascript") != std::string::npos);
    EXPECT_EQ(fetch("/page.css")["type"], "text/css");
    EXPECT_EQ(fetch("/logo.png")["type"], "image/png");
}

TEST_F(ShellGui, HtmlPolicyIsThePackagedOneWithOneHashPerScript) {
    std::string policy = fetch("/")["policy"];
    std::set<std::string> expected;
    for (const auto& e : std::filesystem::directory_iterator(kPage))
        if (e.path().extension() == ".js") expected.insert(sha256_source(file_bytes(e.path())));
    ASSERT_EQ(expected.size(), 3u);
    std::string hashes;
    for (const auto& s : expected) hashes += " " + s;  // order checked as a set below
    auto start = policy.find("script-src 'self'");
    ASSERT_NE(start, std::string::npos) << policy;
    auto end = policy.find(';', start);
    std::istringstream sources(policy.substr(start, end - start));
    std::string word;
    std::set<std::string> found;
    int count = 0;
    while (sources >> word)
        if (word.starts_with("'sha256-")) found.insert(word), count++;
    EXPECT_EQ(found, expected);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(policy.starts_with("default-src 'self'; img-src 'self' data: asset: http://asset.localhost; "
                                   "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-"))
        << policy;
    EXPECT_TRUE(policy.ends_with("; connect-src 'self' ipc: http://ipc.localhost")) << policy;
}

TEST_F(ShellGui, PolicyBlocksInlineScriptsAndRunsTheOriginsOwn) {
    EXPECT_EQ(h->eval("window.pageScriptRan === true"), true);
    h->eval("(() => { const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
            " document.body.appendChild(s);"
            " const b = document.createElement('button'); b.setAttribute('onclick', 'window.attrRan = 1');"
            " document.body.appendChild(b); b.click(); return 0; })()");
    h->spin(100ms);
    EXPECT_EQ(h->eval("typeof window.inlineRan"), "undefined");
    EXPECT_EQ(h->eval("typeof window.attrRan"), "undefined");
}

TEST_F(ShellGui, PolicyBlocksFetchToALoopbackServer) {
    harness::LoopbackServer server;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    json r = h->call("try { await fetch(" + json(url).dump() + "); return 'reached'; } catch (e) { return 'blocked'; }");
    EXPECT_EQ(r, "blocked");
    json xhr = h->call("return await new Promise(res => { const x = new XMLHttpRequest();"
                       " try { x.open('GET', " + json(url).dump() + "); x.onload = () => res('reached');"
                       " x.onerror = () => res('blocked'); x.send(); } catch (e) { res('blocked'); } });");
    EXPECT_EQ(xhr, "blocked");
    h->spin(200ms);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(fetch("/page.js")["status"], 200);  // its own origin stays reachable
}

TEST_F(ShellGui, PolicyAdmitsDataImagesButNotBlobImages) {
    EXPECT_EQ(h->call("return await imageLoads('logo.png');"), true);
    std::string data_url = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    EXPECT_EQ(h->call("return await imageLoads(" + json(data_url).dump() + ");"), true);
    EXPECT_EQ(h->call("const b = await (await fetch('logo.png')).blob();"
                      "return await imageLoads(URL.createObjectURL(b));"),
              false);
}

TEST_F(ShellGui, InvokeResolvesWithTheReplyAndRejectsWithPlainText) {
    harness::Outcome echo = h->invoke("echo", {{"a", 1}, {"текст", "да"}});
    ASSERT_TRUE(echo.ok) << echo.error;
    EXPECT_EQ(echo.value, json({{"a", 1}, {"текст", "да"}}));
    // The reply keeps the key order the program wrote.
    EXPECT_EQ(h->call("const v = await shellBridge.invoke('ordered'); return Object.keys(v).join(',');"),
              "state,mode,can_elevate");

    struct Case {
        std::string command;
        json args;
        std::string error;
    } rejected[] = {
        {"fail", json::object(), "отказ: проверка"},
        {"nope", json::object(), "command nope not found"},
        {"Echo", json::object(), "command Echo not found"},
        {"echo ", json::object(), "command echo  not found"},
        {"greet", json::object(), "command greet missing required key name"},
        {"greet", {{"name", 5}}, "invalid args `name` for command `greet`: expected a string, found an integer"},
        {"greet", json::array({1, 2}), "command greet missing required key name"},
        {"throws", json::object(), "task failed: сломалось"},
        {"drop", json::object(), "command drop ended without an answer"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.command);
        harness::Outcome o = h->invoke(c.command, c.args);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, c.error);
    }
    harness::Outcome greet = h->invoke("greet", {{"name", "мир"}, {"extra", true}});
    EXPECT_TRUE(greet.ok);
    EXPECT_EQ(greet.value, "привет, мир");
}

TEST_F(ShellGui, InvokeSurvivesOddInputFromThePage) {
    // Arguments that cannot be sent, a missing argument object, and non-string names.
    EXPECT_EQ(h->call("try { await shellBridge.invoke('echo', {n: 1n}); return 'sent'; }"
                      " catch (e) { return typeof e; }"),
              "string");
    EXPECT_EQ(h->call("return await shellBridge.invoke('echo');"), json::object());
    EXPECT_EQ(h->call("try { await shellBridge.invoke(42); } catch (e) { return e; }"), "command 42 not found");
    EXPECT_EQ(h->call("return await shellBridge.invoke('echo', 'text');"), "text");
    // Any page string can be sent, a lone UTF-16 surrogate too: it arrives as U+FFFD.
    EXPECT_EQ(h->call("return await shellBridge.invoke('echo', {u: 'a\\uD800b', ['k\\uDC00']: '\\uD83D\\uDE00'});"),
              json({{"u", "a\uFFFDb"}, {"k\uFFFD", "\U0001F600"}}));
    // What would end or break a literal of a script, had the answer been one, comes back as
    // it was sent.
    const std::string hard = "\" \\ \n \r \t \x01 \u2028 \u2029 </script> ' ` ${x} \\u0041";
    EXPECT_EQ(h->call("return await shellBridge.invoke('echo', {t: " + json(hard).dump() + "});"), json({{"t", hard}}));
}

TEST_F(ShellGui, ASlowTaskDoesNotDelayAnother) {
    json order = h->call("const order = [];"
                         "const a = shellBridge.invoke('slow').then(v => order.push(v));"
                         "const b = shellBridge.invoke('fast').then(v => order.push(v));"
                         "await Promise.all([a, b]); return order;");
    EXPECT_EQ(order, json({"fast", "slow"}));
}

TEST_F(ShellGui, EventsReachListenersUntilTheyUnlisten) {
    h->call("window.got = []; window.stop = await shellBridge.listen('ping', e => got.push(e)); return 0;");
    EXPECT_TRUE(h->invoke("emit", {{"n", 1}}).ok);
    ASSERT_TRUE(h->wait_until([] { return h->eval("got.length") == 1; }));
    EXPECT_EQ(h->eval("got[0]"), json({{"event", "ping"}, {"payload", {{"n", 1}}}}));
    h->handle().emit("ping", "\"с кавычкой \\\" и </script>\"");
    ASSERT_TRUE(h->wait_until([] { return h->eval("got.length") == 2; }));
    EXPECT_EQ(h->eval("got[1].payload"), "с кавычкой \" и </script>");
    h->eval("stop()");
    h->handle().emit("ping", "3");
    h->spin(200ms);
    EXPECT_EQ(h->eval("got.length"), 2);
}

TEST_F(ShellGui, ForgedCallsWithoutTheTokenAreRefused) {
    json r = h->call("const t = await window.webkit.messageHandlers.shellBridge.postMessage("
                     "JSON.stringify({token: 'guess', kind: 'invoke', name: 'echo', args: {}}));"
                     "return JSON.parse(t);");
    EXPECT_EQ(r["error"], "call refused: it does not come from this window's own page");
    json bad = h->call("return JSON.parse(await window.webkit.messageHandlers.shellBridge.postMessage('{'));");
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with("malformed bridge message")) << bad;
    json not_text = h->call("return JSON.parse(await window.webkit.messageHandlers.shellBridge.postMessage(5));");
    EXPECT_EQ(not_text["error"], "malformed bridge message");
}

TEST_F(ShellGui, AccessListGrantsThePagesOperationsAndNothingElse) {
    struct Case {
        std::string op;
        json args;
        std::string error;  // empty: allowed
    } cases[] = {
        {"window:set_size", {{"width", 200}, {"height", 200}}, "operation window:set_size is not allowed for window `main`"},
        {"window:set_position", {{"x", 0}, {"y", 0}}, "operation window:set_position is not allowed for window `main`"},
        {"window:unminimize", json::object(), "operation window:unminimize is not allowed for window `main`"},
        {"updater:check", json::object(), "operation updater:check is not allowed for window `main`"},
        {"window:is_decorated", json::object(), ""},
        {"window:inner_size", json::object(), ""},
        {"app:version", json::object(), ""},
        {"menu:new", json::object(), "operation menu:new is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        harness::Outcome o = h->operation(c.op, c.args);
        EXPECT_EQ(o.ok, c.error.empty()) << o.error;
        EXPECT_EQ(o.error, c.error);
    }
    EXPECT_EQ(h->operation("window:inner_size").value, json({{"width", 430}, {"height", 740}}));
    EXPECT_EQ(h->operation("app:version").value, "1.2.1");
    EXPECT_EQ(h->call("try { await shellBridge.window.setSize(100, 100); } catch (e) { return e; }"),
              "operation window:set_size is not allowed for window `main`");
}

TEST_F(ShellGui, PageHidesAndShowsItsWindow) {
    EXPECT_EQ(h->call("await shellBridge.window.hide(); return 0;"), 0);
    EXPECT_FALSE(h->window_info().visible);
    EXPECT_EQ(h->call("await shellBridge.window.show(); return 0;"), 0);
    EXPECT_TRUE(h->window_info().visible);
}

TEST_F(ShellGui, PageWithAStrayPercentInItsQueryLoadsWithItsBridge) {
    for (const char* address : {"index.html?from=100%", "?q=%zz#%"}) {
        SCOPED_TRACE(address);
        h->window().load(address);
        h->wait_for_load();
        EXPECT_EQ(h->eval("document.title"), "Проверка оболочки");
        EXPECT_EQ(h->eval("typeof shellBridge"), "object");
        harness::Outcome echo = h->invoke("echo", {{"a", 1}});
        EXPECT_TRUE(echo.ok) << echo.error;
    }
    h->window().load("index.html");
    h->wait_for_load();
}

TEST_F(ShellGui, NavigationToAnotherOriginIsRefused) {
    harness::LoopbackServer server;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    h->eval("location.href = " + json(url).dump() + "; 0");
    h->spin(500ms);
    EXPECT_EQ(h->eval("location.origin"), "velmora://localhost");
    EXPECT_EQ(h->call("return window.open(" + json(url).dump() + ") === null;"), true);
    h->spin(300ms);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(h->handle().windows().size(), 1u);
}

namespace {

// What a browser's menu offers and a field of an application's window does not: moving
// between pages, opening, saving and copying what a link or an image names, the inspector.
bool browser_action(WebKitContextMenuAction a) {
    switch (a) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return true;
        default:
            return false;
    }
}

// The stock actions of the menu the web view is about to show, separators left out. Connected
// after the shell's own handler, so it sees the menu as the shell left it, if at all.
gboolean note_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    auto* actions = static_cast<std::vector<WebKitContextMenuAction>*>(data);
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        if (!webkit_context_menu_item_is_separator(item)) actions->push_back(webkit_context_menu_item_get_stock_action(item));
    }
    return FALSE;
}

std::string joined(const std::vector<std::vector<std::string>>& menus) {
    std::string out;
    for (const auto& m : menus) {
        out += "[";
        for (const auto& item : m) out += item + "|";
        out += "]";
    }
    return out;
}

}  // namespace

// The web view's own menu is a browser's (Back, Forward, Stop, Reload; "Open Image in New
// Window" on an image): none of it belongs to an application's window. A field the person
// types in keeps its edit items.
TEST_F(ShellGui, ARightClickOpensNoBrowserMenuAndFieldsKeepTheirEditItems) {
    h->eval("(() => { for (const html of ['<input id=\"field\" type=\"text\" value=\"слово\">',"
            "   '<div id=\"editable\" contenteditable=\"true\">правка</div>', '<a id=\"link\" href=\"logo.png\">ссылка</a>']) {"
            "   const d = document.createElement('div'); d.innerHTML = html; document.body.appendChild(d); }"
            " window.menuPresses = 0; document.addEventListener('contextmenu', (e) => { if (e.isTrusted) window.menuPresses++; });"
            " return 0; })()");
    std::vector<WebKitContextMenuAction> actions;
    gulong noted = g_signal_connect(h->web_view(), "context-menu", G_CALLBACK(note_menu), &actions);
    struct Case {
        const char* name;
        std::string selector;  // empty: a point where the page has nothing
        bool editable;
    } cases[] = {
        {"the logo", "#logo", false},       {"a button", "#press", false},
        {"the drag region", "header", false}, {"a link", "#link", false},
        {"the page's empty part", "", false}, {"a text field", "#field", true},
        {"editable content", "#editable", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = h->eval("window.menuPresses").get<int>();
        actions.clear();
        if (c.selector.empty()) h->right_click_at(300, 700);
        else h->right_click(c.selector);
        ASSERT_TRUE(h->wait_until([&] { return h->eval("window.menuPresses").get<int>() > before; }))
            << "the press did not reach the page";
        if (c.editable) {
            ASSERT_TRUE(h->wait_until([&] { return !h->open_menus().empty(); }, 5s)) << "no menu in the field";
            EXPECT_FALSE(actions.empty());
            for (WebKitContextMenuAction a : actions) EXPECT_FALSE(browser_action(a)) << "action " << a << " in " << joined(h->open_menus());
            EXPECT_NE(std::find(actions.begin(), actions.end(), WEBKIT_CONTEXT_MENU_ACTION_PASTE), actions.end());
            EXPECT_NE(std::find(actions.begin(), actions.end(), WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL), actions.end());
        } else {
            // The menu comes a moment after the page has seen the press, from the web process.
            h->spin(500ms);
            EXPECT_EQ(joined(h->open_menus()), "");
        }
        h->close_menus();
    }
    g_signal_handler_disconnect(h->web_view(), noted);
    h->eval("for (const id of ['field', 'editable', 'link']) document.getElementById(id).parentNode.remove(), 0");
}

namespace {

struct LoadEvents {
    int committed = 0;  // a new document took the frame
    int finished = 0;   // a load ended, also one that failed
    int failed = 0;
};

void count_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<LoadEvents*>(data)->committed++;
    if (event == WEBKIT_LOAD_FINISHED) static_cast<LoadEvents*>(data)->finished++;
}

gboolean count_failure(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<LoadEvents*>(data)->failed++;
    return FALSE;
}

}  // namespace

// The window shows its page and nothing else. A link of the page's own origin dropped on the
// window (the logo's address) replaced the page with the bare PNG: no title bar, no bridge, and
// no way back but a browser's "Back". A drop turns into a load of the dropped address in the
// main frame, which is what the first case makes; the page's own moves to another of its
// files, and links to a new window, go nowhere either. A reload is the page again.
TEST_F(ShellGui, TheWindowShowsOnlyItsPageWhereverALinkOfItsOriginLeads) {
    const std::string page = "velmora://localhost/index.html";
    LoadEvents loads;
    gulong changed = g_signal_connect(h->web_view(), "load-changed", G_CALLBACK(count_load), &loads);
    gulong failed = g_signal_connect(h->web_view(), "load-failed", G_CALLBACK(count_failure), &loads);
    auto prepare = [&] {
        if (h->eval("String(window.stayed)") == "здесь") return;
        if (h->eval("location.href") != page) {
            const int finished = loads.finished;
            h->window().load("index.html");
            ASSERT_TRUE(h->wait_until([&] { return loads.finished > finished; }));
            h->wait_for_load();  // the harness's count of loads, brought level
        }
        h->eval("(() => { window.stayed = 'здесь'; for (const [id, href, target] of [['toLogo', 'logo.png', ''],"
                " ['toFrame', 'frame.html', ''], ['toNew', 'frame.html', '_blank']]) {"
                "   const a = document.createElement('a'); a.id = id; a.href = href; a.textContent = id;"
                "   if (target) a.target = target; a.style.cssText = 'display:block;margin:8px;font-size:20px';"
                "   document.body.appendChild(a); } return 0; })()");
    };
    struct Case {
        const char* name;
        std::function<void()> go;
    } cases[] = {
        {"a link of the origin dropped", [&] { webkit_web_view_load_uri(h->web_view(), "velmora://localhost/logo.png"); }},
        {"another page of the origin dropped", [&] { webkit_web_view_load_uri(h->web_view(), "velmora://localhost/frame.html"); }},
        {"the page's location set to an image", [&] { h->eval("location.href = 'logo.png', 0"); }},
        {"the page's location set to another page", [&] { h->eval("location.assign('frame.html'), 0"); }},
        {"a click on a link to an image", [&] { h->click("#toLogo"); }},
        {"a click on a link to another page", [&] { h->click("#toFrame"); }},
        {"a click on a link to a new window", [&] { h->click("#toNew"); }},
        {"a new window opened by the page", [&] { h->eval("String(window.open('logo.png'))"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        const LoadEvents before = loads;
        c.go();
        // A load refused on its answer fails and ends; one refused before it starts makes no event.
        if (h->wait_until([&] { return loads.finished > before.finished; }, 3s)) h->wait_for_load();
        h->spin(300ms);
        EXPECT_EQ(webkit_web_view_get_uri(h->web_view()), page);
        EXPECT_EQ(h->eval("location.href"), page);
        EXPECT_EQ(h->eval("String(window.stayed)"), "здесь");
        EXPECT_EQ(loads.committed, before.committed);
        EXPECT_EQ(h->handle().windows().size(), 1u);
    }
    prepare();

    // The page reloads itself (a logout starts it afresh so), and the web view may reload it.
    for (const char* how : {"the page", "the web view"}) {
        SCOPED_TRACE(how);
        const int finished = loads.finished;
        if (std::string(how) == "the page") h->eval("location.reload(), 0");
        else webkit_web_view_reload(h->web_view());
        ASSERT_TRUE(h->wait_until([&] { return loads.finished > finished; }));
        h->wait_for_load();
        EXPECT_EQ(h->eval("location.href"), page);
        EXPECT_EQ(h->eval("String(window.stayed)"), "undefined");
        EXPECT_TRUE(h->invoke("echo", {{"a", 1}}).ok);
        prepare();
    }
    g_signal_handler_disconnect(h->web_view(), changed);
    g_signal_handler_disconnect(h->web_view(), failed);
    h->eval("for (const id of ['toLogo', 'toFrame', 'toNew']) document.getElementById(id).remove(), 0");
}

// The same with a real drop: a link dragged with the real pointer out of another client's
// window, over XDND, and let go over the page.
TEST_F(ShellGui, ALinkDroppedWithThePointerLeavesThePageAsItWas) {
    const std::string page = "velmora://localhost/index.html";
    support::TempDir dir{"velmora-drop"};
    const std::string notes = (dir / "notes").string();
    auto noted = [&](const std::string& what) {
        std::error_code ec;
        return std::filesystem::exists(notes, ec) && support::read_file(notes).find(what + "\n") != std::string::npos;
    };
    h->eval("window.stayed = 'здесь'; window.dragsOver = 0;"
            " document.addEventListener('dragover', (e) => { if (e.isTrusted) window.dragsOver++; }); 0");
    std::string program = DRAG_SOURCE, link = "velmora://localhost/logo.png";
    char* argv[] = {program.data(), link.data(), const_cast<char*>(notes.c_str()), nullptr};
    GPid source = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &source, nullptr));
    ASSERT_TRUE(h->wait_until([&] { return noted("ready"); }, 10s));
    LoadEvents loads;
    gulong changed = g_signal_connect(h->web_view(), "load-changed", G_CALLBACK(count_load), &loads);
    h->drag_onto(80, 80, 200, 400);
    EXPECT_TRUE(h->wait_until([&] { return noted("ended"); }, 10s)) << "the drag did not end";
    // The drop's load, refused on its answer, fails and ends.
    if (h->wait_until([&] { return loads.finished > 0; }, 3s)) h->wait_for_load();
    h->spin(300ms);
    EXPECT_EQ(webkit_web_view_get_uri(h->web_view()), page);
    EXPECT_EQ(h->eval("String(window.stayed)"), "здесь");
    EXPECT_EQ(loads.committed, 0);
    EXPECT_NE(h->eval("String(window.dragsOver)"), "0") << "the drag never reached the page";
    g_signal_handler_disconnect(h->web_view(), changed);
    kill(source, SIGTERM);
    waitpid(source, nullptr, 0);
    g_spawn_close_pid(source);
    if (h->eval("location.href") != page) {
        h->window().load("index.html");
        h->wait_for_load();
    }
}

TEST_F(ShellGui, BridgeLivesOnlyInTheTopFrame) {
    json r = h->call("const f = document.createElement('iframe'); f.src = 'frame.html';"
                     "await new Promise(res => { f.onload = res; document.body.appendChild(f); });"
                     "const seen = typeof f.contentWindow.shellBridge; f.remove(); return seen;");
    EXPECT_EQ(r, "undefined");
}

TEST_F(ShellGui, WindowHasThePackagedGeometry) {
    harness::WindowInfo w = h->window_info();
    EXPECT_EQ(w.width, 430);
    EXPECT_EQ(w.height, 740);
    EXPECT_EQ(w.min_width, 400);
    EXPECT_EQ(w.min_height, 640);
    EXPECT_FALSE(w.decorated);
    EXPECT_TRUE(w.resizable);
    EXPECT_EQ(w.title, "Velmora VPN");
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    EXPECT_EQ(w.x, (screen.width - 430) / 2);
    EXPECT_EQ(w.y, (screen.height - 740) / 2);
    GdkPixbuf* icon = gtk_window_get_icon(h->gtk_window());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    // GTK keeps the window at its minimum even when asked for less.
    gtk_window_resize(h->gtk_window(), 100, 100);
    h->spin(200ms);
    int width = 0, height = 0;
    gtk_window_get_size(h->gtk_window(), &width, &height);
    EXPECT_GE(width, 400);
    EXPECT_GE(height, 640);
    gtk_window_resize(h->gtk_window(), 430, 740);
    h->spin(200ms);
}

TEST_F(ShellGui, RealClickReachesThePageAndAScreenshotIsSaved) {
    std::string before = h->eval("document.getElementById('clicks').textContent");
    h->click("#press");
    ASSERT_TRUE(h->wait_until([&] { return h->eval("document.getElementById('clicks').textContent") != before; }));
    auto file = h->screenshot("shell-gui-page");
    EXPECT_GT(std::filesystem::file_size(file), 100u);
}

TEST_F(ShellGui, FileChooserGetsTheQueuedFilesOrIsCancelled) {
    auto file = std::filesystem::temp_directory_path() / ("shell-gui-chosen-" + std::to_string(getpid()) + ".txt");
    {
        std::ofstream(file) << "выбран";
    }
    h->eval("(() => { const i = document.createElement('input'); i.type = 'file'; i.id = 'chooser';"
            " i.style.cssText = 'position:fixed;left:20px;top:120px;width:220px;height:40px';"
            " window.chosen = []; i.addEventListener('change', async () => window.chosen.push("
            "   i.files.length ? i.files[0].name + ':' + await i.files[0].text() : ''));"
            " document.body.appendChild(i); return 0; })()");
    int before = h->file_choosers();
    h->choose_files({file});
    h->click("#chooser");
    ASSERT_TRUE(h->wait_until([&] { return h->eval("window.chosen.length") == 1; }));
    EXPECT_EQ(h->eval("window.chosen[0]"), file.filename().string() + ":выбран");
    EXPECT_EQ(h->file_choosers(), before + 1);

    // Nothing queued: closed like a dialog, so the choice stays and no change is reported.
    h->click("#chooser");
    ASSERT_TRUE(h->wait_until([&] { return h->file_choosers() == before + 2; }));
    h->spin(300ms);
    EXPECT_EQ(h->eval("window.chosen.length"), 1);
    h->eval("document.getElementById('chooser').remove(), 0");
    std::filesystem::remove(file);
}

TEST(ShellGuiWindows, ASecondWindowWithAnotherLabelGetsNothing) {
    harness::Options o;
    o.handler = test_commands;
    shell::WindowConfig other;
    other.label = "other";
    other.title = "other";
    other.width = 300;
    other.height = 300;
    o.extra_windows.push_back(other);
    harness::Harness h(assets::gui_page_assets(), std::move(o));
    EXPECT_TRUE(h.invoke("echo", {{"a", 1}}).ok);
    const std::string refused = "call refused: window `other` has no access to the shell";
    EXPECT_EQ(h.invoke("echo", {{"a", 1}}, "other").error, refused);
    EXPECT_EQ(h.operation("window:minimize", json::object(), "other").error, refused);
    EXPECT_EQ(h.operation("window:is_visible", json::object(), "other").error, refused);
    EXPECT_EQ(h.call("try { await shellBridge.listen('ping', () => {}); } catch (e) { return e; }", "other"), refused);
    EXPECT_EQ(h.call("try { await shellBridge.window.hide(); } catch (e) { return e; }", "other"), refused);
    EXPECT_TRUE(h.window_info("other").visible);
}

// A setup hook that waits off the main thread: the page loads and paints meanwhile, but a
// call from the page and a close request wait until the hook has returned (and has set up
// what the command and the close hook use).
TEST(ShellGuiSetup, WhileTheHookWaitsThePageLoadsButCallsAndClosesWait) {
    struct Seen {
        bool hook_done = false;
        bool loaded_while_waiting = false;
        std::optional<bool> call_came_after_hook;
        int close_requests = 0;
    } seen;
    harness::Options o;
    o.handler = [&](shell::AppHandle, shell::Invocation& inv) {
        if (inv.command() != "probe") return false;
        seen.call_came_after_hook = seen.hook_done;
        inv.resolve_null();
        return true;
    };
    o.setup = [&](shell::AppHandle app) -> std::optional<std::string> {
        shell::Window* w = app.window("main");
        std::atomic<bool> loaded{false}, asked{false};
        gulong id = g_signal_connect(w->web_view(), "load-changed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
                                         if (e == WEBKIT_LOAD_FINISHED) static_cast<std::atomic<bool>*>(flag)->store(true);
                                     }),
                                     &loaded);
        app.run_off_main_thread([&] {
            for (int i = 0; i < 2000 && !loaded; ++i) std::this_thread::sleep_for(10ms);
            shell::dispatch([&] {
                const char* js = "shellBridge.invoke('probe', {}); 0";
                webkit_web_view_evaluate_javascript(w->web_view(), js, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
                w->close();
                asked = true;
            });
            while (!asked) std::this_thread::sleep_for(10ms);
            // Long enough for a call that is not held to be answered.
            std::this_thread::sleep_for(300ms);
        });
        g_signal_handler_disconnect(w->web_view(), id);
        seen.loaded_while_waiting = loaded;
        w->on_event([&](shell::WindowEvent& e) {
            ++seen.close_requests;
            e.prevent_close();
        });
        seen.hook_done = true;
        return std::nullopt;
    };
    harness::Harness h(assets::gui_page_assets(), std::move(o));
    EXPECT_TRUE(seen.loaded_while_waiting);
    ASSERT_TRUE(h.wait_until([&] { return seen.call_came_after_hook.has_value(); }));
    EXPECT_TRUE(*seen.call_came_after_hook);
    EXPECT_TRUE(h.wait_until([&] { return seen.close_requests == 1; }));
    EXPECT_TRUE(h.window_info().visible);
    // Once the hook is done, calls run as they come.
    EXPECT_TRUE(h.invoke("probe").ok);
}

// Local storage must outlive the process: one child process writes, a second one reads.
TEST(ShellGuiStorage, LocalStorageSurvivesARestart) {
    char dir_template[] = "/tmp/shell-storage-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::filesystem::path dir = dir_template;
    auto run_phase = [&](const char* phase) {
        return support::run_test_in_child("ShellGuiStorage.Phase",
                                          {{{"SHELL_STORAGE_PHASE", phase}, {"SHELL_STORAGE_DIR", dir.string()}}, {}});
    };
    EXPECT_EQ(run_phase("write"), 0);
    EXPECT_EQ(run_phase("read"), 0);
    std::filesystem::remove_all(dir);
}

// Without a directory of the test's own the shell resolves the per-user one itself. With an
// XDG_DATA_HOME that does not count, the storage must still follow the user: a run started
// from another working directory reads what the last one stored.
TEST(ShellGuiStorage, DefaultStorageFollowsTheUserNotTheWorkingDirectory) {
    char dir_template[] = "/tmp/shell-storage-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    for (const char* xdg : {"relx", ""}) {
        SCOPED_TRACE(std::string("XDG_DATA_HOME=") + xdg);
        const std::filesystem::path home = dir / "home", first = dir / "first", second = dir / "second";
        for (const auto& d : {home, first, second}) std::filesystem::create_directories(d);
        auto run_phase = [&](const char* phase, const std::filesystem::path& cwd) {
            return support::run_test_in_child(
                "ShellGuiStorage.Phase", {{{"SHELL_STORAGE_PHASE", phase},
                                           {"SHELL_STORAGE_DIR", std::nullopt},
                                           {"XDG_DATA_HOME", xdg},
                                           {"HOME", home.string()}},
                                          cwd});
        };
        EXPECT_EQ(run_phase("write", first), 0);
        EXPECT_EQ(run_phase("read", second), 0);
        const std::filesystem::path data = home / ".local/share/ru.qelvar.vpn";
        EXPECT_TRUE(std::filesystem::is_directory(data / "webview"));
        EXPECT_TRUE(std::filesystem::is_directory(data / "cache" / "webview"));
        EXPECT_TRUE(std::filesystem::is_empty(first)) << "storage went to the working directory";
        std::filesystem::remove_all(home);
    }
    std::filesystem::remove_all(dir);
}

TEST(ShellGuiStorage, Phase) {
    const char* phase = std::getenv("SHELL_STORAGE_PHASE");
    if (!phase) GTEST_SKIP() << "run by LocalStorageSurvivesARestart";
    harness::Options o;
    if (const char* own = std::getenv("SHELL_STORAGE_DIR")) o.data_dir = std::filesystem::path(own);
    else o.adjust = [](shell::Context& c) { c.data_dir.reset(); };  // the shell's own choice
    harness::Harness h(assets::gui_page_assets(), std::move(o));
    if (std::string(phase) == "write") {
        h.eval("localStorage.setItem('vm_probe', 'сохранено'); 0");
    } else {
        EXPECT_EQ(h.eval("localStorage.getItem('vm_probe')"), "сохранено");
    }
}

// A script that never ends fails the test that waits for it, and nothing else: the call the
// harness gave up on may still complete (here: once the test lets it, and as the view goes
// with one more pending), and must find nothing of the harness's that has gone, such as the
// frame of a later call. Run in a child, so that a crash would not take this test program
// with it; the child notes what its calls answered before it fails on purpose.
TEST(HarnessTimeOut, AScriptThatNeverEndsIsAFailureNotACrash) {
    support::TempDir dir{"velmora-harness-timeout"};
    const std::filesystem::path notes = dir / "notes";
    int status = support::run_test_in_child("HarnessTimeOut.Child", {{{"HARNESS_TIMEOUT_CHILD", notes.string()}}, {}});
    EXPECT_EQ(status, 1) << "1 is GoogleTest's exit status for a failed test; -1 is a crash";
    std::error_code ec;
    EXPECT_EQ(std::filesystem::exists(notes, ec) ? support::read_file(notes) : "", "timed out\n\"next\"\n2\n");
}

TEST(HarnessTimeOut, Child) {
    const char* notes = std::getenv("HARNESS_TIMEOUT_CHILD");
    if (!notes) GTEST_SKIP() << "run by AScriptThatNeverEndsIsAFailureNotACrash";
    harness::Options o;
    o.script_timeout = 300ms;
    harness::Harness h(assets::gui_page_assets(), std::move(o));
    h.eval("window.pending = []; 0");
    // From one call site, so both calls' frames stand at the same place: the first never
    // resolves while it is waited for and is answered during the second, which must still
    // get its own answer.
    const std::string scripts[] = {
        "await new Promise(r => pending.push(r)); return 'late';",
        "pending.forEach(r => r()); await new Promise(r => setTimeout(r, 100)); return 'next';"};
    std::string outcomes[2];
    for (int i = 0; i < 2; ++i) {
        try {
            outcomes[i] = h.call(scripts[i]).dump();
        } catch (const harness::Failure& e) {
            outcomes[i] = std::string(e.what()).find("timed out") != std::string::npos ? "timed out" : e.what();
        }
    }
    h.spin(100ms);
    support::write_file(notes, outcomes[0] + "\n" + outcomes[1] + "\n" + h.eval("1 + 1").dump() + "\n");
    // This one fails the test, and is still pending when the harness goes.
    h.call("await new Promise(() => {}); return 0;");
}

// The window's page has loaded and is not loading another.
bool page_ready(const shell::Window& w) {
    WebKitWebView* v = w.web_view();
    return v && !webkit_web_view_is_loading(v) && webkit_web_view_get_uri(v);
}

// Another client destroys the window while it paints, time after time. The requests already
// on their way for it fail, whenever their errors arrive (also while GDK holds an error trap of
// its own for something else), and the program lives on: the window is built again, and its
// page works. Run in a child, since GDK ends a program on an X error it did not expect.
TEST(ShellGuiLostWindow, AWindowDestroyedWhilePaintingIsBuiltAgain) {
    support::TempDir dir{"velmora-lost-window"};
    const std::filesystem::path notes = dir / "notes";
    int status = support::run_test_in_child("ShellGuiLostWindow.Child", "LOST_WINDOW_CHILD", notes.string());
    EXPECT_EQ(status, 0);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::exists(notes, ec) ? support::read_file(notes) : "", "30 windows lost, 2\n")
        << "the child ended before its last round";
}

TEST(ShellGuiLostWindow, Child) {
    const char* notes = std::getenv("LOST_WINDOW_CHILD");
    if (!notes) GTEST_SKIP() << "run by AWindowDestroyedWhilePaintingIsBuiltAgain";
    harness::Harness h(assets::gui_page_assets());
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    const int rounds = 30;
    for (int round = 0; round < rounds; ++round) {
        shell::Window& w = h.window("main");
        ASSERT_TRUE(h.wait_until([&] { return page_ready(w); })) << "round " << round;
        w.show();
        // Every frame paints the whole window anew.
        h.eval("(function paint() { document.body.style.minHeight = '2000px';"
               " document.body.style.background = `hsl(${Math.random() * 360}, 50%, 50%)`;"
               " requestAnimationFrame(paint); })(); 0");
        h.spin(std::chrono::milliseconds(round * 37 % 250));
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
        ASSERT_TRUE(g);
        XDestroyWindow(other, gdk_x11_window_get_xid(g));
        XFlush(other);
        // The lost window's widgets are freed, so the new one may come at the same address:
        // the rebuild is the end of the moment without a window.
        ASSERT_TRUE(h.wait_until([&] { return !w.gtk_window(); })) << "round " << round;
        h.spin(std::chrono::milliseconds(round * 53 % 250));
        ASSERT_TRUE(h.wait_until([&] { return w.gtk_window() != nullptr; })) << "round " << round;
    }
    shell::Window& w = h.window("main");
    ASSERT_TRUE(h.wait_until([&] { return page_ready(w); }));
    w.show();
    support::write_file(notes, std::to_string(rounds) + " windows lost, " + h.eval("1 + 1").dump() + "\n");
    XCloseDisplay(other);
}

// The window is built again a moment after its loss is seen. The tray's "Открыть" may come
// in that moment (a D-Bus call goes before the rebuild), and it must still bring the window.
TEST(ShellGuiLostWindow, AShowBetweenTheLossAndTheRebuildIsKept) {
    harness::Harness h(assets::gui_page_assets());
    shell::Window& w = h.window("main");
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    GtkWindow* lost = w.gtk_window();
    XDestroyWindow(other, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(lost))));
    XSync(other, False);
    XCloseDisplay(other);
    // One main-loop turn at a time: the first after the loss, before the rebuild.
    ASSERT_TRUE(h.wait_until([&] { return w.gtk_window() != lost; }));
    ASSERT_EQ(w.gtk_window(), nullptr) << "the rebuild came in the same turn as the loss";
    w.show();
    ASSERT_TRUE(h.wait_until([&] { return w.gtk_window() != nullptr; }));
    GtkWidget* rebuilt = GTK_WIDGET(w.gtk_window());
    EXPECT_TRUE(gtk_widget_get_visible(rebuilt));
    ASSERT_TRUE(h.wait_until([&] { return gtk_widget_get_mapped(rebuilt); }));
    ASSERT_TRUE(h.wait_until([&] { return page_ready(w); }));
    EXPECT_EQ(h.eval("1 + 1"), 2);
}

// Where the desktop allows accelerated compositing (gui-run switches it off for every other
// test), the web process composited the page through GL, in software here as on a machine
// without a GPU driver: twice the memory, the first paint four times later, more than twice
// the processor at rest. The page is drawn without it: the web process runs no compositor and
// no GL threads. In a child, since WebKit reads the environment once.
TEST(ShellGuiCompositing, WhereTheDesktopAllowsCompositingThePageIsDrawnWithoutIt) {
    int status = support::run_test_in_child(
        "ShellGuiCompositing.Child", {{{"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt}, {"COMPOSITING_CHILD", "1"}}, {}});
    EXPECT_EQ(status, 0);
}

TEST(ShellGuiCompositing, Child) {
    if (!std::getenv("COMPOSITING_CHILD")) GTEST_SKIP() << "run by WhereTheDesktopAllowsCompositingThePageIsDrawnWithoutIt";
    harness::Harness h(assets::gui_page_assets());
    ASSERT_TRUE(h.wait_until([&] { return h.window().drawn(); }));
    // A frame drawn for a change of the page's own, after its first.
    const std::string before = h.eval("document.getElementById('clicks').textContent");
    h.click("#press");
    ASSERT_TRUE(h.wait_until([&] { return h.eval("document.getElementById('clicks').textContent") != before; }));
    EXPECT_GT(std::filesystem::file_size(h.screenshot("shell-gui-compositing-allowed")), 100u);
    std::optional<pid_t> web = support::web_process_of(getpid());
    ASSERT_TRUE(web);
    std::string gl;
    for (const std::string& name : support::thread_names(*web))
        if (name.find("Compositor") != std::string::npos || name.starts_with("llvmpipe") || name.find("GPU") != std::string::npos)
            gl += name + ";";
    EXPECT_EQ(gl, "");
}

}  // namespace
