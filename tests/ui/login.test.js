// The login screen's flows (mode switch, e-mail form, password reset, Telegram login and its
// poll loop) against a fake `http` command; the Telegram wait runs on a fake clock whose
// timers fire at once and move the time on.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, SITE } = require("./page_context");

const BASE = SITE + "/api";
const NO_CONNECTION = "нет соединения с сервером. Проверьте интернет.";

// routes: "METHOD path" (after the base) -> function of (request, nth call) giving
// [status, body] (a body that is not a text goes as JSON), or throwing a text: the command's
// own failure. Unrouted calls get 404. The account has no subscription, so enter() ends quickly.
function loginPage(routes = {}) {
  const count = {};
  const answer = ({ request }) => {
    const key = request.method + " " + request.url.slice(BASE.length + 1);
    count[key] = (count[key] || 0) + 1;
    const route = routes[key];
    if (!route) return { status: 404, body: "" };
    const [status, body] = route(request, count[key]);
    return { status, body: typeof body === "string" ? body : JSON.stringify(body) };
  };
  const opened = [];
  const page = loadPage({
    commands: { http: answer, open_url: (args) => (opened.push(args.url), null) },
  });
  page.context.setTimeout = (fn, ms) => {
    page.clock.now += ms || 0;
    setImmediate(fn);
  };
  page.opened = opened;
  page.requests = (key) =>
    page.calls
      .filter((c) => c.command === "http")
      .map((c) => c.args.request)
      .filter((r) => !key || r.method + " " + r.url.slice(BASE.length + 1) === key);
  page.fire = (id, type) => {
    const node = page.el(id);
    return Promise.all((node.listeners[type] || []).map((h) => h({ target: node, preventDefault() {} })));
  };
  page.box = () => {
    const box = page.el("authMessage");
    return { text: box.textContent, kind: box.className };
  };
  return page;
}

const ERR = "msg err";
const INFO = "msg info";
const TOKENS = { access_token: "A1", refresh_token: "R1", expires_in: 3600 };

test("mode switch", async (t) => {
  await t.test("each mode shows its texts and fields", async () => {
    const page = loginPage();
    const screen = () => ({
      title: page.el("authTitle").textContent || "Вход",
      submit: page.el("emailSubmit").textContent || "Войти",
      toggle: page.el("toggleRegister").textContent || "Нет аккаунта? Регистрация",
      referral: !page.el("referralField").hidden,
      forgot: !page.el("forgot").hidden,
    });
    const login = { title: "Вход", submit: "Войти", toggle: "Нет аккаунта? Регистрация", referral: false, forgot: true };
    const register = {
      title: "Регистрация",
      submit: "Зарегистрироваться",
      toggle: "Уже есть аккаунт? Войти",
      referral: true,
      forgot: false,
    };
    assert.deepEqual(screen(), login);
    page.el("email").value = "me@example.test";
    page.run('message(byId("authMessage"), "старое")');
    await page.fire("toggleRegister", "click");
    assert.deepEqual(screen(), register);
    assert.deepEqual(page.box(), { text: "", kind: "msg err hidden" });
    await page.fire("toggleRegister", "click");
    assert.deepEqual(screen(), login);
    assert.equal(page.el("email").value, "me@example.test");
  });
});

