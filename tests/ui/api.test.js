// The cabinet client of api.js against a fake `http` command and a fake clock.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, SITE } = require("./page_context");

const BASE = SITE + "/api";
const NOW = Date.UTC(2026, 0, 10, 12);

// A page whose `http` command answers from `routes`: "METHOD path" (after the base) -> a
// function of the request giving [status, body]; a body that is not a text is sent as JSON.
// A route may also throw a text: the command's own failure. No key stored at load, so that
// start-up sends nothing; `storage` is put in afterwards.
function withHttp(routes, storage = {}) {
  const answer = ({ request }) => {
    const base = page.storage.getItem("vm_base") || BASE;
    const route = routes[request.method + " " + request.url.slice(base.length + 1)];
    if (!route) return { status: 404, body: "" };
    const [status, body] = route(request);
    return { status, body: typeof body === "string" ? body : JSON.stringify(body) };
  };
  const page = loadPage({ now: NOW, commands: { http: answer } });
  for (const [key, value] of Object.entries(storage)) page.storage.setItem(key, value);
  page.requests = () => page.calls.filter((c) => c.command === "http").map((c) => c.args.request);
  return page;
}

// Values made in the page's context have its prototypes; compare them as plain JSON.
function same(actual, expected, note) {
  assert.deepEqual(actual === undefined ? undefined : JSON.parse(JSON.stringify(actual)), expected, note);
}

const TOKENS = { vm_access: "A1", vm_refresh: "R1", vm_expires: "0" };

function bearer(request) {
  return request.headers.Authorization;
}

async function failure(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail("the call did not fail");
}

test("store reads local storage afresh and clears only the tokens", () => {
  const page = loadPage({ now: NOW });
  const store = page.run("store");
  assert.equal(store.base, BASE);
  assert.equal(store.access, null);
  assert.equal(store.expiresAt, 0);
  assert.equal(store.loggedIn, false);
  assert.equal(store.guestSubscription, "");
  page.storage.setItem("vm_base", "http://127.0.0.1:9/api");
  page.storage.setItem("vm_refresh", "R");
  page.storage.setItem("vm_expires", "123");
  assert.equal(store.base, "http://127.0.0.1:9/api");
  assert.equal(store.loggedIn, true);
  assert.equal(store.expiresAt, 123);
  page.storage.setItem("vm_base", "");
  assert.equal(store.base, BASE);
  store.guestSubscription = "https://sub.test/x";
  assert.equal(page.storage.getItem("vm_guest_subscription"), "https://sub.test/x");
  store.guestSubscription = "";
  assert.equal(page.storage.getItem("vm_guest_subscription"), null);
  store.updateHidden = "1.3.0";
  assert.equal(store.updateHidden, "1.3.0");

  const kept = {
    vm_base: "b", vm_guest_subscription: "g", vm_update_hidden: "u", vm_tun: "1", vm_hwid: "h", vm_server: "2",
  };
  for (const [k, v] of Object.entries({ ...kept, ...TOKENS, vm_subscription: "s" })) page.storage.setItem(k, v);
  store.clear();
  same(page.storage.snapshot(), kept);
  store.clearGuest();
  assert.equal(page.storage.getItem("vm_guest_subscription"), null);
});

