// The program's page in the real shell (real packaged configuration, real page table) under
// Xvfb: its markup, its computed look, the generic picker and the window buttons.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/window.hpp"
#include "support/openbox.hpp"
#include "tests/shell/harness.hpp"
#include "ui_assets.hpp"

// From gdk/gdkx.h, whose X11 macros would clash with GoogleTest's names.
extern "C" gboolean gdk_x11_screen_supports_net_wm_hint(GdkScreen* screen, GdkAtom property);

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Page : public ::testing::Test {
protected:
    // SetUp fills in the options first because the setup callback must be in place before the
    // Harness constructor takes them by move. `o` is not touched again after the move.
    void SetUp() override {
        harness::Options o;
        // What the backend does with a close request: cancel it and count it.
        o.setup = [this](shell::AppHandle app) -> std::optional<std::string> {
            // The handler captures `this`, so each cancelled close increments the counter of the
            // fixture that owns this harness. Every other window event passes through untouched.
            app.window("main")->on_event([this](shell::WindowEvent& e) {
                if (e.kind == shell::WindowEvent::Kind::close_requested) {
                    ++close_requests;
                    // prevent_close keeps the window open. CloseButtonOnlyAsksTheBackend depends
                    // on this when it checks that the window is still visible after a click on
                    // Close.
                    e.prevent_close();
                }
            });
            return std::nullopt;
        };
        // The harness starts from the packaged assets, so every test sees the page's real markup,
        // stylesheet and scripts, and the setup callback above is attached to the window named
        // "main".
        h = std::make_unique<harness::Harness>(assets::ui_assets(), std::move(o));
    }

    // js evaluates a page expression and returns its value as JSON. Expressions that matter only
    // for their side effect end in ", 0" so that the returned value is a plain number.
    json js(const std::string& expression) { return h->eval(expression); }
    // A real pointer click once the sheets have stopped moving, returning when the page has
    // seen it (a loaded machine delivers the X events late).
    void click(const std::string& selector) {
        // Waiting until no animation is running keeps the pointer from landing on a sheet that is
        // still moving. Otherwise the element's position at the click could differ from the one
        // the click aims at.
        ASSERT_TRUE(h->wait_until([&] { return js("document.getAnimations().length").get<int>() == 0; }));
        // The counter is installed only once per page. It listens in the capture phase on
        // document, so it counts the click before any handler on the target could stop it.
        js("if (!window.clicksSeen) { window.clicksSeen = 0;"
           " document.addEventListener('click', () => ++window.clicksSeen, true); } 0");
        // Reading the counter before the click and waiting for it to rise ties each wait to its
        // own click. For example, after two earlier clicks this waits until clicksSeen reaches 3.
        int before = js("window.clicksSeen").get<int>();
        h->click(selector);
        ASSERT_TRUE(h->wait_until([&] { return js("window.clicksSeen").get<int>() > before; }))
            << "the click on " << selector << " did not arrive";
    }
    // Only the hidden class is looked at, not the computed display or the ancestors, so an element
    // inside a hidden section still counts as shown. The id goes into the script unescaped and
    // must not contain a quote.
    bool shown(const std::string& id) {
        return js("!document.getElementById('" + id + "').classList.contains('hidden')").get<bool>();
    }
    // A CSS property as the engine computed it.
    std::string style(const std::string& selector, const std::string& property, const std::string& pseudo = "") {
        // A null second argument reads the element's own style, and a name such as '::before'
        // reads that pseudo-element's style. The trim drops white space that custom properties
        // keep around their value, so '--bg' compares as '#0a0e17'. Only the first element that
        // matches is read.
        return js("getComputedStyle(document.querySelector('" + selector + "'), " +
                  (pseudo.empty() ? std::string("null") : "'" + pseudo + "'") + ").getPropertyValue('" + property +
                  "').trim()")
            .get<std::string>();
    }

    // Held by pointer so that SetUp can build it after the options that capture `this` exist.
    std::unique_ptr<harness::Harness> h;
    // Raised only by the close handler installed in SetUp. A test that never presses Close expects
    // it to stay 0.
    int close_requests = 0;
};

// One expected element: tagName in the upper case the DOM reports, the className string exactly as
// written, and the text compared without white space.
struct Element {
    std::string id;
    std::string tag;
    std::string classes;  // exact class list, "" for none
    std::string text;     // exact text content (trimmed)
};