test("e-mail form", async (t) => {
  const cases = [
    // name, register?, answer of the call, message shown, kind, signed in
    ["login with tokens", false, () => [200, TOKENS], "", "msg err hidden", true],
    ["login without a token, with a message", false, () => [200, { message: "Почта не подтверждена" }], "Почта не подтверждена", ERR, false],
    ["login without a token or message", false, () => [200, {}], "Не удалось войти.", ERR, false],
    ["login with an empty 2xx body", false, () => [204, ""], "Не удалось войти.", ERR, false],
    ["refused with the cabinet's text", false, () => [401, { detail: "Неверная почта или пароль" }], "Неверная почта или пароль", ERR, false],
    ["refused without a text", false, () => [401, ""], "Неверный логин или пароль.", ERR, false],
    ["too many attempts", false, () => [429, ""], "Слишком много попыток. Подождите немного.", ERR, false],
    ["no connection", false, () => { throw NO_CONNECTION; }, NO_CONNECTION, ERR, false],
    ["registration with tokens", true, () => [200, TOKENS], "", "msg err hidden", true],
    ["registration without tokens", true, () => [200, {}], "Подтвердите почту по ссылке из письма, затем войдите.", INFO, false],
    ["registration with a message", true, () => [201, { message: "Письмо отправлено" }], "Письмо отправлено", INFO, false],
    ["registration refused", true, () => [400, { detail: [{ msg: "Почта занята" }] }], "Почта занята", ERR, false],
  ];
  for (const [name, register, reply, text, kind, signedIn] of cases) {
    await t.test(name, async () => {
      const call = register ? "POST cabinet/auth/email/register/standalone" : "POST cabinet/auth/email/login";
      let disabledDuringCall = null;
      const page = loginPage({
        [call]: (request) => {
          disabledDuringCall = page.el("emailSubmit").disabled;
          return reply(request);
        },
      });
      if (register) await page.fire("toggleRegister", "click");
      page.el("email").value = "  me@example.test ";
      page.el("password").value = " pass word ";
      page.el("referral").value = "";
      page.run('message(byId("authMessage"), "старое")');
      await page.fire("emailForm", "submit");
      assert.equal(disabledDuringCall, true);
      assert.equal(page.el("emailSubmit").disabled, false);
      assert.deepEqual(page.box(), { text, kind });
      assert.equal(page.storage.getItem("vm_access"), signedIn ? "A1" : null);
      assert.equal(page.el("home").hidden, !signedIn);
      assert.equal(page.el("auth").hidden, signedIn);
      const sent = JSON.parse(page.requests(call)[0].body);
      if (register) assert.deepEqual(sent, { email: "me@example.test", password: " pass word ", language: "ru" });
      else assert.deepEqual(sent, { email: "me@example.test", password: " pass word " });
    });
  }

  await t.test("the referral code goes with a registration, trimmed", async () => {
    const page = loginPage({ "POST cabinet/auth/email/register/standalone": () => [200, {}] });
    await page.fire("toggleRegister", "click");
    page.el("email").value = "me@example.test";
    page.el("password").value = "secret1";
    page.el("referral").value = " FRIEND7 ";
    await page.fire("emailForm", "submit");
    const sent = page.requests("POST cabinet/auth/email/register/standalone")[0].body;
    assert.equal(sent, '{"email":"me@example.test","password":"secret1","language":"ru","referral_code":"FRIEND7"}');
  });

  await t.test("a login without a refresh token opens guest mode when a guest link is stored", async () => {
    const page = loginPage({ "POST cabinet/auth/email/login": () => [200, { access_token: "A1" }] });
    page.storage.setItem("vm_guest_subscription", "https://sub.example/guest");
    page.el("email").value = "me@example.test";
    page.el("password").value = "secret1";
    await page.fire("emailForm", "submit");
    assert.equal(page.run("state.guestMode"), true);
    assert.equal(page.el("home").hidden, false);
  });
});