test("store.save", async (t) => {
  const cases = [
    ["no reply", undefined, false, {}],
    ["no access token", { refresh_token: "R" }, false, {}],
    ["empty access token", { access_token: "" }, false, {}],
    ["access token not a text", { access_token: 5 }, false, {}],
    ["without lifetime: 0", { access_token: "A" }, true, { vm_access: "A", vm_expires: "0" }],
    ["with lifetime", { access_token: "A", refresh_token: "R", expires_in: 60 }, true,
      { vm_access: "A", vm_refresh: "R", vm_expires: String(NOW + 60000) }],
    ["numeric text lifetime", { access_token: "A", expires_in: "90" }, true, { vm_access: "A", vm_expires: String(NOW + 90000) }],
    ["zero lifetime", { access_token: "A", expires_in: 0 }, true, { vm_access: "A", vm_expires: "0" }],
    ["lifetime not a number", { access_token: "A", expires_in: "soon" }, true, { vm_access: "A", vm_expires: "0" }],
    ["negative lifetime", { access_token: "A", expires_in: -5 }, true, { vm_access: "A", vm_expires: "0" }],
    ["empty refresh token keeps the stored one", { access_token: "A", refresh_token: "" }, true,
      { vm_access: "A", vm_refresh: "OLD", vm_expires: "0" }, { vm_refresh: "OLD" }],
  ];
  for (const [name, auth, saved, after, before] of cases) {
    await t.test(name, () => {
      const page = loadPage({ now: NOW, storage: before });
      assert.equal(page.run("store").save(auth), saved);
      same(page.storage.snapshot(), after);
    });
  }
});

test("request sends the Request record the http command reads", async (t) => {
  const echo = () => [200, { ok: true }];
  const cases = [
    ["GET without a body", (api) => api.subscriptions(),
      { method: "GET", url: BASE + "/cabinet/subscriptions", headers: { Authorization: "Bearer A1" }, body: null }],
    ["POST with members in the given order", (api) => api.purchaseTariff(7, 30),
      { method: "POST", url: BASE + "/cabinet/subscription/purchase-tariff",
        headers: { "Content-Type": "application/json", Authorization: "Bearer A1" },
        body: '{"tariff_id":7,"period_days":30}' }],
    ["register with a referral code", (api) => api.emailRegister("a@b.c", "secret1", "FRIEND"),
      { method: "POST", url: BASE + "/cabinet/auth/email/register/standalone", headers: { "Content-Type": "application/json" },
        body: '{"email":"a@b.c","password":"secret1","language":"ru","referral_code":"FRIEND"}' }],
    ["register without a referral code leaves it out", (api) => api.emailRegister("a@b.c", "secret1", ""),
      { method: "POST", url: BASE + "/cabinet/auth/email/register/standalone", headers: { "Content-Type": "application/json" },
        body: '{"email":"a@b.c","password":"secret1","language":"ru"}' }],
    ["deep-link request sends an empty object", (api) => api.deepLinkRequest(),
      { method: "POST", url: BASE + "/cabinet/auth/deeplink/request", headers: { "Content-Type": "application/json" }, body: "{}" }],
    ["logout carries the token", (api) => api.logout("R1"),
      { method: "POST", url: BASE + "/cabinet/auth/logout",
        headers: { "Content-Type": "application/json", Authorization: "Bearer A1" }, body: '{"refresh_token":"R1"}' }],
    ["devices without an id: no query", (api) => api.devices(),
      { method: "GET", url: BASE + "/cabinet/subscription/devices", headers: { Authorization: "Bearer A1" }, body: null }],
    ["devices with id 0: no query", (api) => api.devices(0),
      { method: "GET", url: BASE + "/cabinet/subscription/devices", headers: { Authorization: "Bearer A1" }, body: null }],
    ["devices with an id", (api) => api.devices(42),
      { method: "GET", url: BASE + "/cabinet/subscription/devices?subscription_id=42", headers: { Authorization: "Bearer A1" }, body: null }],
    ["removeDevice percent-encodes the id", (api) => api.removeDevice("a/b c?"),
      { method: "DELETE", url: BASE + "/cabinet/subscription/devices/a%2Fb%20c%3F", headers: { Authorization: "Bearer A1" }, body: null }],
  ];
  for (const [name, call, want] of cases) {
    await t.test(name, async () => {
      const page = withHttp(new Proxy({}, { get: () => echo }), TOKENS);
      await call(page.run("api"));
      same(page.requests(), [want]);
    });
  }
});