TEST_F(Page, EveryElementHasItsTagClassesAndStaticText) {
    // The order of this table has no effect on the result, because each entry is looked up by its
    // id and checked on its own.
    const std::vector<Element> elements = {
        {"minimize", "BUTTON", "winbtn", ""},
        {"close", "BUTTON", "winbtn close", ""},
        {"auth", "SECTION", "screen auth", ""},
        {"authTitle", "H1", "", "Вход"},
        {"authLead", "P", "lead", "Если вы покупали подписку у бота — входите через Telegram, всё подтянется само."},
        {"authMessage", "DIV", "msg hidden", ""},
        {"telegramButton", "BUTTON", "primary block", "Войти через Telegram"},
        {"emailForm", "FORM", "", ""},
        {"email", "INPUT", "", ""},
        {"password", "INPUT", "", ""},
        {"referralField", "LABEL", "field hidden", "Реферальный код (необязательно)"},
        {"referral", "INPUT", "", ""},
        {"emailSubmit", "BUTTON", "block", "Войти"},
        {"toggleRegister", "BUTTON", "ghost small grow", "Нет аккаунта? Регистрация"},
        {"forgot", "BUTTON", "ghost small", "Забыли пароль?"},
        {"guestForm", "FORM", "guest-form", ""},
        {"guestLink", "INPUT", "", ""},
        {"guestSubmit", "BUTTON", "grow", "Войти по ссылке"},
        {"guestQrButton", "BUTTON", "grow", "QR из файла"},
        {"guestQrFile", "INPUT", "hidden", ""},
        {"home", "SECTION", "screen home hidden", ""},
        {"power", "BUTTON", "power", ""},
        {"stateText", "P", "state", "Нажмите для подключения"},
        {"homeMessage", "DIV", "msg hidden", ""},
        {"modes", "DIV", "segmented", "ПроксиВесь трафик"},
        {"modeHint", "P", "small muted hint", ""},
        {"serverPick", "BUTTON", "pick", "Загружаю подписку…›"},
        {"serverName", "SPAN", "line", "Загружаю подписку…"},
        {"serverTransport", "SPAN", "small muted line", ""},
        {"subSwitcher", "DIV", "card hidden", "›"},
        {"subPick", "BUTTON", "pick", "›"},
        {"subPickName", "SPAN", "line", ""},
        {"subPickHint", "SPAN", "small muted line", ""},
        {"subscriptionCard", "DIV", "card", ""},
        {"planName", "DIV", "plan", "—"},
        {"planState", "DIV", "small muted", ""},
        {"days", "DIV", "days", "—"},
        {"daysWord", "DIV", "small muted", ""},
        {"trafficBar", "DIV", "bar", ""},
        {"traffic", "SPAN", "", "—"},
        {"devices", "SPAN", "", "—"},
        {"guestAccessCard", "DIV", "card hidden", ""},
        {"guestAccessText", "P", "small muted", ""},
        {"guestAccountLogin", "BUTTON", "small", "Войти в аккаунт"},
        {"balanceValue", "DIV", "balance", "—"},
        {"topup", "BUTTON", "small", "Пополнить"},
        {"openTariffs", "BUTTON", "small grow", "Сменить тариф"},
        {"renewButton", "BUTTON", "small grow", "Продлить"},
        {"openDevices", "BUTTON", "small grow", "Устройства"},
        {"openReferral", "BUTTON", "small grow", "Рефералы"},
        {"promoForm", "FORM", "row promo", ""},
        {"promoCode", "INPUT", "", ""},
        {"promoSubmit", "BUTTON", "small", "Применить"},
        {"openCabinet", "BUTTON", "ghost small grow account-only", "Личный кабинет"},
        {"refresh", "BUTTON", "ghost small", "Обновить"},
        {"logout", "BUTTON", "ghost small", "Выйти из аккаунта"},
        {"sheet", "DIV", "sheet hidden", "Выберите сервер"},
        {"serverList", "DIV", "list", ""},
        {"pickSheet", "DIV", "sheet hidden", ""},
        {"pickTitle", "DIV", "label", ""},
        {"pickMessage", "DIV", "msg hidden", ""},
        {"pickList", "DIV", "list", ""},
        {"exitAsk", "DIV", "dialog hidden", ""},
        {"exitHint", "P", "small muted", ""},
        {"exitHide", "BUTTON", "primary block", "Свернуть в трей"},
        {"exitQuit", "BUTTON", "danger block", "Выйти полностью"},
        {"exitCancel", "BUTTON", "ghost small block", "Отмена"},
        {"updateAsk", "DIV", "dialog hidden", ""},
        {"updateTitle", "H2", "", "Вышло обновление"},
        {"updateNotes", "P", "small muted", ""},
        {"updateBar", "DIV", "bar hidden", ""},
        {"updateFill", "DIV", "", ""},
        {"updateProgress", "P", "small muted hidden", ""},
        {"updateNow", "BUTTON", "primary block", "Обновить"},
        {"updateLater", "BUTTON", "ghost small block", "Не сейчас"},
    };
    for (const auto& e : elements) {
        // The script returns null instead of failing when the id is absent. A missing element
        // therefore fails with its own message rather than with a script error.
        json got = js("(() => { const n = document.getElementById('" + e.id + "'); if (!n) return null;"
                      " return {tag: n.tagName, classes: n.className}; })()");
        ASSERT_FALSE(got.is_null()) << "#" << e.id << " is missing";
        EXPECT_EQ(got["tag"], e.tag) << "#" << e.id;
        // className is compared as one string, so both the classes and their order must match. For
        // example, "winbtn close" does not equal "close winbtn".
        EXPECT_EQ(got["classes"], e.classes) << "#" << e.id;
        // Compared without white space: rows of several parts read as their parts joined.
        std::string want = e.text;
        // White space is removed on both sides, here and through the regex below. The two mode
        // buttons therefore read "ПроксиВесь трафик", and serverPick reads as its name span
        // followed by its chevron.
        std::erase(want, ' ');
        // These elements have already had their tag and classes checked above. Only the text
        // comparison is skipped for them.
        if (e.id == "auth" || e.id == "home" || e.id == "subscriptionCard" || e.id == "emailForm" ||
            e.id == "guestForm" || e.id == "promoForm" || e.id == "exitAsk" || e.id == "updateAsk" ||
            e.id == "guestAccessCard" || e.id == "pickSheet" || e.id == "trafficBar")
            continue;  // containers: their parts are checked one by one
        // textContent includes the text of every descendant, hidden ones too. That is why
        // subSwitcher, which starts hidden, still yields its chevron.
        std::string content = js("document.getElementById('" + e.id + "').textContent.replace(/\\s+/g, '')").get<std::string>();
        EXPECT_EQ(content, want) << "#" << e.id;
    }
    EXPECT_EQ(js("document.title"), "Velmora VPN");
    EXPECT_EQ(js("document.documentElement.lang"), "ru");
    // UTF-8 here means the Cyrillic texts compared above decode exactly as written in the table.
    EXPECT_EQ(js("document.characterSet"), "UTF-8");
    // Exactly one stylesheet link must be present. It is compared by its raw href attribute, not
    // by the resolved URL.
    EXPECT_EQ(js("[...document.querySelectorAll('link[rel=stylesheet]')].map(l => l.getAttribute('href'))"),
              json::array({"app.css"}));
}