test("password reset", async (t) => {
  const SENT = "Если такая почта у нас есть, письмо уже отправлено.";
  const cases = [
    ["no @ sends nothing", "me.example.test", null, "Введите почту, на которую зарегистрирован аккаунт.", ERR],
    ["empty address", "   ", null, "Введите почту, на которую зарегистрирован аккаунт.", ERR],
    ["answered 200", " me@example.test ", () => [200, {}], SENT, INFO],
    ["answered 404", "me@example.test", () => [404, { detail: "Нет такой почты" }], SENT, INFO],
    ["answered 500", "me@example.test", () => [500, ""], SENT, INFO],
    ["no connection", "me@example.test", () => { throw NO_CONNECTION; }, SENT, INFO],
    ["any address with @", "@", () => [200, {}], SENT, INFO],
  ];
  for (const [name, email, reply, text, kind] of cases) {
    await t.test(name, async () => {
      const page = loginPage(reply ? { "POST cabinet/auth/password/forgot": reply } : {});
      page.el("email").value = email;
      await page.fire("forgot", "click");
      assert.deepEqual(page.box(), { text, kind });
      const sent = page.requests("POST cabinet/auth/password/forgot");
      if (!reply) assert.equal(page.requests().length, 0);
      else assert.deepEqual(JSON.parse(sent[0].body), { email: email.trim() });
    });
  }

  await t.test("the box is not emptied while the call runs", async () => {
    let release;
    const page = loginPage({ "POST cabinet/auth/password/forgot": () => [200, {}] });
    page.context.shellBridge.invoke = () => new Promise((resolve) => (release = resolve));
    page.el("email").value = "me@example.test";
    page.run('message(byId("authMessage"), "старое", "info")');
    const done = page.fire("forgot", "click");
    await page.settle();
    assert.deepEqual(page.box(), { text: "старое", kind: INFO });
    release({ status: 200, body: "" });
    await done;
    assert.deepEqual(page.box(), { text: SENT, kind: INFO });
  });
});