test("every call of api: method, path and token", async () => {
  const calls = [
    ["deepLinkRequest", [], "POST", "cabinet/auth/deeplink/request", false],
    ["deepLinkPoll", ["T"], "POST", "cabinet/auth/deeplink/poll", false],
    ["emailLogin", ["e", "p"], "POST", "cabinet/auth/email/login", false],
    ["emailRegister", ["e", "p", ""], "POST", "cabinet/auth/email/register/standalone", false],
    ["forgotPassword", ["e"], "POST", "cabinet/auth/password/forgot", false],
    ["logout", ["R1"], "POST", "cabinet/auth/logout", true],
    ["subscriptions", [], "GET", "cabinet/subscriptions", true],
    ["subscription", [], "GET", "cabinet/subscription", true],
    ["connectionLink", [], "GET", "cabinet/subscription/connection-link", true],
    ["purchaseOptions", [], "GET", "cabinet/subscription/purchase-options", true],
    ["purchaseTariff", [1, 30], "POST", "cabinet/subscription/purchase-tariff", true],
    ["renewalOptions", [], "GET", "cabinet/subscription/renewal-options", true],
    ["renew", [30], "POST", "cabinet/subscription/renew", true],
    ["balance", [], "GET", "cabinet/balance", true],
    ["devices", [], "GET", "cabinet/subscription/devices", true],
    ["removeDevice", ["h"], "DELETE", "cabinet/subscription/devices/h", true],
    ["activatePromo", ["X"], "POST", "cabinet/promocode/activate", true],
    ["referral", [], "GET", "cabinet/referral", true],
  ];
  const page = withHttp(new Proxy({}, { get: () => () => [200, {}] }), TOKENS);
  const api = page.run("api");
  same(Object.keys(api).sort(), calls.map((c) => c[0]).sort());
  const bodies = {
    deepLinkPoll: '{"token":"T"}', emailLogin: '{"email":"e","password":"p"}', forgotPassword: '{"email":"e"}',
    renew: '{"period_days":30}', activatePromo: '{"code":"X"}',
  };
  for (const [name, args, method, path, token] of calls) {
    page.calls.length = 0;
    await api[name](...args);
    const [sent] = page.requests();
    assert.equal(sent.method, method, name);
    assert.equal(sent.url, BASE + "/" + path, name);
    assert.equal(bearer(sent), token ? "Bearer A1" : undefined, name);
    if (bodies[name]) assert.equal(sent.body, bodies[name], name);
  }
});