TEST_F(Page, AttributesOfTheTables) {
    struct Attr {
        std::string selector, attribute, value;  // value "" + present = boolean attribute
    };
    // Each entry gives a selector, an attribute and its exact raw value. For a boolean attribute
    // such as required the value is empty, and the presence check below is what proves it is
    // there.
    const std::vector<Attr> attrs = {
        {"#minimize", "title", "Свернуть"},
        {"#close", "title", "Закрыть"},
        {"#power", "title", "Подключиться"},
        {"#email", "type", "email"},
        {"#email", "autocomplete", "email"},
        {"#email", "required", ""},
        {"#password", "type", "password"},
        {"#password", "minlength", "6"},
        {"#password", "required", ""},
        {"#referral", "type", "text"},
        {"#emailSubmit", "type", "submit"},
        {"#guestLink", "type", "text"},
        {"#guestLink", "autocomplete", "off"},
        {"#guestLink", "placeholder", "https://… или velmoravpn://…"},
        {"#guestSubmit", "type", "submit"},
        {"#guestQrButton", "type", "button"},
        {"#guestQrFile", "type", "file"},
        {"#guestQrFile", "accept", "image/*"},
        {"#modes button:nth-child(1)", "data-mode", "proxy"},
        {"#modes button:nth-child(1)", "aria-selected", "true"},
        {"#modes button:nth-child(2)", "data-mode", "tun"},
        {"#modes button:nth-child(2)", "aria-selected", "false"},
        {"#promoCode", "placeholder", "Промокод"},
        {"#promoSubmit", "type", "submit"},
        {"#updateFill", "style", "width:0%"},
    };
    for (const auto& a : attrs) {
        json v = js("document.querySelector('" + a.selector + "')?.getAttribute('" + a.attribute + "') ?? null");
        ASSERT_FALSE(v.is_null()) << a.selector << " lacks " << a.attribute;
        EXPECT_EQ(v, a.value) << a.selector << " " << a.attribute;
    }
    // Labels of the fields and the texts around the rows.
    EXPECT_EQ(js("document.getElementById('email').closest('label').firstElementChild.textContent"), "E-mail");
    EXPECT_EQ(js("document.getElementById('password').closest('label').firstElementChild.textContent"), "Пароль");
    EXPECT_EQ(js("document.getElementById('guestLink').closest('label').firstElementChild.textContent"),
              "Ссылка от владельца подписки");
    // The referral input sits directly inside referralField, which starts hidden, so hiding that
    // label hides the field with it.
    EXPECT_EQ(js("document.getElementById('referral').parentElement.id"), "referralField");
    EXPECT_EQ(js("[...document.querySelectorAll('#auth .divider')].map(d => d.textContent)"),
              json::array({"ИЛИ ПО ПОЧТЕ", "ИЛИ ГОСТЕВОЙ ДОСТУП"}));
    EXPECT_EQ(js("document.querySelector('#auth .guest-note').className"), "tiny muted guest-note");
    EXPECT_EQ(js("document.querySelector('#auth .guest-note').textContent"),
              "Работает без аккаунта. QR читается только на этом компьютере.");
    // Labels marked account-only get an asterisk appended. One array comparison then checks the
    // labels' order, their texts and which of them are account-only.
    EXPECT_EQ(js("[...document.querySelectorAll('#home .label')].map(l => l.textContent + (l.classList.contains('account-only') ? '*' : ''))"),
              json::array({"Режим", "Сервер", "Подписка", "Тариф и баланс*", "Ещё*"}));
    // Each key-value row is written as its first child's text, "=", and its last child's id. This
    // ties every caption to the element the scripts fill in.
    EXPECT_EQ(js("[...document.querySelectorAll('#home .kv')].map(r => r.firstElementChild.textContent + '=' + r.lastElementChild.id)"),
              json::array({"Трафик=traffic", "Устройств по тарифу=devices"}));
    // The bar holds exactly one child, its fill, which starts at width 0px from an inline style.
    EXPECT_EQ(js("document.querySelectorAll('#trafficBar > *').length"), 1);
    EXPECT_EQ(js("document.querySelector('#trafficBar > *').style.width"), "0px");
    EXPECT_EQ(js("document.querySelector('#guestAccessCard .card-title').textContent"), "Гостевой доступ");
    EXPECT_EQ(js("document.getElementById('balanceValue').nextElementSibling.textContent"), "на балансе");
    // This count covers the whole page, not only the two labels and openCabinet checked above.
    EXPECT_EQ(js("document.querySelectorAll('.account-only').length"), 5);
    EXPECT_EQ(js("document.querySelector('#exitAsk h2').textContent"), "Закрыть Velmora VPN?");
    EXPECT_EQ(js("document.querySelector('#updateAsk .mark').textContent"), "↑");
    // The drag-region attribute is stripped before the comparison, so only the title's own markup
    // is checked: plain text followed by an italic part.
    EXPECT_EQ(js("document.querySelector('.titlebar .name').innerHTML.replace(/ data-shell-drag-region=\"\"/g, '')"),
              "Velmora <i>VPN</i>");
    EXPECT_EQ(js("[...document.querySelectorAll('img')].map(i => i.getAttribute('src'))"),
              json::array({"logo.png", "logo.png"}));
}