test("Telegram login", async (t) => {
  const EXPIRED = "Время авторизации истекло, попробуйте ещё раз.";
  const POLL = "POST cabinet/auth/deeplink/poll";
  const REQUEST = "POST cabinet/auth/deeplink/request";
  const ticket = (extra) => () => [200, { bot_username: "velmora_bot", token: "T0k", ...extra }];

  await t.test("opens the bot link, waits, and signs in on confirmation", async () => {
    let during = null;
    const page = loginPage({
      [REQUEST]: ticket({ expires_in: 60 }),
      [POLL]: (request, n) => {
        if (n === 1) during = { box: page.box(), disabled: page.el("telegramButton").disabled, polling: page.run("polling") };
        return n < 3 ? [404, ""] : [200, TOKENS];
      },
    });
    const started = page.clock.now;
    await page.fire("telegramButton", "click");
    assert.deepEqual(page.opened, ["https://t.me/velmora_bot?start=webauth_T0k"]);
    assert.deepEqual(during, { box: { text: "Подтвердите вход в Telegram — я подожду.", kind: INFO }, disabled: true, polling: true });
    const polls = page.requests(POLL);
    assert.equal(polls.length, 3);
    assert.equal(page.clock.now - started, 6000);
    for (const p of polls) {
      assert.equal(p.body, '{"token":"T0k"}');
      assert.equal(p.headers.Authorization, undefined);
    }
    assert.equal(page.storage.getItem("vm_refresh"), "R1");
    assert.equal(page.el("home").hidden, false);
    assert.equal(page.el("telegramButton").disabled, false);
    assert.equal(page.run("polling"), false);
  });

  await t.test("values go into the link as received", async () => {
    const page = loginPage({ [REQUEST]: () => [200, { bot_username: "bot name", token: "a&b" }], [POLL]: () => [410, ""] });
    await page.fire("telegramButton", "click");
    assert.deepEqual(page.opened, ["https://t.me/bot name?start=webauth_a&b"]);
  });

  // The deadline is tested before each 2,000 ms wait: a lifetime of n seconds allows n / 2 polls.
  const lifetimes = [
    ["expires_in 6", 6, 3],
    ["expires_in 6 as text", "6", 3],
    ["expires_in 7", 7, 4],
    ["expires_in 60", 60, 30],
    ["no expires_in", undefined, 150],
    ["expires_in 0", 0, 150],
    ["expires_in not a number", "soon", 150],
  ];
  for (const [name, seconds, polls] of lifetimes) {
    await t.test(name, async () => {
      const page = loginPage({ [REQUEST]: ticket({ expires_in: seconds }), [POLL]: (r, n) => [n % 2 ? 404 : 500, ""] });
      await page.fire("telegramButton", "click");
      assert.equal(page.requests(POLL).length, polls);
      assert.deepEqual(page.box(), { text: EXPIRED, kind: ERR });
      assert.equal(page.el("telegramButton").disabled, false);
    });
  }

  const endings = [
    ["410 ends at once", [() => [410, ""]], EXPIRED, 1],
    ["a failed poll keeps the wait", [() => { throw NO_CONNECTION; }, () => [410, ""]], EXPIRED, 2],
    ["200 with an empty body", [() => [200, ""]], "Сервер вернул пустой ответ.", 1],
    ["200 with a body that is not JSON", [() => [200, "<html>"]], "Сервер вернул пустой ответ.", 1],
    ["200 without an access token", [() => [200, { refresh_token: "R9" }]], "Сервер вернул пустой ответ.", 1],
    ["200 with JSON null", [() => [200, "null"]], "Сервер вернул пустой ответ.", 1],
  ];
  for (const [name, answers, text, polls] of endings) {
    await t.test(name, async () => {
      const page = loginPage({ [REQUEST]: ticket({ expires_in: 60 }), [POLL]: (r, n) => answers[n - 1](r) });
      await page.fire("telegramButton", "click");
      assert.equal(page.requests(POLL).length, polls);
      assert.deepEqual(page.box(), { text, kind: ERR });
      assert.equal(page.storage.getItem("vm_access"), null);
      assert.equal(page.run("polling"), false);
    });
  }

  const refusals = [
    ["no bot name", () => [200, { token: "T0k" }], "Сервер не вернул имя бота."],
    ["an empty bot name", () => [200, { bot_username: "", token: "T0k" }], "Сервер не вернул имя бота."],
    ["a ticket that is not an object", () => [200, "null"], "Сервер не вернул имя бота."],
    ["the request refused", () => [500, ""], "Сервер временно недоступен."],
    ["no connection", () => { throw NO_CONNECTION; }, NO_CONNECTION],
  ];
  for (const [name, reply, text] of refusals) {
    await t.test(name + ": no link, no wait", async () => {
      const page = loginPage({ [REQUEST]: reply });
      await page.fire("telegramButton", "click");
      assert.deepEqual(page.box(), { text, kind: ERR });
      assert.deepEqual(page.opened, []);
      assert.equal(page.requests(POLL).length, 0);
      assert.equal(page.el("telegramButton").disabled, false);
    });
  }

  await t.test("a second press during the wait does nothing", async () => {
    let second = null;
    const page = loginPage({
      [REQUEST]: ticket({ expires_in: 60 }),
      [POLL]: (r, n) => {
        if (n === 1) second = page.fire("telegramButton", "click");
        return n < 2 ? [404, ""] : [410, ""];
      },
    });
    await page.fire("telegramButton", "click");
    await second;
    assert.equal(page.requests(REQUEST).length, 1);
    assert.equal(page.opened.length, 1);
  });

  await t.test("a press while the ticket is on its way does nothing; one after a refusal starts again", async () => {
    let second = null;
    const page = loginPage({
      [REQUEST]: (r, n) => {
        if (n === 1) second = page.fire("telegramButton", "click");
        return n === 1 ? [500, ""] : [200, { bot_username: "velmora_bot", token: "T0k" }];
      },
      [POLL]: () => [410, ""],
    });
    await page.fire("telegramButton", "click");
    await second;
    assert.equal(page.requests(REQUEST).length, 1);
    assert.deepEqual(page.box(), { text: "Сервер временно недоступен.", kind: ERR });
    assert.deepEqual(page.opened, []);
    await page.fire("telegramButton", "click");
    assert.equal(page.requests(REQUEST).length, 2);
    assert.deepEqual(page.opened, ["https://t.me/velmora_bot?start=webauth_T0k"]);
  });
});