test("replies: parsed body, raw reply, display texts of refused statuses", async (t) => {
  const cases = [
    ["object body", 200, '{"a":1}', { a: 1 }],
    ["empty 2xx body is an empty object", 204, "", {}],
    ["blank 2xx body is an empty object", 200, " \r\n", {}],
    // A captive portal's or a proxy's page is not the cabinet's word, whatever its status.
    ["2xx HTML page is a failure", 200, "<html><body>Войдите в сеть Wi-Fi</body></html>", new Error("Сервис не найден.")],
    ["2xx text that is not JSON is a failure", 201, "OK", new Error("Сервис не найден.")],
    ["2xx JSON cut short is a failure", 200, '{"message":"Промо', new Error("Сервис не найден.")],
    ["2xx JSON that is not an object reaches the caller", 200, "[1,2]", [1, 2]],
    ["2xx null reaches the caller", 200, "null", null],
    ["status 299 is success", 299, '{"b":2}', { b: 2 }],
    ["400", 400, "", new Error("Неверные данные. Проверьте введённые значения.")],
    ["422", 422, "{}", new Error("Неверные данные. Проверьте введённые значения.")],
    ["401 without a stored refresh token", 401, "", new Error("Неверный логин или пароль.")],
    ["403", 403, "", new Error("Доступ запрещён.")],
    ["404", 404, "", new Error("Сервис не найден.")],
    ["429", 429, "", new Error("Слишком много попыток. Подождите немного.")],
    ["500", 500, "", new Error("Сервер временно недоступен.")],
    ["503", 503, "", new Error("Сервер временно недоступен.")],
    ["402", 402, "", new Error("Ошибка сервера (402).")],
    ["409", 409, "", new Error("Ошибка сервера (409).")],
    ["410", 410, "", new Error("Ошибка сервера (410).")],
    ["300", 300, "", new Error("Ошибка сервера (300).")],
    ["detail text", 400, '{"detail":"Промокод не найден"}', new Error("Промокод не найден")],
    ["message text", 409, '{"message":"Уже есть"}', new Error("Уже есть")],
    ["error text", 500, '{"error":"Сбой"}', new Error("Сбой")],
    ["detail list with msg", 422, '{"detail":[{"msg":"field required"}]}', new Error("field required")],
    ["detail list without msg", 422, '{"detail":[{"loc":1}]}', new Error("Неверные данные. Проверьте введённые значения.")],
    ["detail object beats message", 403, '{"detail":{"x":1},"message":"m"}', new Error("Доступ запрещён.")],
    ["null detail gives way to message", 403, '{"detail":null,"message":"m"}', new Error("m")],
    ["empty message counts as none", 404, '{"message":""}', new Error("Сервис не найден.")],
    ["body not JSON", 500, "<h1>Bad Gateway</h1>", new Error("Сервер временно недоступен.")],
    ["JSON array body", 500, '["x"]', new Error("Сервер временно недоступен.")],
    ["markup in the cabinet's text is kept as text", 400, '{"detail":"<b>x</b>"}', new Error("<b>x</b>")],
  ];
  for (const [name, status, body, want] of cases) {
    await t.test(name, async () => {
      const page = withHttp({ "GET cabinet/balance": () => [status, body] }, { vm_access: "A1" });
      const api = page.run("api");
      if (want instanceof Error) {
        const err = await failure(api.balance());
        assert.ok(err instanceof page.run("Error"), "an error that carries the display text");
        assert.equal(err.message, want.message);
      } else {
        same(await api.balance(), want);
      }
      const raw = await page.run("request")("cabinet/balance", { raw: true });
      same({ ...raw }, { status, body });
    });
  }
});

test("a failed http command passes its plain text on, raw calls included", async () => {
  const page = loadPage({ now: NOW, commands: { http: () => { throw "нет соединения с сервером. Проверьте интернет."; } } });
  for (const call of [() => page.run("api").balance(), () => page.run("api").deepLinkPoll("T")]) {
    const err = await failure(call());
    assert.equal(err, "нет соединения с сервером. Проверьте интернет.");
  }
  assert.equal(page.run("failureText")(await failure(page.run("api").balance())), "нет соединения с сервером. Проверьте интернет.");
});

test("the base override moves every call, the refresh included", async () => {
  const other = "http://127.0.0.1:4321/api";
  const routes = {
    "GET cabinet/balance": (r) => [bearer(r) === "Bearer A2" ? 200 : 401, {}],
    "POST cabinet/auth/refresh": () => [200, { access_token: "A2", refresh_token: "R2" }],
  };
  const page = withHttp(routes, { ...TOKENS, vm_base: other });
  await page.run("api").balance();
  same(page.requests().map((r) => r.url), [other + "/cabinet/balance", other + "/cabinet/auth/refresh", other + "/cabinet/balance"]);
});