TEST_F(Page, BodyChildrenComeInOrderAndScriptsArePlainFiles) {
    // Each body child is written as tag, #id, the classes joined by dots, and the script src. For
    // example, the server sheet becomes "div#sheet.sheet.hidden", so one comparison checks order,
    // ids and classes.
    json children = js(
        "[...document.body.children].map(n => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') +"
        " (n.className ? '.' + n.className.split(' ').join('.') : '') + (n.src ? ' ' + n.getAttribute('src') : ''))");
    // Classic scripts without async or defer run in document order, so app.js runs last, after the
    // three files before it have defined their globals.
    EXPECT_EQ(children, json::array({"div.blobs", "header.titlebar", "main", "div#sheet.sheet.hidden",
                                     "div#pickSheet.sheet.hidden", "div#exitAsk.dialog.hidden",
                                     "div#updateAsk.dialog.hidden", "script api.js", "script jsQR.min.js",
                                     "script guest.js", "script app.js"}));
    EXPECT_EQ(js("[...document.querySelectorAll('.blobs > *')].map(b => b.className)"),
              json::array({"blob a", "blob b", "blob c"}));
    EXPECT_EQ(js("[...document.querySelector('main').children].map(s => s.id)"), json::array({"auth", "home"}));
    // No inline script and no module: the policy admits only the page's own files.
    EXPECT_EQ(js("[...document.scripts].filter(s => !s.src || s.text.trim() !== '' || s.type !== '').length"), 0);
    // This gathers every attribute name on every element and counts those beginning with "on". An
    // inline handler such as onclick anywhere on the page makes the count nonzero.
    EXPECT_EQ(js("[...document.querySelectorAll('*')].flatMap(n => [...n.attributes].map(a => a.name))"
                 ".filter(a => a.startsWith('on')).length"),
              0);
    // The four scripts ran and share one scope: app.js sees the reader the build added.
    EXPECT_EQ(js("typeof jsQR + ' ' + typeof openPicker + ' ' + typeof escape"), "function function function");
}

TEST_F(Page, HiddenAtLoadIsExactlyTheListedSet) {
    // The ids are sorted in the page and the expected list is sorted here, so document order is
    // ignored. Extra or missing ids still fail, and a hidden element without an id would appear as
    // an empty string.
    json ids = js("[...document.querySelectorAll('.hidden')].map(n => n.id).sort()");
    json want = json::array({"authMessage", "exitAsk", "guestAccessCard", "guestQrFile", "home", "homeMessage",
                             "pickMessage", "pickSheet", "referralField", "sheet", "subSwitcher", "updateAsk",
                             "updateBar", "updateProgress"});
    // The expected list is sorted through a vector because a json array keeps insertion order. For
    // these ASCII ids, byte order matches JavaScript's default sort.
    std::vector<std::string> sorted = want.get<std::vector<std::string>>();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ids, json(sorted));
    // auth is the only screen left unhidden at load, so a fresh start shows the login screen.
    EXPECT_TRUE(shown("auth"));
    EXPECT_EQ(js("[...document.querySelectorAll('.msg')].map(m => m.id)"),
              json::array({"authMessage", "homeMessage", "pickMessage"}));
}

