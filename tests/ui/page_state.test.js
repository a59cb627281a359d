// The page state of app.js: helpers, the connection control, the subscription choice and the
// renderers, under a fake bridge (see page_context.js).
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, SITE } = require("./page_context");

const NOW = Date.UTC(2026, 0, 10, 12);
const DAY = 86400000;

test("plural", () => {
  const page = loadPage();
  const table = {
    one: [1, 21, 101, -1, -21],
    few: [2, 3, 4, 22, 104, -3],
    many: [0, 5, 11, 12, 14, 19, 111, 112, 25, -11],
  };
  for (const [form, counts] of Object.entries(table)) {
    for (const n of counts) assert.equal(page.context.plural(n, "one", "few", "many"), form, String(n));
  }
});

test("money and megabytes", () => {
  const { money, megabytes } = loadPage().context;
  const NBSP = "\u00a0";
  const cases = [
    [money(0), "0 ₽"],
    [money(null), "0 ₽"],
    [money(undefined), "0 ₽"],
    [money("abc"), "0 ₽"],
    [money(10000), "100 ₽"],
    [money(12345), "123,45 ₽"],
    [money(150), "1,5 ₽"],
    [money(123456789), "1" + NBSP + "234" + NBSP + "567,89 ₽"],
    [money("2500"), "25 ₽"],
    [money(-5000), "-50 ₽"],
    [megabytes(0), "0.0 МБ"],
    [megabytes(1048576), "1.0 МБ"],
    [megabytes(1572864), "1.5 МБ"],
    [megabytes(130216), "0.1 МБ"],
    [megabytes(undefined), "0.0 МБ"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("daysUntil", () => {
  const page = loadPage({ now: NOW });
  const cases = [
    [new Date(NOW + 1).toISOString(), 1],
    [new Date(NOW + DAY).toISOString(), 1],
    [new Date(NOW + DAY + 1).toISOString(), 2],
    [new Date(NOW + 30 * DAY).toISOString(), 30],
    [new Date(NOW).toISOString(), 0],
    [new Date(NOW - 1).toISOString(), 0],
    ["2001-01-01", 0],
    ["", null],
    [undefined, null],
    [null, null],
    ["not a date", null],
  ];
  for (const [date, want] of cases) assert.equal(page.context.daysUntil(date), want, String(date));
});

test("deviceId", async (t) => {
  await t.test("a UUID from the cryptography interface, made once", () => {
    let made = 0;
    const page = loadPage({ crypto: { randomUUID: () => "0b9d6c1e-8f2a-4c3b-9d4e-5f6a7b8c9d0e" + (made++ ? "x" : "") } });
    assert.equal(page.context.deviceId(), "0b9d6c1e-8f2a-4c3b-9d4e-5f6a7b8c9d0e");
    assert.equal(page.context.deviceId(), "0b9d6c1e-8f2a-4c3b-9d4e-5f6a7b8c9d0e");
    assert.equal(page.storage.getItem("vm_hwid"), "0b9d6c1e-8f2a-4c3b-9d4e-5f6a7b8c9d0e");
    assert.equal(made, 1);
  });
  await t.test("without it: win- and base-36 digits", () => {
    for (const crypto of [{}, null]) {
      const page = loadPage({ crypto });
      const id = page.context.deviceId();
      assert.match(id, /^win-[0-9a-z]+$/);
      assert.equal(page.context.deviceId(), id);
      assert.equal(page.storage.getItem("vm_hwid"), id);
    }
  });
  await t.test("a stored id is kept", () => {
    const page = loadPage({ storage: { vm_hwid: "kept" }, crypto: { randomUUID: () => "new" } });
    assert.equal(page.context.deviceId(), "kept");
  });
});

test("isActive and subTitle", () => {
  const { isActive, subTitle } = loadPage().context;
  const active = [
    [{ status: "active" }, true],
    [{ status: "ACTIVE" }, true],
    [{ status: "Trial" }, true],
    [{ status: "expired", is_active: true }, true],
    [{ status: "expired" }, false],
    [{ is_active: "true" }, false],
    [{ is_active: 1 }, false],
    [{}, false],
    [{ status: null }, false],
    [{ status: 5 }, false],
    [null, false],
  ];
  for (const [sub, want] of active) assert.equal(isActive(sub), want, JSON.stringify(sub));
  const titles = [
    [{ tariff_name: "Премиум", is_trial: true, id: 3 }, "Премиум"],
    [{ is_trial: true, id: 3 }, "Пробная подписка"],
    [{ id: 3 }, "Подписка №3"],
    [{ id: "A-1" }, "Подписка №A-1"],
    [{ id: null }, "Подписка №—"],
    [{}, "Подписка №—"],
    [{ tariff_name: "" , id: 0 }, "Подписка №0"],
  ];
  for (const [sub, want] of titles) assert.equal(subTitle(sub), want, JSON.stringify(sub));
});

test("the subscription choice rule", () => {
  const choose = loadPage().run("chooseSubscription");
  const on = { status: "active" };
  const off = { status: "expired" };
  const cases = [
    ["empty list", [], 0, 0],
    ["none active: the first", [off, off], 1, 0],
    ["chosen and active: kept", [on, on], 1, 1],
    ["chosen inactive: the first active", [off, on, on], 0, 1],
    ["chosen inactive, another before it active", [on, off], 1, 0],
    ["beyond the list: back to 0, then the rule", [off, on], 5, 1],
    ["beyond the list, 0 active", [on, off], 9, 0],
  ];
  for (const [name, list, index, want] of cases) assert.equal(choose(list, index), want, name);
});

// Card texts after renderSubscription, for the three cases of the card.
test("renderSubscription", async (t) => {
  const cases = [
    ["shared link", { usingSharedSubscription: true, subscription: { tariff_name: "X" } },
      ["Гостевая подписка", "Активна по ссылке владельца", "—", "", "Данные доступны владельцу", null, "—"]],
    ["no subscription", { subscription: null }, ["Подписки нет", "", "—", "", "—", null, "—"]],
    ["a full subscription", { subscription: { tariff_name: "Премиум", status: "active", days_left: 1,
      traffic_used_gb: 12.345, traffic_limit_gb: 50, device_limit: 3 } },
      ["Премиум", "Активна", "1", "день осталось", "12.3 из 50 ГБ", "25%", "3"]],
    ["days_left 0", { subscription: { status: "expired", days_left: 0 } },
      ["Подписка", "Неактивна", "0", "дней осталось", "0.0 ГБ · безлимит", null, "—"]],
    ["a negative days_left counts as 0", { subscription: { status: "expired", days_left: -3 } },
      ["Подписка", "Неактивна", "0", "дней осталось", "0.0 ГБ · безлимит", null, "—"]],
    ["a negative days_left sent as text", { subscription: { days_left: "-21" } },
      ["Подписка", "Неактивна", "0", "дней осталось", "0.0 ГБ · безлимит", null, "—"]],
    ["trial title, days from end_date", { subscription: { is_trial: true, is_active: true, end_date: new Date(NOW + 2.5 * DAY).toISOString() } },
      ["Пробная подписка", "Активна", "3", "дня осталось", "0.0 ГБ · безлимит", null, "—"]],
    ["end_date that does not parse", { subscription: { end_date: "когда-нибудь", device_limit: null } },
      ["Подписка", "Неактивна", "—", "", "0.0 ГБ · безлимит", null, "—"]],
    ["use beyond the limit fills the bar", { subscription: { traffic_used_gb: 80, traffic_limit_gb: 50 } },
      ["Подписка", "Неактивна", "—", "", "80.0 из 50 ГБ", "100%", "—"]],
    ["limit rounded, 0 is unlimited", { subscription: { traffic_used_gb: "2", traffic_limit_gb: 10.6, device_limit: 0 } },
      ["Подписка", "Неактивна", "—", "", "2.0 из 11 ГБ", "19%", "0"]],
    ["limit 0 is unlimited", { subscription: { traffic_used_gb: 3, traffic_limit_gb: 0, days_left: 21 } },
      ["Подписка", "Неактивна", "21", "день осталось", "3.0 ГБ · безлимит", null, "—"]],
    ["wrong types do not throw", { subscription: { tariff_name: 5, traffic_used_gb: "a lot", traffic_limit_gb: {}, days_left: "x" } },
      ["5", "Неактивна", "x", "дней осталось", "0.0 ГБ · безлимит", null, "—"]],
  ];
  for (const [name, fields, want] of cases) {
    await t.test(name, () => {
      const page = loadPage({ now: NOW });
      Object.assign(page.run("state"), fields);
      page.context.renderSubscription();
      const bar = page.el("trafficBar");
      const got = ["planName", "planState", "days", "daysWord", "traffic"].map((id) => page.el(id).textContent);
      got.push(bar.classList.contains("hidden") ? null : bar.firstElementChild.style.width);
      got.push(page.el("devices").textContent);
      assert.deepEqual(got, want);
    });
  }
});

// ===== Flows against a fake native side =====

const SERVERS = [
  { index: 0, name: "Амстердам", transport: "tls · ws" },
  { index: 1, name: "Франкфурт", transport: "tcp" },
];

// A page whose connect/disconnect/load_subscription answers the test controls. `http` is a
// small cabinet: "METHOD path" -> [status, body], or a function of the request giving that
// pair or a promise of it.
function flowPage({ storage = {}, cabinet = {}, servers = () => SERVERS, connect = () => null, disconnect = () => null } = {}) {
  return loadPage({
    now: NOW,
    storage: { vm_base: SITE + "/api", ...storage },
    commands: {
      connect,
      disconnect,
      load_subscription: (args) => servers(args),
      http: ({ request }) => {
        const route = cabinet[request.method + " " + request.url.slice(SITE.length + 5)];
        if (!route) return { status: 404, body: "" };
        return Promise.resolve(typeof route === "function" ? route(request) : route).then(([status, body]) => ({
          status,
          body: typeof body === "string" ? body : JSON.stringify(body),
        }));
      },
    },
  });
}

function pageTexts(page) {
  return {
    state: page.el("stateText").textContent,
    message: page.el("homeMessage").hidden ? "" : page.el("homeMessage").textContent,
    kind: page.el("homeMessage").className.replace(/\s*hidden/, ""),
    server: page.el("serverName").textContent,
  };
}

function commandsSent(page, name) {
  return page.calls.filter((c) => c.command === name);
}

test("connect and disconnect through the power button", async (t) => {
  await t.test("no servers: the wait text, no command", async () => {
    const page = flowPage();
    await page.el("power").click();
    assert.equal(pageTexts(page).message, "Дождитесь загрузки подписки.");
    assert.equal(commandsSent(page, "connect").length, 0);
    assert.equal(page.run("state.busy"), false);
  });

  for (const [tun, busyText, doneText] of [
    [false, "Подключение…", "Подключено · системный прокси"],
    [true, "Поднимаю туннель…", "Подключено · весь трафик"],
  ]) {
    await t.test("tun " + tun, async () => {
      let release;
      const page = flowPage({ connect: () => new Promise((resolve) => (release = resolve)) });
      page.context.applyServers(SERVERS);
      page.run("state").tun = tun;
      page.run("state").selected = 1;
      page.el("power").click();
      await page.settle();
      assert.equal(pageTexts(page).state, busyText);
      assert.equal(page.el("power").disabled, true);
      assert.ok(page.context.document.body.classList.contains("busy"));
      await page.el("power").click();
      assert.equal(commandsSent(page, "connect").length, 1, "a click while busy does nothing");
      assert.deepEqual(commandsSent(page, "connect")[0].args, { index: 1, tun });
      release(null);
      await page.settle();
      assert.equal(pageTexts(page).state, doneText);
      assert.equal(page.el("power").disabled, false);
      assert.ok(page.context.document.body.classList.contains("connected"));
      assert.ok(!page.context.document.body.classList.contains("busy"));

      await page.el("power").click();
      await page.settle();
      assert.equal(commandsSent(page, "disconnect").length, 1);
      assert.equal(pageTexts(page).state, "Нажмите для подключения");
      assert.ok(!page.context.document.body.classList.contains("connected"));
    });
  }

  await t.test("a refused connect shows the engine's text unchanged and the page is idle", async () => {
    const page = flowPage({ connect: () => { throw "ядро не открыло порт 10808 за 6 с"; } });
    page.context.applyServers(SERVERS);
    await page.el("power").click();
    await page.settle();
    assert.deepEqual(pageTexts(page), { state: "Нажмите для подключения", message: "ядро не открыло порт 10808 за 6 с",
      kind: "msg err", server: "Амстердам" });
    assert.equal(page.run("state.connected"), false);
  });

  await t.test("a failed disconnect shows nothing and the page is idle", async () => {
    const page = flowPage({ disconnect: () => { throw "задача упала"; } });
    page.context.applyServers(SERVERS);
    await page.context.connect();
    await page.el("power").click();
    await page.settle();
    assert.deepEqual(pageTexts(page), { state: "Нажмите для подключения", message: "", kind: "msg err", server: "Амстердам" });
    assert.equal(page.run("state.connected"), false);
  });
});

test("tray items in every page state", async (t) => {
  // state name -> how to get there; then which item sends which command
  const cases = [
    ["login screen, no servers", "connect", {}, { connect: 0, disconnect: 0, message: "Дождитесь загрузки подписки." }],
    ["idle", "connect", { servers: true }, { connect: 1, disconnect: 0 }],
    ["idle", "disconnect", { servers: true }, { connect: 0, disconnect: 0 }],
    ["connected", "connect", { servers: true, connected: true }, { connect: 0, disconnect: 0 }],
    ["connected", "disconnect", { servers: true, connected: true }, { connect: 0, disconnect: 1 }],
    ["connecting", "connect", { servers: true, busy: true }, { connect: 0, disconnect: 0 }],
    ["connecting", "disconnect", { servers: true, busy: true }, { connect: 0, disconnect: 0 }],
    ["disconnecting", "disconnect", { servers: true, busy: true, connected: true }, { connect: 0, disconnect: 0 }],
    ["disconnecting", "connect", { servers: true, busy: true, connected: true }, { connect: 0, disconnect: 0 }],
    ["idle", "open", { servers: true }, { connect: 0, disconnect: 0 }],
    ["idle", "quit", { servers: true }, { connect: 0, disconnect: 0 }],
    ["idle", null, { servers: true }, { connect: 0, disconnect: 0 }],
  ];
  for (const [name, item, setup, want] of cases) {
    await t.test(name + ": " + item, async () => {
      const page = flowPage();
      await page.settle();
      if (setup.servers) page.context.applyServers(SERVERS);
      Object.assign(page.run("state"), { connected: !!setup.connected, busy: !!setup.busy });
      page.emit("tray", item);
      await page.settle();
      assert.equal(commandsSent(page, "connect").length, want.connect);
      assert.equal(commandsSent(page, "disconnect").length, want.disconnect);
      if (want.message) assert.equal(pageTexts(page).message, want.message);
    });
  }
});

// The page is started afresh while the engine runs (its window was built again): it takes
// over the state the engine reports.
test("start-up takes over the engine's connection", async (t) => {
  const cases = [
    ["connected in proxy mode", { state: "connected", mode: "proxy" }, false, "Подключено · системный прокси", true],
    ["connected in all-traffic mode", { state: "connected", mode: "tun" }, true, "Подключено · весь трафик", true],
    ["disconnected", { state: "disconnected", mode: "proxy" }, false, "Нажмите для подключения", false],
    ["the query refused", "command status: the application is not set up", false, "Нажмите для подключения", false],
  ];
  for (const [name, reply, tun, line, connected] of cases) {
    await t.test(name, async () => {
      const page = loadPage({
        storage: { vm_tun: tun ? "1" : "0" },
        commands: {
          status: () => {
            if (typeof reply === "string") throw reply;
            return { ...reply, can_elevate: true };
          },
          disconnect: () => null,
        },
      });
      await page.settle();
      assert.equal(pageTexts(page).state, line);
      assert.equal(page.context.document.body.classList.contains("connected"), connected);
      page.emit("tray", "disconnect");
      await page.settle();
      assert.equal(commandsSent(page, "disconnect").length, connected ? 1 : 0);
      assert.equal(pageTexts(page).state, "Нажмите для подключения");
    });
  }
  await t.test("an answer that comes after a connect of the page's own began is dropped", async () => {
    let answer;
    const page = loadPage({
      commands: {
        status: () => new Promise((resolve) => (answer = resolve)),
        connect: () => null,
        load_subscription: () => SERVERS,
      },
    });
    page.context.applyServers(SERVERS);
    await page.context.connect();
    answer({ state: "disconnected", mode: "proxy", can_elevate: true });
    await page.settle();
    assert.equal(page.run("state.connected"), true);
    assert.equal(pageTexts(page).state, "Подключено · системный прокси");
  });
});

test("the mode switch", async (t) => {
  const hint = {
    tun: "Весь трафик системы, включая игры и торренты. При подключении система один раз спросит пароль.",
    proxy: "Без пароля. Настраивает прокси рабочего стола: браузеры и оконные программы. Консольные пойдут мимо.",
  };
  const modeButton = (page, mode) => page.el("modes").children.find((b) => b.dataset.mode === mode);
  const shown = (page) => ({
    tun: modeButton(page, "tun").getAttribute("aria-selected"),
    proxy: modeButton(page, "proxy").getAttribute("aria-selected"),
    hint: page.el("modeHint").textContent,
  });

  await t.test("vm_tun is read at load; the markup stands until the home screen", () => {
    for (const [stored, tun] of [["1", true], ["0", false], ["yes", false], [undefined, false]]) {
      const page = flowPage({ storage: stored === undefined ? {} : { vm_tun: stored } });
      assert.equal(page.run("state.tun"), tun, String(stored));
      assert.deepEqual(shown(page), { tun: "false", proxy: "true", hint: "" });
    }
  });
  await t.test("a click switches, stores and shows the mode", async () => {
    const page = flowPage();
    await modeButton(page, "tun").click();
    assert.equal(page.storage.getItem("vm_tun"), "1");
    assert.deepEqual(shown(page), { tun: "true", proxy: "false", hint: hint.tun });
    await modeButton(page, "proxy").click();
    assert.equal(page.storage.getItem("vm_tun"), "0");
    assert.deepEqual(shown(page), { tun: "false", proxy: "true", hint: hint.proxy });
  });
  await t.test("ignored while connected or busy", async () => {
    for (const fields of [{ connected: true }, { busy: true }]) {
      const page = flowPage();
      page.context.renderMode();
      Object.assign(page.run("state"), fields);
      await modeButton(page, "tun").click();
      assert.equal(page.run("state.tun"), false);
      assert.equal(page.storage.getItem("vm_tun"), null);
      assert.deepEqual(shown(page), { tun: "false", proxy: "true", hint: hint.proxy });
    }
  });
});

const OWN = "https://sub.test/own";
const GUEST = "https://sub.test/guest";
const SIGNED_IN = { vm_access: "A", vm_refresh: "R", vm_expires: "0" };

function subscriptionsReply(...subs) {
  return [200, { subscriptions: subs }];
}

test("loadSubscription: which address is loaded and what the page says", async (t) => {
  const cases = [
    ["guest mode: no cabinet call", { vm_guest_subscription: GUEST }, {},
      { loaded: [GUEST], calls: [], server: "Амстердам", message: "", guest: GUEST, guestCard: true, logout: "Отключить гостевой доступ" }],
    ["own subscription", SIGNED_IN, { "GET cabinet/subscriptions": subscriptionsReply({ id: 1, status: "active", subscription_url: OWN }) },
      { loaded: [OWN], calls: ["cabinet/subscriptions"], server: "Амстердам", message: "", guestCard: false, logout: "Выйти из аккаунта" }],
    ["own equal to the guest link: the shared link, kept", { ...SIGNED_IN, vm_guest_subscription: OWN },
      { "GET cabinet/subscriptions": subscriptionsReply({ id: 1, status: "active", subscription_url: OWN }) },
      { loaded: [OWN], guest: OWN, guestCard: true, plan: "Гостевая подписка",
        message: "Пока у аккаунта нет своей подписки, используется гостевой доступ." }],
    ["own differs from the guest link: the link removed", { ...SIGNED_IN, vm_guest_subscription: GUEST },
      { "GET cabinet/subscriptions": subscriptionsReply({ id: 1, status: "active", subscription_url: OWN }) },
      { loaded: [OWN], guest: null, guestCard: false, message: "" }],
    ["own fails to load: the link stays", { ...SIGNED_IN, vm_guest_subscription: GUEST },
      { "GET cabinet/subscriptions": subscriptionsReply({ id: 1, status: "active", subscription_url: "https://sub.test/broken" }) },
      { loaded: ["https://sub.test/broken"], guest: GUEST, server: "Серверы не загрузились",
        message: "подписка пуста или в незнакомом формате" }],
    ["subscriptions call fails, guest link stored: the link, no error", { ...SIGNED_IN, vm_guest_subscription: GUEST },
      { "GET cabinet/subscriptions": [503, ""] },
      { loaded: [GUEST], guest: GUEST, message: "Пока у аккаунта нет своей подписки, используется гостевой доступ.", kind: "msg info" }],
    ["subscriptions call fails, no guest link: the failure text", SIGNED_IN, { "GET cabinet/subscriptions": [503, ""] },
      { loaded: [], message: "Сервер временно недоступен.", server: "Нет подписки" }],
    ["the cabinet's own error text", SIGNED_IN, { "GET cabinet/subscriptions": [403, { detail: "Аккаунт заблокирован" }] },
      { loaded: [], message: "Аккаунт заблокирован", server: "Нет подписки" }],
    ["empty list, single subscription answers", SIGNED_IN,
      { "GET cabinet/subscriptions": subscriptionsReply(), "GET cabinet/subscription": [200, { id: 4, subscription_url: OWN }] },
      { loaded: [OWN], calls: ["cabinet/subscriptions", "cabinet/subscription"] }],
    ["empty list, single without id or url: the link is asked", SIGNED_IN,
      { "GET cabinet/subscriptions": subscriptionsReply(), "GET cabinet/subscription": [200, { status: "active" }],
        "GET cabinet/subscription/connection-link": [200, { subscription_url: OWN }] },
      { loaded: [OWN], plan: "Подписки нет" }],
    ["nothing anywhere: no subscription", SIGNED_IN, { "GET cabinet/subscriptions": subscriptionsReply() },
      { loaded: [], message: "Подписки нет. Оформите тариф в личном кабинете.", server: "Нет подписки" }],
    ["a reply of the wrong shape counts as an empty list", SIGNED_IN, { "GET cabinet/subscriptions": [200, '"text"'] },
      { loaded: [], message: "Подписки нет. Оформите тариф в личном кабинете." }],
    ["a list of junk", SIGNED_IN, { "GET cabinet/subscriptions": [200, { subscriptions: [null, 5, "x", [1]] }] },
      { loaded: [], message: "Подписки нет. Оформите тариф в личном кабинете." }],
    ["a url that is not a text", SIGNED_IN, { "GET cabinet/subscriptions": subscriptionsReply({ id: 1, status: "active", subscription_url: 7 }) },
      { loaded: [], message: "Подписки нет. Оформите тариф в личном кабинете." }],
  ];
  for (const [name, storage, cabinet, want] of cases) {
    await t.test(name, async () => {
      const page = flowPage({
        storage,
        cabinet: { "GET cabinet/balance": [200, { balance_kopeks: 100 }], ...cabinet },
        servers: ({ url }) => {
          if (url.endsWith("broken")) throw "подписка пуста или в незнакомом формате";
          return SERVERS;
        },
      });
      await page.settle();
      const loaded = commandsSent(page, "load_subscription").map((c) => c.args.url);
      assert.deepEqual(loaded, want.loaded);
      if (want.calls) {
        // The balance is the account pages' business and is left out here.
        const paths = page.calls.filter((c) => c.command === "http").map((c) => c.args.request.url.slice(SITE.length + 5))
          .filter((p) => p !== "cabinet/balance");
        assert.deepEqual(paths.sort(), [...want.calls].sort());
      }
      const texts = pageTexts(page);
      if ("message" in want) assert.equal(texts.message, want.message);
      if (want.kind) assert.equal(texts.kind, want.kind);
      if (want.server) assert.equal(texts.server, want.server);
      if ("guest" in want) assert.equal(page.storage.getItem("vm_guest_subscription"), want.guest);
      if ("guestCard" in want) assert.equal(!page.el("guestAccessCard").hidden, want.guestCard);
      if (want.logout) assert.equal(page.el("logout").textContent, want.logout);
      if (want.plan) assert.equal(page.el("planName").textContent, want.plan);
      assert.equal(page.el("auth").hidden, true);
      assert.equal(page.el("home").hidden, false);
    });
  }
});

test("the hwid of every load is the device id", async () => {
  const page = flowPage({ storage: { vm_guest_subscription: GUEST, vm_hwid: "dev-1" } });
  await page.settle();
  assert.deepEqual(commandsSent(page, "load_subscription")[0].args, { url: GUEST, hwid: "dev-1" });
});

test("start-up without tokens or guest link stays on the login screen and sends nothing", async () => {
  const page = flowPage({ storage: { vm_access: "A" } });
  await page.settle();
  assert.equal(page.el("auth").hidden, false);
  assert.equal(page.el("home").hidden, true);
  // Only the engine's state, asked at every start-up, and the update check that follows it.
  assert.deepEqual(page.calls.map((c) => c.command), ["status", "check_update"]);
});

test("applyServers and the stored server position", async (t) => {
  const cases = [
    [undefined, 0, "Амстердам"],
    ["1", 1, "Франкфурт"],
    ["2", 0, "Амстердам"],
    ["abc", 0, "Амстердам"],
    ["-1", 0, "Амстердам"],
    ["1.5", 0, "Амстердам"],
    ["", 0, "Амстердам"],
  ];
  for (const [stored, selected, name] of cases) {
    await t.test(String(stored), () => {
      const page = flowPage({ storage: stored === undefined ? {} : { vm_server: stored } });
      page.context.applyServers(SERVERS);
      assert.equal(page.run("state.selected"), selected);
      assert.equal(page.el("serverName").textContent, name);
    });
  }
  await t.test("an empty list", () => {
    const page = flowPage();
    page.context.applyServers([]);
    assert.equal(page.el("serverName").textContent, "Сервер не выбран");
    assert.equal(page.el("serverTransport").textContent, "");
  });
});

test("the server sheet", async (t) => {
  await t.test("rows escape the names and mark the chosen one", () => {
    const page = flowPage();
    page.context.applyServers([...SERVERS, { index: 2, name: '<img src=x onerror="alert(1)">', transport: "<b>tcp</b>" }]);
    page.run("state").selected = 2;
    page.el("serverPick").click();
    const rows = page.el("serverList").children;
    assert.equal(rows.length, 3);
    assert.deepEqual(rows.map((r) => r.getAttribute("aria-selected")), ["false", "false", "true"]);
    assert.equal(rows[2].innerHTML.includes("<img"), false);
    assert.ok(rows[2].innerHTML.includes("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"));
    assert.ok(rows[2].innerHTML.includes("&lt;b&gt;tcp&lt;/b&gt;"));
    assert.equal(page.el("sheet").hidden, false);
  });
  await t.test("a pick stores the position; while connected it connects again, also to the same server", async () => {
    const page = flowPage();
    page.context.applyServers(SERVERS);
    page.el("serverPick").click();
    await page.el("serverList").children[1].click();
    assert.equal(page.storage.getItem("vm_server"), "1");
    assert.equal(page.el("serverName").textContent, "Франкфурт");
    assert.equal(page.el("sheet").hidden, true);
    assert.equal(commandsSent(page, "connect").length, 0, "idle: a pick does not connect");
    await page.context.connect();
    page.el("serverPick").click();
    await page.el("serverList").children[1].click();
    assert.deepEqual(commandsSent(page, "connect").map((c) => c.args.index), [1, 1]);
    assert.equal(commandsSent(page, "disconnect").length, 0);
  });
  await t.test("an empty list shows no rows", () => {
    const page = flowPage();
    page.el("serverPick").click();
    assert.equal(page.el("serverList").children.length, 0);
  });
});

test("the subscription switcher", async (t) => {
  const subs = [
    { id: 1, status: "active", tariff_name: "Первая", subscription_url: OWN + "1", end_date: new Date(NOW + 5 * DAY).toISOString() },
    { id: 2, status: "active", subscription_url: OWN + "2", end_date: "нет" },
    { id: 3, status: "expired", subscription_url: OWN + "3" },
  ];
  const page = () => flowPage({ storage: SIGNED_IN, cabinet: { "GET cabinet/subscriptions": subscriptionsReply(...subs) } });

  await t.test("shown with several, rows and hint", async () => {
    const p = page();
    await p.settle();
    assert.equal(p.el("subSwitcher").hidden, false);
    assert.equal(p.el("subPickName").textContent, "Первая");
    assert.equal(p.el("subPickHint").textContent, "подписок: 3 · нажмите, чтобы переключить");
    p.el("subPick").click();
    assert.equal(p.el("pickTitle").textContent, "Ваши подписки");
    const rows = p.el("pickList").children.map((r) => [r.innerHTML, r.getAttribute("aria-selected")]);
    assert.deepEqual(rows.map((r) => r[1]), ["true", "false", "false"]);
    assert.ok(rows[0][0].includes("активна · 5 дн."));
    assert.ok(rows[1][0].includes("Подписка №2") && rows[1][0].includes(">активна<"));
    assert.ok(rows[2][0].includes("неактивна"));
  });
  await t.test("a switch while connected disconnects and reloads the other one", async () => {
    const p = page();
    await p.settle();
    await p.context.connect();
    await p.context.switchSubscription(1);
    assert.equal(commandsSent(p, "disconnect").length, 1);
    assert.deepEqual(commandsSent(p, "load_subscription").map((c) => c.args.url), [OWN + "1", OWN + "2"]);
    const order = p.calls.map((c) => c.command).filter((c) => c !== "http");
    assert.deepEqual(order.slice(-2), ["disconnect", "load_subscription"], "disconnected before the reload");
    assert.equal(p.el("subPickName").textContent, "Подписка №2");
  });
  await t.test("an inactive choice falls back to the first active", async () => {
    const p = page();
    await p.settle();
    await p.context.switchSubscription(2);
    assert.deepEqual(commandsSent(p, "load_subscription").map((c) => c.args.url), [OWN + "1", OWN + "1"]);
    assert.equal(p.run("state.subIndex"), 0);
  });
  await t.test("picking the current one does nothing; a failed disconnect stops the reload", async () => {
    const p = flowPage({ storage: SIGNED_IN, cabinet: { "GET cabinet/subscriptions": subscriptionsReply(...subs) },
      disconnect: () => { throw "сбой"; } });
    await p.settle();
    await p.context.switchSubscription(0);
    assert.equal(commandsSent(p, "load_subscription").length, 1);
    await p.context.connect();
    await p.context.switchSubscription(1);
    assert.equal(commandsSent(p, "load_subscription").length, 1);
    assert.equal(p.run("state.subIndex"), 1);
  });
  await t.test("hidden with one subscription", async () => {
    const p = flowPage({ storage: SIGNED_IN, cabinet: { "GET cabinet/subscriptions": subscriptionsReply(subs[0]) } });
    await p.settle();
    assert.equal(p.el("subSwitcher").hidden, true);
  });
});

test("a load that finds no address keeps the earlier servers connectable", async () => {
  let reply = subscriptionsReply({ id: 1, status: "active", subscription_url: OWN });
  const page = flowPage({ storage: SIGNED_IN, cabinet: { "GET cabinet/subscriptions": () => reply } });
  await page.settle();
  reply = subscriptionsReply();
  await page.el("refresh").click();
  assert.equal(page.el("serverName").textContent, "Нет подписки");
  await page.context.connect();
  assert.deepEqual(commandsSent(page, "connect").map((c) => c.args), [{ index: 0, tun: false }]);
});

test("overlapping loads run one after another, so the last stored list is the one shown", async () => {
  // The first load's subscription answers slowly; the second, asked later, must not be
  // overtaken: the native side stores lists in the order the page shows them.
  const pending = [];
  const page = flowPage({
    storage: { vm_guest_subscription: GUEST },
    servers: () => new Promise((resolve) => pending.push(resolve)),
  });
  await page.settle();
  const second = page.context.loadSubscription();
  const third = page.context.loadSubscription();
  await page.settle();
  assert.equal(pending.length, 1, "one load_subscription at a time");
  pending[0]([{ index: 0, name: "первый", transport: "tcp" }]);
  await page.settle();
  assert.equal(page.el("serverName").textContent, "первый");
  assert.equal(pending.length, 2);
  pending[1]([{ index: 0, name: "второй", transport: "tcp" }]);
  await page.settle();
  pending[2]([{ index: 0, name: "третий", transport: "tcp" }]);
  await Promise.all([second, third]);
  assert.equal(page.el("serverName").textContent, "третий");

  // A direct fetch (guest activation) waits for the load before it as well.
  const direct = page.context.fetchServers(GUEST);
  page.context.loadSubscription();
  await page.settle();
  assert.equal(pending.length, 4);
  pending[3]([]);
  await direct;
  await page.settle();
  assert.equal(pending.length, 5);
  pending[4](SERVERS);
});

test("a failed load stops neither the queue nor the next load", async () => {
  let fail = true;
  const page = flowPage({
    storage: { vm_guest_subscription: GUEST },
    servers: () => {
      if (fail) throw "нет соединения с сервером. Проверьте интернет.";
      return SERVERS;
    },
  });
  await page.settle();
  assert.equal(pageTexts(page).message, "нет соединения с сервером. Проверьте интернет.");
  assert.equal(pageTexts(page).server, "Серверы не загрузились");
  fail = false;
  await page.el("refresh").click();
  assert.deepEqual(pageTexts(page), { state: "Нажмите для подключения", message: "", kind: "msg err", server: "Амстердам" });
});

// The transport line belongs to the server shown above it: when a later load leaves no
// server to show, the line of the earlier one must not stay under the new text.
test("a load without servers takes the earlier server's transport with it", async (t) => {
  const cases = [
    ["the subscription fails to load", { "GET cabinet/subscriptions": subscriptionsReply({ id: 1, status: "active", subscription_url: OWN }) },
      "Серверы не загрузились"],
    ["no address any more", { "GET cabinet/subscriptions": subscriptionsReply() }, "Нет подписки"],
  ];
  for (const [name, later, server] of cases) {
    await t.test(name, async () => {
      let cabinet = { "GET cabinet/subscriptions": subscriptionsReply({ id: 1, status: "active", subscription_url: OWN }) };
      let fail = false;
      const page = flowPage({
        storage: SIGNED_IN,
        cabinet: new Proxy({}, { get: (_, key) => cabinet[key] }),
        servers: () => {
          if (fail) throw "подписка пуста или в незнакомом формате";
          return SERVERS;
        },
      });
      await page.settle();
      assert.equal(page.el("serverTransport").textContent, "tls · ws");
      cabinet = later;
      fail = true;
      await page.el("refresh").click();
      assert.equal(pageTexts(page).server, server);
      assert.equal(page.el("serverTransport").textContent, "");
      // The earlier servers stay chosen: a later load that brings them back shows them again.
      assert.equal(page.run("state.servers.length"), 2);
    });
  }
});

test("an access token that expires during the run is refreshed once", async () => {
  let token = "A";
  const page = flowPage({
    storage: { vm_access: "A", vm_refresh: "R", vm_expires: String(NOW + 3600000) },
    cabinet: {
      "GET cabinet/subscriptions": (r) =>
        r.headers.Authorization === "Bearer " + token ? subscriptionsReply({ id: 1, status: "active", subscription_url: OWN }) : [401, ""],
      "GET cabinet/balance": [200, {}],
      "POST cabinet/auth/refresh": () => [200, { access_token: (token = "B"), refresh_token: "R2", expires_in: 3600 }],
    },
  });
  await page.settle();
  page.clock.now += 3600000 - 29000;
  await page.el("refresh").click();
  const refreshes = page.calls.filter((c) => c.command === "http" && c.args.request.url.endsWith("/refresh"));
  assert.equal(refreshes.length, 1);
  assert.deepEqual(commandsSent(page, "load_subscription").map((c) => c.args.url), [OWN, OWN]);
  assert.equal(page.storage.getItem("vm_access"), "B");
});

test("the local storage keys are the ten of the table", () => {
  const page = loadPage();
  assert.deepEqual(Object.values(page.run("KEYS")).sort(), [
    "vm_access", "vm_base", "vm_expires", "vm_guest_subscription", "vm_hwid", "vm_refresh", "vm_server",
    "vm_subscription", "vm_tun", "vm_update_hidden",
  ]);
});

test("a second account load waits for the first, so card and list come from one load", async () => {
  const answers = [];
  const page = flowPage({
    storage: SIGNED_IN,
    cabinet: {
      "GET cabinet/balance": [200, {}],
      "GET cabinet/subscriptions": () => new Promise((resolve) => answers.push(resolve)),
    },
  });
  await page.settle();
  page.context.loadSubscription();
  await page.settle();
  assert.equal(answers.length, 1, "the second load has not asked yet");
  answers[0]([200, { subscriptions: [{ id: 1, status: "active", tariff_name: "Старый", subscription_url: OWN + "1" }] }]);
  await page.settle();
  assert.equal(answers.length, 2);
  answers[1]([200, { subscriptions: [{ id: 1, status: "active", tariff_name: "Новый", subscription_url: OWN + "2" }] }]);
  await page.settle();
  assert.equal(page.el("planName").textContent, "Новый");
  assert.deepEqual(commandsSent(page, "load_subscription").map((c) => c.args.url), [OWN + "1", OWN + "2"]);
});