test("the token check before a call: 30 seconds ahead", async (t) => {
  const cases = [
    ["expiry 0 never refreshes ahead", "0", false],
    ["expiry not a number never refreshes", "soon", false],
    ["exactly 30,000 ms left: no refresh yet", String(NOW + 30000), false],
    ["29,999 ms left: refresh first", String(NOW + 29999), true],
    ["long expired: refresh first", String(NOW - 1), true],
    ["an hour left: no refresh", String(NOW + 3600000), false],
  ];
  for (const [name, expires, refreshes] of cases) {
    await t.test(name, async () => {
      const routes = {
        "GET cabinet/balance": () => [200, {}],
        "POST cabinet/auth/refresh": () => [200, { access_token: "A2", refresh_token: "R2", expires_in: 3600 }],
      };
      const page = withHttp(routes, { ...TOKENS, vm_expires: expires });
      await page.run("api").balance();
      const sent = page.requests();
      same(sent.map((r) => r.url.slice(BASE.length + 1)),
        refreshes ? ["cabinet/auth/refresh", "cabinet/balance"] : ["cabinet/balance"]);
      assert.equal(bearer(sent.at(-1)), refreshes ? "Bearer A2" : "Bearer A1");
      if (refreshes) {
        same(sent[0], { method: "POST", url: BASE + "/cabinet/auth/refresh",
          headers: { "Content-Type": "application/json" }, body: '{"refresh_token":"R1"}' });
        assert.equal(page.storage.getItem("vm_refresh"), "R2");
        assert.equal(page.storage.getItem("vm_expires"), String(NOW + 3600000));
      }
    });
  }
});

test("no access token: the call goes without a header", async () => {
  const page = withHttp({ "GET cabinet/balance": () => [200, {}] }, {});
  await page.run("api").balance();
  same(page.requests()[0].headers, {});
});

test("a 401 with a stored refresh token: one refresh, one retry", async (t) => {
  const cases = [
    // name, refresh answer, want: the call's outcome, the tokens left, the requests
    ["refresh succeeds: retried with the new token", () => [200, { access_token: "A2", refresh_token: "R2" }],
      { ok: true, access: "A2", refresh: "R2", sent: ["balance A1", "refresh", "balance A2"] }],
    ["refresh 401: tokens and vm_subscription removed, the first reply's text", () => [401, {}],
      { text: "Неверный логин или пароль.", access: null, refresh: null, subscription: null, sent: ["balance A1", "refresh"] }],
    ["refresh 400: tokens removed", () => [400, { detail: "bad" }],
      { text: "Неверный логин или пароль.", access: null, refresh: null, subscription: null, sent: ["balance A1", "refresh"] }],
    ["refresh 401 with the cabinet's JSON without a text: tokens removed", () => [401, { detail: null }],
      { text: "Неверный логин или пароль.", access: null, refresh: null, subscription: null, sent: ["balance A1", "refresh"] }],
    // A portal's or proxy's page is not the cabinet refusing the token: the session stays.
    ["refresh 404 HTML page: tokens kept", () => [404, "<html><body>Not Found</body></html>"],
      { text: "Неверный логин или пароль.", access: "A1", refresh: "R1", subscription: "S", sent: ["balance A1", "refresh"] }],
    ["refresh 403 empty body: tokens kept", () => [403, ""],
      { text: "Неверный логин или пароль.", access: "A1", refresh: "R1", subscription: "S", sent: ["balance A1", "refresh"] }],
    ["refresh 407 JSON that is not an object: tokens kept", () => [407, '"denied"'],
      { text: "Неверный логин или пароль.", access: "A1", refresh: "R1", subscription: "S", sent: ["balance A1", "refresh"] }],
    ["refresh 503: tokens kept", () => [503, ""],
      { text: "Неверный логин или пароль.", access: "A1", refresh: "R1", subscription: "S", sent: ["balance A1", "refresh"] }],
    ["refresh command fails: retried once with the same token", () => { throw "нет соединения с сервером. Проверьте интернет."; },
      { text: "Неверный логин или пароль.", access: "A1", refresh: "R1", subscription: "S", sent: ["balance A1", "refresh", "balance A1"] }],
    ["refresh body not JSON: retried with the stored token", () => [200, "oops"],
      { text: "Неверный логин или пароль.", access: "A1", refresh: "R1", sent: ["balance A1", "refresh", "balance A1"] }],
    ["refresh reply without a token: no retry", () => [200, { message: "?" }],
      { text: "Неверный логин или пароль.", access: "A1", refresh: "R1", sent: ["balance A1", "refresh"] }],
  ];
  for (const [name, refresh, want] of cases) {
    await t.test(name, async () => {
      const routes = {
        "GET cabinet/balance": (r) => (bearer(r) === "Bearer A2" ? [200, { balance_kopeks: 5 }] : [401, ""]),
        "POST cabinet/auth/refresh": refresh,
      };
      const page = withHttp(routes, { ...TOKENS, vm_subscription: "S" });
      const outcome = page.run("api").balance();
      if (want.ok) same(await outcome, { balance_kopeks: 5 });
      else assert.equal((await failure(outcome)).message, want.text);
      assert.equal(page.storage.getItem("vm_access"), want.access);
      assert.equal(page.storage.getItem("vm_refresh"), want.refresh);
      if ("subscription" in want) assert.equal(page.storage.getItem("vm_subscription"), want.subscription);
      const sent = page.requests().map((r) => r.url.endsWith("/refresh") ? "refresh" : "balance " + bearer(r).slice(7));
      same(sent, want.sent);
    });
  }
});