TEST_F(Page, TitleBarIsTheDragRegionButItsButtonsAreNot) {
    // Every node in the title bar that is neither a button nor inside one must carry the drag
    // attribute. The filter keeps the tag names of any node that breaks this, so an empty array
    // means none does.
    EXPECT_EQ(js("[...document.querySelectorAll('.titlebar, .titlebar *')]"
                 ".filter(n => !n.closest('button') && !n.hasAttribute('data-shell-drag-region'))"
                 ".map(n => n.tagName)"),
              json::array());
    // The reverse check: no button in the title bar, and nothing inside one, may be marked as a
    // drag region.
    EXPECT_EQ(js("[...document.querySelectorAll('.titlebar button, .titlebar button *')]"
                 ".filter(n => n.hasAttribute('data-shell-drag-region')).length"),
              0);
    // No element outside the title bar may be a drag region either. The second :not excludes every
    // descendant of the bar.
    EXPECT_EQ(js("document.querySelectorAll('[data-shell-drag-region]:not(.titlebar):not(.titlebar *)').length"), 0);
}

TEST_F(Page, ComputedLook) {
    // Custom properties read on :root come back as their declared text, trimmed. Hex colours
    // therefore stay hex, and rgba keeps its spacing.
    const std::vector<std::pair<std::string, std::string>> properties = {
        {"--bg", "#0a0e17"},
        {"--surface", "rgba(23, 34, 54, 0.72)"},
        {"--surface-solid", "#121a29"},
        {"--outline", "rgba(94, 116, 160, 0.28)"},
        {"--gold", "#cfaa62"},
        {"--gold-soft", "rgba(207, 170, 98, 0.16)"},
        {"--blue", "#5e8bff"},
        {"--text", "#edf0f7"},
        {"--muted", "#9aa6bd"},
        {"--danger", "#e05b5b"},
    };
    // A failure names the property, because the values alone would not say which variable
    // differed.
    for (const auto& [name, value] : properties) EXPECT_EQ(style(":root", name), value) << name;

    struct Case {
        std::string selector, property, value;
    };
    // Ordinary properties come back resolved. Colours come back as rgb() or rgba() and lengths in
    // px, so --bg #0a0e17 gives the body background rgb(10, 14, 23), since 0x0a=10, 0x0e=14 and
    // 0x17=23.
    const std::vector<Case> cases = {
        {"body", "font-size", "14px"},
        {"body", "line-height", "21px"},
        {"body", "background-color", "rgb(10, 14, 23)"},
        {"body", "-webkit-user-select", "none"},
        {"#email", "-webkit-user-select", "text"},
        {".titlebar", "height", "42px"},
        {".titlebar", "column-gap", "10px"},
        {".titlebar", "padding", "0px 6px 0px 14px"},
        {".titlebar .name", "font-size", "13px"},
        {".titlebar .name", "font-weight", "600"},
        {".titlebar .name i", "font-style", "normal"},
        {".titlebar .name i", "color", "rgb(207, 170, 98)"},
        {".titlebar img", "width", "20px"},
        {".titlebar img", "border-top-left-radius", "6px"},
        {"#minimize", "width", "38px"},
        {"#minimize", "height", "30px"},
        {"#close", "width", "38px"},
        {"#close", "height", "30px"},
        {"#close", "border-top-left-radius", "8px"},
        {"#close", "color", "rgb(154, 166, 189)"},
        {"#minimize svg", "width", "11px"},
        {"main", "overflow-y", "auto"},
        {"main", "overflow-x", "hidden"},
        {"main", "padding", "4px 18px 20px"},
        {"#telegramButton", "border-top-left-radius", "12px"},
        {"#telegramButton", "padding", "11px 16px"},
        {"#telegramButton", "color", "rgb(26, 20, 8)"},
        {"#telegramButton", "font-weight", "600"},
        {"#forgot", "font-size", "12px"},
        {"#forgot", "color", "rgb(154, 166, 189)"},
        {"#exitQuit", "color", "rgb(240, 180, 180)"},
        {"#exitQuit", "background-color", "rgba(224, 91, 91, 0.12)"},
        {"#email", "border-top-left-radius", "12px"},
        {"#email", "background-color", "rgba(10, 14, 23, 0.55)"},
        {".auth .logo", "width", "84px"},
        {".auth .logo", "border-top-left-radius", "22px"},
        {"#authTitle", "font-size", "22px"},
        {"#authTitle", "text-align", "center"},
        {"#authLead", "font-size", "12px"},
        {".divider", "font-size", "10px"},
        {"#power", "width", "186px"},
        {"#power", "height", "186px"},
        {"#power svg", "width", "62px"},
        {"#power svg", "stroke-width", "2px"},
        {"#power svg", "stroke", "rgb(154, 166, 189)"},
        {"#stateText", "min-height", "20px"},
        {"#stateText", "text-align", "center"},
        {"#days", "font-size", "26px"},
        {"#days", "color", "rgb(207, 170, 98)"},
        {"#trafficBar", "height", "5px"},
        {".kv", "font-size", "13px"},
        {".kv", "border-top-width", "1px"},
        {".pick .chev", "font-size", "18px"},
        {".pick .dot", "width", "8px"},
        {".card", "border-top-left-radius", "18px"},
        {".card", "padding", "16px"},
        {".card", "margin-bottom", "12px"},
        {".label", "font-size", "10px"},
        {".label", "letter-spacing", "1.4px"},
        {".label", "text-transform", "uppercase"},
        {".msg", "padding", "9px 12px"},
        {"#sheet", "position", "fixed"},
        {"#sheet", "z-index", "20"},
        // Every close leads to the exit dialog: it goes above the update prompt.
        {"#exitAsk", "z-index", "31"},
        {"#updateAsk", "z-index", "30"},
        {"#sheet .panel", "border-top-left-radius", "22px"},
        {"#sheet .panel", "background-color", "rgb(18, 26, 41)"},
        {"#sheet .grip", "width", "42px"},
        {"#sheet .grip", "height", "4px"},
        {"#exitAsk .dcard", "max-width", "330px"},
        {"#exitAsk .dcard", "border-top-left-radius", "20px"},
        {"#updateAsk .mark", "width", "46px"},
        {".blob.a", "width", "340px"},
        {".blob.b", "width", "320px"},
        {".blob.c", "width", "300px"},
        {".blob.a", "opacity", "0.26"},
        {".blob.a", "filter", "none"},
    };
    // Hidden elements have no layout, so show what is measured, then look.
    js("document.getElementById('home').classList.remove('hidden'), 0");
    // Each case reads the first element its selector matches. If a selector matches nothing,
    // getComputedStyle receives null and the script fails instead of returning a value.
    for (const auto& c : cases) EXPECT_EQ(style(c.selector, c.property), c.value) << c.selector << " " << c.property;

    // The power button's ring: 2 px wide, 6 px outside the button.
    EXPECT_EQ(style("#power", "border-top-width", "::before"), "2px");
    // With the ring 6 px outside the button and 2 px wide, its box begins 6 + 2 = 8 px above the
    // button's top edge.
    EXPECT_EQ(style("#power", "top", "::before"), "-8px");
}