test("login reply without expires_in: sent until a 401, then refreshed once and repeated once", async () => {
  let cabinetToken = "A1";
  const routes = {
    "POST cabinet/auth/email/login": () => [200, { access_token: "A1", refresh_token: "R1" }],
    "GET cabinet/balance": (r) => (bearer(r) === "Bearer " + cabinetToken ? [200, {}] : [401, ""]),
    "POST cabinet/auth/refresh": () => [200, { access_token: "A2", refresh_token: "R2" }],
  };
  const page = withHttp(routes, {});
  const api = page.run("api");
  assert.equal(page.run("store").save(await api.emailLogin("a@b.c", "secret1")), true);
  assert.equal(page.storage.getItem("vm_expires"), "0");
  page.clock.now += 10 * 86400000;
  await api.balance();
  await api.balance();
  cabinetToken = "A2";
  await api.balance();
  const sent = page.requests().map((r) => r.url.slice(BASE.length + 1) + " " + (bearer(r) || "-"));
  same(sent, [
    "cabinet/auth/email/login -", "cabinet/balance Bearer A1", "cabinet/balance Bearer A1",
    "cabinet/balance Bearer A1", "cabinet/auth/refresh -", "cabinet/balance Bearer A2",
  ]);
});

test("the auth-free calls never carry a token and never refresh on 401", async (t) => {
  const cases = [
    ["emailLogin", ["e", "p"]],
    ["emailRegister", ["e", "p", "c"]],
    ["forgotPassword", ["e"]],
    ["deepLinkRequest", []],
    ["deepLinkPoll", ["T"]],
  ];
  for (const [name, args] of cases) {
    await t.test(name, async () => {
      const page = withHttp(new Proxy({}, { get: () => () => [401, ""] }), TOKENS);
      await page.run("api")[name](...args).catch(() => {});
      const sent = page.requests();
      assert.equal(sent.length, 1);
      assert.equal(bearer(sent[0]), undefined);
    });
  }
  await t.test("the match is a plain search in the whole address", () => {
    const page = loadPage();
    const free = page.run("AUTH_FREE");
    const table = [
      ["https://x/api/cabinet/auth/email/login", true],
      ["https://x/cabinet/auth/refresh", true],
      ["https://x/api/cabinet/auth/deeplinkfoo", true],
      ["https://x/api/cabinet/auth/logout", false],
      ["https://x/api/v2/cabinet/auth/password/forgot", true],
      ["https://x/api/cabinet/auth//email", false],
      ["https://x/api/cabinet/subscriptions?next=/cabinet/auth/email", true],
    ];
    for (const [url, want] of table) assert.equal(free.test(url), want, url);
  });
});