TEST_F(Page, HiddenBeatsEveryDisplayRule) {
    // A sheet is laid out as flex and a block button as block, even by an inline style.
    js("document.getElementById('telegramButton').style.display = 'flex', 0");
    js("document.getElementById('telegramButton').classList.add('hidden'), 0");
    EXPECT_EQ(style("#telegramButton", "display"), "none");
    EXPECT_EQ(style("#sheet", "display"), "none");
    // Once the class is removed, the sheet falls back to its own display rule, flex.
    js("document.getElementById('sheet').classList.remove('hidden'), 0");
    EXPECT_EQ(style("#sheet", "display"), "flex");
}

TEST_F(Page, BodyMarkersChangeTheLook) {
    js("document.getElementById('home').classList.remove('hidden'), 0");
    js("document.body.classList.add('connected'), 0");
    // The opacity is polled for up to 5 s because it may pass through intermediate values before
    // it settles at 0.42.
    EXPECT_TRUE(h->wait_until([&] { return style(".blob.b", "opacity") == "0.42"; }, 5s));
    // Gold here is --gold #cfaa62, which resolves to rgb(207, 170, 98).
    EXPECT_EQ(style("#power svg", "stroke"), "rgb(207, 170, 98)");
    EXPECT_EQ(style("#power", "border-top-color", "::before"), "rgb(207, 170, 98)");
    EXPECT_EQ(style("#stateText", "color"), "rgb(237, 240, 247)");
    // Assigning className replaces every class, so connected is dropped and busy is the only
    // marker left.
    js("document.body.className = 'busy', 0");
    // In busy the ring's right edge turns transparent while its top stays gold, leaving a partial
    // ring. The animation values checked next have it turn once a second, without end.
    EXPECT_TRUE(h->wait_until([&] { return style("#power", "border-right-color", "::before") == "rgba(0, 0, 0, 0)"; }, 5s));
    EXPECT_EQ(style("#power", "border-top-color", "::before"), "rgb(207, 170, 98)");
    EXPECT_EQ(style("#power", "animation-duration", "::before"), "1s");
    EXPECT_EQ(style("#power", "animation-timing-function", "::before"), "linear");
    EXPECT_EQ(style("#power", "animation-iteration-count", "::before"), "infinite");
}