test("the logout call may refresh first: it carries the token and names the refresh token stored by then", async (t) => {
  const rotates = () => [200, { access_token: "A2", refresh_token: "R2", expires_in: 600 }];
  const keeps = () => [200, { access_token: "A2" }];
  const refusesA1 = (r) => (bearer(r) === "Bearer A1" ? [401, ""] : [200, ""]);
  const cases = [
    // name, storage, refresh, logout, the calls sent, the logouts' bearers and refresh tokens
    ["refreshed ahead of an expiring token", { vm_expires: String(NOW + 1000) }, rotates, () => [200, ""],
      ["refresh", "logout"], ["Bearer A2"], ["R2"]],
    ["refreshed after a 401", {}, rotates, refusesA1,
      ["logout", "refresh", "logout"], ["Bearer A1", "Bearer A2"], ["R1", "R2"]],
    ["a refresh that keeps the refresh token", {}, keeps, refusesA1,
      ["logout", "refresh", "logout"], ["Bearer A1", "Bearer A2"], ["R1", "R1"]],
  ];
  for (const [name, storage, refresh, logout, calls, bearers, named] of cases) {
    await t.test(name, async () => {
      const page = withHttp({ "POST cabinet/auth/refresh": refresh, "POST cabinet/auth/logout": logout },
        { ...TOKENS, ...storage });
      await page.run("api").logout("R1");
      const sent = page.requests();
      same(sent.map((r) => r.url.slice((BASE + "/cabinet/auth/").length)), calls);
      const logouts = sent.filter((r) => r.url.endsWith("/logout"));
      same(logouts.map(bearer), bearers);
      same(logouts.map((r) => JSON.parse(r.body).refresh_token), named);
    });
  }
});