TEST_F(Page, DialogCoversAnOpenSheet) {
    js("document.getElementById('pickSheet').classList.remove('hidden'), 0");
    js("document.getElementById('exitAsk').classList.remove('hidden'), 0");
    // The point is at x 215, half of the 430-wide window, near the bottom, where the open sheet's
    // panel lies. Finding exitAsk there shows the dialog is painted over the sheet.
    EXPECT_EQ(js("document.elementFromPoint(215, 700).closest('.sheet, .dialog').id"), "exitAsk");
}

TEST_F(Page, PickerShowsOutsideTextLiterally) {
    // h->call runs a function body, hence the explicit return. The titles, the note and the item
    // texts contain markup characters. The items mix object literals and PickerItem calls, and the
    // last one omits subtitle, right and selected.
    h->call(
        "openPicker('Ваши <подписки>', ["
        "  {title: '<b>Год</b> & \"ещё\"', subtitle: 'a < b > c', right: '1 & 2', selected: true},"
        "  PickerItem('Пробная', '', '', false),"
        "  {title: 'без подписи'}"
        "], () => {}, 'Заметка <i>x</i>'); return 0;");
    EXPECT_TRUE(shown("pickSheet"));
    EXPECT_EQ(js("document.getElementById('pickTitle').textContent"), "Ваши <подписки>");
    // When a note is given, the message box is shown with the classes msg info.
    EXPECT_EQ(js("document.getElementById('pickMessage').className"), "msg info");
    EXPECT_EQ(js("document.getElementById('pickMessage').textContent"), "Заметка <i>x</i>");
    // For each row this collects its tag, classes, aria-selected, the text of every div inside it,
    // the .right text or null, and the count of all its descendant elements.
    json rows = js(
        "[...document.getElementById('pickList').children].map(r => ({tag: r.tagName, cls: r.className,"
        " sel: r.getAttribute('aria-selected'), parts: [...r.querySelectorAll('div')].map(d => d.textContent),"
        " right: r.querySelector('.right')?.textContent ?? null, elements: r.querySelectorAll('*').length}))");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["tag"], "BUTTON");
    EXPECT_EQ(rows[0]["cls"], "server");
    EXPECT_EQ(rows[0]["sel"], "true");
    // parts[0] is the grow block, whose text joins title and subtitle, so the title and subtitle
    // are parts[1] and parts[2].
    EXPECT_EQ(rows[0]["parts"][1], "<b>Год</b> & \"ещё\"");
    EXPECT_EQ(rows[0]["parts"][2], "a < b > c");
    EXPECT_EQ(rows[0]["right"], "1 & 2");
    EXPECT_EQ(rows[0]["elements"], 4);  // grow block, title, subtitle, right: no markup from the texts
    EXPECT_EQ(rows[1]["sel"], "false");
    // An empty right string produces no .right element at all, which reads as null.
    EXPECT_EQ(rows[1]["right"], nullptr);
    EXPECT_EQ(rows[2]["parts"][1], "без подписи");
    // A missing subtitle still yields an empty subtitle div, so every row keeps the same shape.
    EXPECT_EQ(rows[2]["parts"][2], "");
    EXPECT_EQ(style("#pickList .server:first-child .right", "color"), "rgb(207, 170, 98)");
    EXPECT_EQ(style("#pickList .server:first-child", "border-top-color"), "rgb(207, 170, 98)");
    // The selected row's background is --gold-soft, written as rgba(207, 170, 98, 0.16).
    EXPECT_EQ(style("#pickList .server:first-child", "background-color"), "rgba(207, 170, 98, 0.16)");
    EXPECT_EQ(style("#pickList .server:first-child .grow > div", "text-overflow"), "ellipsis");
    h->screenshot("page_picker");
}

TEST_F(Page, PickerWithoutItems) {
    // No note is passed, so the message box stays hidden.
    h->call("openPicker('Пусто', [], () => {}); return 0;");
    EXPECT_TRUE(shown("pickSheet"));
    EXPECT_FALSE(shown("pickMessage"));
    // The inline style is serialised by the engine with its own spacing, so any change to this
    // padding must match this exact string.
    EXPECT_EQ(js("document.getElementById('pickList').innerHTML"),
              "<p class=\"small muted\" style=\"padding: 4px 4px 10px;\">Вариантов нет.</p>");
    // With a note, the note stays above the empty list.
    h->call("openPicker('Пусто', [], () => {}, 'Нет устройств'); return 0;");
    EXPECT_TRUE(shown("pickMessage"));
    // Only the text is checked here, because the paragraph's markup was already checked above.
    EXPECT_EQ(js("document.getElementById('pickList').textContent"), "Вариантов нет.");
}