test("one refresh in flight, shared by every caller, released a turn later", async (t) => {
  await t.test("two calls with an expiring token send one refresh and both use its token", async () => {
    const routes = {
      "GET cabinet/balance": () => [200, { n: 1 }],
      "GET cabinet/referral": () => [200, { n: 2 }],
      "POST cabinet/auth/refresh": (r) =>
        JSON.parse(r.body).refresh_token === "R1" ? [200, { access_token: "A2", refresh_token: "R2", expires_in: 60 }] : [401, ""],
    };
    const page = withHttp(routes, { ...TOKENS, vm_expires: String(NOW + 10) });
    const api = page.run("api");
    same(await Promise.all([api.balance(), api.referral()]), [{ n: 1 }, { n: 2 }]);
    const sent = page.requests();
    assert.equal(sent.filter((r) => r.url.endsWith("/refresh")).length, 1);
    same(sent.filter((r) => !r.url.endsWith("/refresh")).map(bearer), ["Bearer A2", "Bearer A2"]);
    assert.equal(page.storage.getItem("vm_refresh"), "R2");
  });

  await t.test("two 401s at once share one refresh", async () => {
    const routes = {
      "GET cabinet/balance": (r) => (bearer(r) === "Bearer A2" ? [200, {}] : [401, ""]),
      "POST cabinet/auth/refresh": () => [200, { access_token: "A2", refresh_token: "R2" }],
    };
    const page = withHttp(routes, TOKENS);
    const api = page.run("api");
    await Promise.all([api.balance(), api.balance(), api.balance()]);
    assert.equal(page.requests().filter((r) => r.url.endsWith("/refresh")).length, 1);
  });

  await t.test("a 401 that arrives after another call's refresh retries with the new token", async () => {
    let answerLate;
    const routes = {
      "GET cabinet/balance": (r) => (bearer(r) === "Bearer A2" ? [200, {}] : [401, ""]),
      "GET cabinet/referral": (r) => (bearer(r) === "Bearer A2" ? [200, {}] : [401, ""]),
      "POST cabinet/auth/refresh": () => [200, { access_token: "A2", refresh_token: "R2" }],
    };
    const page = withHttp(routes, TOKENS);
    const answer = page.context.shellBridge.invoke;
    page.context.shellBridge.invoke = (command, args) =>
      args.request.url.endsWith("/referral") && !answerLate
        ? new Promise((resolve) => (answerLate = () => resolve(answer(command, args))))
        : answer(command, args);
    const api = page.run("api");
    const late = api.referral();
    await api.balance();
    await new Promise((resolve) => setTimeout(resolve, 0));
    answerLate();
    await late;
    const sent = page.requests().map((r) => r.url.slice(BASE.length + 1) + " " + (bearer(r) || "-"));
    // (The late call is recorded when it is answered, so the order is not the sending order.)
    same(sent.sort(), ["cabinet/auth/refresh -", "cabinet/balance Bearer A1", "cabinet/balance Bearer A2",
      "cabinet/referral Bearer A1", "cabinet/referral Bearer A2"]);
  });

  // Only a refresh that ends after the call went out and stores a token makes a newer one;
  // the token that was there before is not newer, whatever the call carried.
  for (const status of [500, 503]) {
    await t.test(`an expired token whose refresh fails ${status}: the 401 is not retried with the old token`, async () => {
      const routes = {
        "GET cabinet/balance": (r) => (bearer(r) ? [200, {}] : [401, ""]),
        "POST cabinet/auth/refresh": () => [status, ""],
      };
      const page = withHttp(routes, { ...TOKENS, vm_expires: String(NOW - 1) });
      assert.equal((await failure(page.run("api").balance())).message, "Неверный логин или пароль.");
      const sent = page.requests().map((r) => r.url.slice(BASE.length + 1) + " " + (bearer(r) || "-"));
      same(sent, ["cabinet/auth/refresh -", "cabinet/balance -"]);
      assert.equal(page.storage.getItem("vm_access"), "A1");
    });
  }

  await t.test("a 401 after the refresh slot is free again refreshes anew instead of resending", async () => {
    let refreshes = 0;
    const routes = {
      "GET cabinet/balance": (r) => (bearer(r) === "Bearer A2" ? [200, { ok: 1 }] : [401, ""]),
      "POST cabinet/auth/refresh": () => (++refreshes === 1 ? [500, ""] : [200, { access_token: "A2" }]),
    };
    const page = withHttp(routes, { ...TOKENS, vm_expires: String(NOW - 1) });
    const answer = page.context.shellBridge.invoke;
    // The call's 401 arrives after the failed refresh has released its slot.
    page.context.shellBridge.invoke = (command, args) =>
      args.request.url.endsWith("/balance") && !args.request.headers.Authorization
        ? new Promise((resolve) => setTimeout(() => resolve(answer(command, args)), 1))
        : answer(command, args);
    same(await page.run("api").balance(), { ok: 1 });
    const sent = page.requests().map((r) => r.url.slice(BASE.length + 1) + " " + (bearer(r) || "-"));
    same(sent, ["cabinet/auth/refresh -", "cabinet/balance -", "cabinet/auth/refresh -", "cabinet/balance Bearer A2"]);
  });

  await t.test("a caller in the gap before the release gets the settled result", async () => {
    let refreshes = 0;
    const page = withHttp({ "POST cabinet/auth/refresh": () => [200, { access_token: "A" + ++refreshes + "x", refresh_token: "R" + refreshes }] }, TOKENS);
    const refreshTokens = page.run("refreshTokens");
    const first = await refreshTokens();
    assert.equal(await refreshTokens(), first, "same turn: no new request");
    assert.equal(refreshes, 1);
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(await refreshTokens(), "A2x", "after the release: a new refresh");
    assert.equal(refreshes, 2);
  });

  await t.test("nothing stored: no request, none", async () => {
    const page = withHttp({}, {});
    assert.equal(await page.run("refreshTokens")(), null);
    assert.equal(page.requests().length, 0);
  });
});