TEST_F(Page, PickerRowHidesThePickerBeforeItsActionRuns) {
    // The action records whether the picker was still shown and opens a confirmation.
    h->call(
        "window.seen = []; openPicker('Устройства', [PickerItem('Ноутбук'), PickerItem('Телефон')], async (i) => {"
        "  seen.push([i, document.getElementById('pickSheet').classList.contains('hidden')]);"
        "  openPicker('Удалить?', [PickerItem('Да')], (j) => seen.push(['confirm', j]));"
        "}); return 0;");
    // This is the second row. The action receives the row's index counted from 0, so it gets 1.
    click("#pickList .server:nth-child(2)");
    ASSERT_TRUE(h->wait_until([&] { return js("seen.length").get<int>() == 1; }));
    // [1, true] means index 1 and the sheet already hidden when the action began, so the picker
    // hides itself before calling the action.
    EXPECT_EQ(js("seen[0]"), json::array({1, true}));
    // The action's own picker is the one now shown.
    EXPECT_TRUE(shown("pickSheet"));
    // The confirmation reused the same sheet, replacing its title and list.
    EXPECT_EQ(js("document.getElementById('pickTitle').textContent"), "Удалить?");
    click("#pickList .server");
    ASSERT_TRUE(h->wait_until([&] { return js("seen.length").get<int>() == 2; }));
    // The confirmation has a single row, 'Да', at index 0.
    EXPECT_EQ(js("seen[1]"), json::array({"confirm", 0}));
    // Nothing reopened the sheet after the confirmation's action, so it stays hidden.
    EXPECT_FALSE(shown("pickSheet"));
}

TEST_F(Page, SheetClosesOnItsOverlayOnly) {
    h->call("openPicker('Ваши подписки', [PickerItem('Одна'), PickerItem('Другая')], () => {}); return 0;");
    click("#pickTitle");  // inside the panel
    EXPECT_TRUE(shown("pickSheet"));
    // The centre of the window lies on the dimmed part above the short panel.
    click("#pickSheet");
    EXPECT_FALSE(shown("pickSheet"));
    // The server sheet is opened by class alone, to check that the same overlay rule applies to
    // it.
    js("document.getElementById('sheet').classList.remove('hidden'), 0");
    click("#sheet");
    EXPECT_FALSE(shown("sheet"));
}

TEST_F(Page, CloseButtonOnlyAsksTheBackend) {
    // The harness click is used directly here, because the test waits on the backend's counter
    // rather than on the page's click counter.
    h->click("#close");
    ASSERT_TRUE(h->wait_until([&] { return close_requests == 1; }));
    // Spinning 300 ms gives any late hide or close time to happen before the window is inspected.
    h->spin(300ms);
    harness::WindowInfo info = h->window_info();
    // The window stays visible because the setup handler cancelled the close request.
    EXPECT_TRUE(info.visible);
    // Without the backend's event the page does nothing more.
    EXPECT_FALSE(shown("exitAsk"));
    EXPECT_TRUE(shown("auth"));
}

// Whether a window manager has announced itself on the display (EWMH).
bool window_manager_present() {
    // gdk_screen_get_default returns null when no display is open, and the && then yields false.
    GdkScreen* screen = gdk_screen_get_default();
    // A manager that follows EWMH lists the hints it supports. Support for _NET_WM_STATE_HIDDEN is
    // taken here as the sign that a manager is running.
    return screen && gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"));
}

TEST_F(Page, MinimizeButtonMinimisesTheWindow) {
    support::Openbox wm;  // minimising is the window manager's work
    ASSERT_TRUE(wm.running()) << wm.message();
    // The manager is given up to 10 s to announce itself after it starts.
    ASSERT_TRUE(h->wait_until([] { return window_manager_present(); }, 10s));
    h->spin(500ms);  // the manager adopts the window that is already mapped
    // Checking that the window is not yet iconified means a later true can only come from the
    // click.
    ASSERT_FALSE(h->window_info().iconified);
    h->click("#minimize");
    EXPECT_TRUE(h->wait_until([&] { return h->window_info().iconified; }, 5s));
    // Minimising must not pass through the close path, so no close request may have been counted.
    EXPECT_EQ(close_requests, 0);
}

TEST_F(Page, Screenshots) {
    harness::WindowInfo info = h->window_info();
    // The window's size is 430 by 740, which the picker test's point at x 215 relies on.
    EXPECT_EQ(info.width, 430);
    EXPECT_EQ(info.height, 740);
    h->spin(300ms);
    h->screenshot("page_login");
    // The screens are switched by class only, without logging in, so the home screen shows its
    // load-time placeholders.
    js("document.getElementById('auth').classList.add('hidden'), 0");
    js("document.getElementById('home').classList.remove('hidden'), 0");
    h->spin(300ms);
    h->screenshot("page_home");
    h->call("openPicker('Ваши подписки', [{title: 'Стандарт', subtitle: 'активна · 30 дн.', right: '299 ₽',"
            " selected: true}, {title: 'Пробная подписка', subtitle: 'неактивна'}], () => {},"
            " 'Выберите подписку'); return 0;");
    // The longer pause lets the sheet finish moving before the screenshot is taken.
    h->spin(500ms);
    h->screenshot("page_home_picker");
}

}  // namespace
