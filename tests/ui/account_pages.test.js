// The account pages' rules and flows, outside the web view: the period table, the rows and
// notes of the pickers, and what the buttons do with cabinet replies of any shape.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, SITE } = require("./page_context");

// A cabinet behind the page's http command: routes map "METHOD path" to [status, body] or to
// a function of the request giving one; anything else is a 404. The requests are kept.
function cabinet(routes) {
  const requests = [];
  const http = ({ request: args }) => {
    const path = args.url.replace(/^[^/]*\/\/[^/]*\/api\//, "");
    const key = args.method + " " + path;
    requests.push({ key, body: args.body === null ? null : JSON.parse(args.body) });
    let answer = routes[key];
    if (typeof answer === "function") answer = answer(args);
    if (answer instanceof Error) throw answer.message;
    const [status, body] = answer || [404, { detail: "нет такого пути" }];
    return { status, body: typeof body === "string" ? body : JSON.stringify(body) };
  };
  return { http, requests, keys: () => requests.map((r) => r.key) };
}

const SIGNED_IN = { vm_access: "a1", vm_refresh: "r1", vm_expires: "0" };
const SUBSCRIPTIONS = { subscriptions: [{ id: 11, status: "active", device_limit: 3,
  subscription_url: "https://sub.test/own" }] };

// A signed-in page once its start-up has loaded the subscription; the routes answer those
// loads too. The record of requests and commands starts after the start-up.
async function accountPage(routes, extra = {}) {
  const cab = cabinet({ "GET cabinet/subscriptions": [200, SUBSCRIPTIONS], ...routes });
  const page = loadPage({
    storage: { ...SIGNED_IN, ...(extra.storage || {}) },
    commands: {
      http: cab.http,
      load_subscription: () => [{ index: 0, name: "S", transport: "tcp" }],
      disconnect: extra.disconnect || (() => null),
      open_url: () => null,
      ...(extra.commands || {}),
    },
  });
  await page.settle();
  cab.requests.length = 0;
  page.calls.length = 0;
  page.cabinet = cab;
  page.rows = () => page.el("pickList").children.filter((c) => c.tagName === "BUTTON");
  page.rowTexts = () =>
    page.rows().map((r) => r.innerHTML.replace(/<[^>]*>/g, "|").split("|").filter(Boolean).join(" / "));
  page.home = () => [page.el("homeMessage").className, page.el("homeMessage").textContent];
  page.pickerShown = () => !page.el("pickSheet").classList.contains("hidden");
  return page;
}

test("periodsOf", async (t) => {
  const page = loadPage();
  const cases = [
    ["only positive finite days, ascending", { periods: { 30: 900, 7: 300, 0: 1, "-5": 2, abc: 3 } },
      [[7, 300], [30, 900]]],
    ["equal days keep the table's order", { periods: { 7: 1, "07": 2, "7.0": 3, " 7": 4 } },
      [[7, 1], [7, 2], [7, 3], [7, 4]]],
    ["prices are read as numbers and not tested", { prices: { 1: "250", 2: "дорого", 3: null } },
      [[1, 250], [2, NaN], [3, 0]]],
    ["an empty periods object counts", { periods: {}, period_prices: { 30: 1 } }, []],
    ["null, 0, false and an empty text pass", { periods: null, period_prices: 0, prices: { 14: 5 } }, [[14, 5]]],
    ["false and the empty text pass too", { periods: false, period_prices: "", prices: { 1: 1 } }, [[1, 1]]],
    ["period_prices before prices", { period_prices: { 2: 2 }, prices: { 1: 1 } }, [[2, 2]]],
    ["no table at all", { name: "x" }, []],
    ["a table that is a list", { periods: [100, 200] }, []],
    ["a table that is text", { periods: "30" }, []],
    ["no reply object", null, []],
    ["a reply that is a list", [{ 30: 1 }], []],
  ];
  for (const [name, source, expected] of cases) {
    await t.test(name, () => {
      const got = Array.from(page.run("periodsOf")(source), (p) => [p.days, p.price]);
      assert.deepEqual(got, expected);
    });
  }
});

test("period rows and the balance note", async (t) => {
  const page = loadPage();
  const row = (balance, period) => {
    page.run("state").balanceKopeks = balance;
    const item = page.run("periodRow")(period);
    return [item.title, item.subtitle, item.right, page.run("balanceNote")()];
  };
  const cases = [
    ["no balance read: every price is charged", null, { days: 30, price: 99900 },
      ["30 дней", "спишется с баланса", "999 ₽", ""]],
    ["a price above the balance", 50000, { days: 7, price: 50001 },
      ["7 дней", "не хватает на балансе", "500,01 ₽", "На балансе 500 ₽"]],
    ["a price equal to the balance", 50000, { days: 1, price: 50000 },
      ["1 день", "спишется с баланса", "500 ₽", "На балансе 500 ₽"]],
    ["a zero balance is a balance", 0, { days: 2, price: 1 },
      ["2 дня", "не хватает на балансе", "0,01 ₽", "На балансе 0 ₽"]],
    ["a price that is not a number is never short", 100, { days: 5, price: NaN },
      ["5 дней", "спишется с баланса", "0 ₽", "На балансе 1 ₽"]],
  ];
  for (const [name, balance, period, expected] of cases) {
    await t.test(name, () => assert.deepEqual(row(balance, period), expected));
  }
  await t.test("the words of the day counts", () => {
    page.run("state").balanceKopeks = null;
    const words = [1, 2, 5, 11, 21, 22].map((days) => page.run("periodRow")({ days, price: 0 }).title);
    assert.deepEqual(words, ["1 день", "2 дня", "5 дней", "11 дней", "21 день", "22 дня"]);
  });
});

test("tariff names and hints", async (t) => {
  const page = loadPage();
  const cases = [
    ["unlimited traffic and 3 devices", { name: "Про", traffic_limit_gb: 0, device_limit: 3 },
      "Про", "трафик без ограничений · 3 устр."],
    ["a null limit is unlimited too", { name: "Про", traffic_limit_gb: null }, "Про", "трафик без ограничений"],
    ["100 GB, no device limit", { name: "Базовый", traffic_limit_gb: 100 }, "Базовый", "100 ГБ"],
    ["both absent", { id: 5 }, "Тариф №5", ""],
    ["a device limit of 0 says nothing", { id: 6, name: "", device_limit: 0 }, "Тариф №6", ""],
    ["a traffic limit as text", { id: 7, name: null, traffic_limit_gb: "50" }, "Тариф №7", "50 ГБ"],
    ["a tariff that is not an object", "Про", "Тариф №", ""],
  ];
  for (const [name, tariff, title, hint] of cases) {
    await t.test(name, () => {
      assert.equal(page.run("tariffName")(tariff), title);
      assert.equal(page.run("tariffHint")(tariff), hint);
    });
  }
});

test("device rows and the device note", async (t) => {
  const page = loadPage();
  const rows = [
    ["model, platform and last activity", { device_model: "ThinkPad", name: "n", platform: "Linux",
      device_os: "x", last_seen_at: "2026-01-02 10:00" }, "ThinkPad", "Linux · 2026-01-02 10:00"],
    ["name and os, the second choices", { device_model: "", name: "Дом", device_os: "Android",
      updated_at: "вчера" }, "Дом", "Android · вчера"],
    ["only the hwid names it", { hwid: "abc-1", last_seen_at: "сегодня" }, "abc-1", "сегодня"],
    ["nothing usable", { id: 4, platform: "", last_seen_at: null }, "Устройство", "нажмите, чтобы отключить"],
    ["not an object", 17, "Устройство", "нажмите, чтобы отключить"],
  ];
  for (const [name, device, title, subtitle] of rows) {
    await t.test(name, () => {
      const item = page.run("deviceRow")(device);
      assert.deepEqual([item.title, item.subtitle], [title, subtitle]);
    });
  }
  const notes = [
    ["a limit", 2, { device_limit: 3 }, "Занято 2 из 3"],
    ["an empty list with a limit", 0, { device_limit: 5 }, "Занято 0 из 5"],
    ["a limit of 0", 1, { device_limit: 0 }, ""],
    ["no limit", 1, { id: 1 }, ""],
    ["no subscription", 1, null, ""],
  ];
  for (const [name, count, subscription, note] of notes) {
    await t.test("note: " + name, () => assert.equal(page.run("devicesNote")(count, subscription), note));
  }
});

test("the referral picker's link and note", async (t) => {
  const page = loadPage();
  const cases = [
    ["link, invited and earnings", { referral_link: "https://t.me/bot?start=1", invited_count: 3,
      earned_kopeks: 15050 }, "https://t.me/bot?start=1", "Приглашено: 3 · заработано 150,5 ₽"],
    ["the second choices", { link: "L", total_invited: 2, total_earned_kopeks: 100 },
      "L", "Приглашено: 2 · заработано 1 ₽"],
    ["no earnings at all", { referral_link: "L", invited_count: 0 }, "L", "Приглашено: 0"],
    ["null earnings are 0", { total_earned_kopeks: null }, "", "Приглашено: 0 · заработано 0 ₽"],
    ["a null earned_kopeks gives way", { earned_kopeks: null, total_earned_kopeks: 500 },
      "", "Приглашено: 0 · заработано 5 ₽"],
    ["0 invited stands", { invited_count: 0, total_invited: 9 }, "", "Приглашено: 0"],
    ["nothing", {}, "", "Приглашено: 0"],
    ["not an object", "x", "", "Приглашено: 0"],
  ];
  for (const [name, reply, link, note] of cases) {
    await t.test(name, () => assert.deepEqual({ ...page.run("referralView")(reply) }, { link, note }));
  }
});

test("balance", async (t) => {
  const cases = [
    ["balance_kopeks 0 does not fall back", { balance_kopeks: 0, balance: 500 }, "0 ₽", 0],
    ["balance when balance_kopeks is null", { balance_kopeks: null, balance: 12345 }, "123,45 ₽", 12345],
    ["neither", {}, "—", null],
    ["a numeric text", { balance_kopeks: "700" }, "7 ₽", 700],
    ["text that is not a number", { balance_kopeks: "много" }, "—", null],
    ["a list", [1, 2], "—", null],
  ];
  for (const [name, body, shown, kopeks] of cases) {
    await t.test(name, async () => {
      const page = await accountPage({ "GET cabinet/balance": [200, body] });
      await page.run("loadBalance")();
      assert.equal(page.el("balanceValue").textContent, shown);
      assert.equal(page.run("state").balanceKopeks, kopeks);
    });
  }
  await t.test("a failed read shows — and keeps the last value", async () => {
    let answer = [200, { balance_kopeks: 900 }];
    const page = await accountPage({ "GET cabinet/balance": () => answer });
    await page.run("loadBalance")();
    answer = [500, {}];
    await page.run("loadBalance")();
    assert.equal(page.el("balanceValue").textContent, "—");
    assert.equal(page.run("state").balanceKopeks, 900);
    assert.equal(page.run("balanceNote")(), "На балансе 9 ₽");
    assert.deepEqual(page.home(), ["msg err hidden", ""]);
  });
});

test("the cabinet page links follow the site, not vm_base", async () => {
  const page = await accountPage({}, { storage: { vm_base: "http://127.0.0.1:1/api" } });
  await page.el("topup").click();
  await page.el("openCabinet").click();
  const urls = page.calls.filter((c) => c.command === "open_url").map((c) => c.args.url);
  assert.deepEqual(urls, [SITE + "/cabinet.html#balance", SITE + "/cabinet.html"]);
});

// A double click is two presses a moment apart: the address opens once. A press while its
// open_url is still on its way, or just after, is the same gesture; a press a while later is
// a new one and opens again. Each address is guarded on its own.
test("a button that opens an address opens it once per press", async (t) => {
  const GUARD = 1000; // ms after an opening during which the same address is not opened again
  const balance = SITE + "/cabinet.html#balance";
  const cabinetPage = SITE + "/cabinet.html";
  // steps: [button id, ms to wait before the press]; `held` keeps open_url unanswered.
  const cases = [
    ["a double click", [["topup", 0], ["topup", 48]], [balance]],
    ["a triple click on the other button", [["openCabinet", 0], ["openCabinet", 40], ["openCabinet", 40]], [cabinetPage]],
    ["a press while the opener is still starting", [["topup", 0], ["topup", 2000]], [balance], { held: true }],
    ["a press just after it opened", [["topup", 0], ["topup", GUARD - 100]], [balance]],
    ["a later, deliberate press", [["topup", 0], ["topup", GUARD + 100]], [balance, balance]],
    ["both buttons at once", [["topup", 0], ["openCabinet", 10]], [balance, cabinetPage]],
  ];
  for (const [name, steps, want, options = {}] of cases) {
    await t.test(name, async () => {
      const page = await accountPage({}, {
        commands: { open_url: () => (options.held ? new Promise(() => {}) : null) },
      });
      for (const [id, wait] of steps) {
        await page.settle();
        page.clock.now += wait;
        page.el(id).click();
      }
      await page.settle();
      assert.deepEqual(page.calls.filter((c) => c.command === "open_url").map((c) => c.args.url), want);
    });
  }
});

test("tariff change", async (t) => {
  const tariffs = { tariffs: [{ id: 5, traffic_limit_gb: 0, device_limit: 3, periods: { 30: 29900, 7: 9900 } },
    { id: 8, name: "Пусто", periods: {} }] };
  await t.test("tariff, period, purchase, reload, then the success text", async () => {
    const page = await accountPage({
      "GET cabinet/subscription/purchase-options": [200, tariffs],
      "POST cabinet/subscription/purchase-tariff": [200, {}],
      "GET cabinet/balance": [200, { balance_kopeks: 10000 }],
    });
    await page.run("loadBalance")();
    await page.el("openTariffs").click();
    assert.equal(page.el("pickTitle").textContent, "Выберите тариф");
    assert.equal(page.el("pickMessage").textContent, "На балансе 100 ₽");
    assert.deepEqual(page.rowTexts(), ["Тариф №5 / трафик без ограничений · 3 устр.", "Пусто"]);
    await page.rows()[0].click();
    assert.equal(page.el("pickTitle").textContent, "Срок · Тариф №5");
    assert.deepEqual(page.rowTexts(),
      ["7 дней / спишется с баланса / 99 ₽", "30 дней / не хватает на балансе / 299 ₽"]);
    const before = page.cabinet.requests.length;
    await page.rows()[1].click();
    const after = page.cabinet.requests.slice(before);
    assert.equal(after[0].key, "POST cabinet/subscription/purchase-tariff");
    assert.deepEqual(after[0].body, { tariff_id: 5, period_days: 30 });
    assert.ok(after.some((r) => r.key === "GET cabinet/subscriptions"), "the subscription is reloaded");
    assert.deepEqual(page.home(), ["msg info", "Тариф изменён."]);
  });
  const stops = [
    ["an empty tariffs list counts over items", [200, { tariffs: [], items: [{ id: 1 }] }],
      "Сменить тариф сейчас не на что. Возможны ограничения: понижение тарифа может быть выключено, " +
      "а тарифы, на которые подписка уже есть, не предлагаются."],
    ["tariffs as an object", [200, { tariffs: { a: { id: 1 } } }], "Сменить тариф сейчас не на что."],
    ["a refused call shows the cabinet's text", [403, { detail: "Сначала подтвердите почту" }],
      "Сначала подтвердите почту"],
    ["a portal's page in place of the reply", [200, "<html>"], "Сервис не найден."],
  ];
  for (const [name, answer, text] of stops) {
    await t.test(name, async () => {
      const page = await accountPage({ "GET cabinet/subscription/purchase-options": answer });
      await page.el("openTariffs").click();
      assert.equal(page.pickerShown(), false);
      assert.equal(page.home()[0], "msg err");
      assert.ok(page.home()[1].startsWith(text), page.home()[1]);
    });
  }
  await t.test("a tariff without periods", async () => {
    const page = await accountPage({ "GET cabinet/subscription/purchase-options": [200, { items: [{ id: 5 }] }] });
    await page.el("openTariffs").click();
    await page.rows()[0].click();
    assert.equal(page.pickerShown(), false);
    assert.deepEqual(page.home(), ["msg err", "У тарифа «Тариф №5» не задано ни одного срока."]);
  });
  await t.test("a refused purchase shows its text and reloads nothing", async () => {
    const page = await accountPage({
      "GET cabinet/subscription/purchase-options": [200, tariffs],
      "POST cabinet/subscription/purchase-tariff": [402, { detail: "Недостаточно средств на балансе" }],
    });
    await page.el("openTariffs").click();
    await page.rows()[0].click();
    await page.rows()[0].click();
    assert.deepEqual(page.home(), ["msg err", "Недостаточно средств на балансе"]);
    assert.equal(page.cabinet.keys().at(-1), "POST cabinet/subscription/purchase-tariff");
  });
});

// The progress texts stand while the cabinet call runs; the reload comes only after it.
test("progress texts while a purchase or a removal runs", async (t) => {
  const cases = [
    ["a purchase", "renewButton", "GET cabinet/subscription/renewal-options", { periods: { 30: 1 } },
      "POST cabinet/subscription/renew", [1], "Отправляю…", "Подписка продлена."],
    ["a removal", "openDevices", "GET cabinet/subscription/devices?subscription_id=11",
      { devices: [{ hwid: "h1", name: "Дом" }] }, "DELETE cabinet/subscription/devices/h1", [1, 1], "Отключаю…",
      "Устройство «Дом» отключено."],
  ];
  for (const [name, button, listRoute, list, actionRoute, picks, progress, done] of cases) {
    await t.test(name, async () => {
      let release;
      const held = new Promise((resolve) => (release = resolve));
      const page = await accountPage({ [listRoute]: [200, list] });
      const http = page.context.shellBridge;
      const answer = http.invoke.bind(http);
      // Hold the action's reply until the test has looked at the message box.
      http.invoke = (command, args) =>
        command === "http" && args.request.method + " " + args.request.url.replace(/^.*?\/api\//, "") === actionRoute
          ? held.then(() => ({ status: 200, body: "{}" }))
          : answer(command, args);
      await page.el(button).click();
      let running;
      for (const [i, position] of picks.entries()) {
        const click = page.rows()[position - 1].click();
        if (i === picks.length - 1) running = click;
        else await click;
      }
      await page.settle();
      assert.deepEqual(page.home(), ["msg info", progress]);
      assert.equal(page.cabinet.keys().includes("GET cabinet/subscriptions"), false, "no reload yet");
      release();
      await running;
      assert.deepEqual(page.home(), ["msg info", done]);
    });
  }
});

test("renewal", async (t) => {
  await t.test("periods from the reply's own table, then renew and reload", async () => {
    const page = await accountPage({
      "GET cabinet/subscription/renewal-options": [200, { period_prices: { 90: 70000, 30: 25000 }, periods: null }],
      "POST cabinet/subscription/renew": [200, {}],
    });
    await page.el("renewButton").click();
    assert.equal(page.el("pickTitle").textContent, "На сколько продлить");
    assert.equal(page.el("pickMessage").className, "msg info hidden");
    assert.deepEqual(page.rowTexts(),
      ["30 дней / спишется с баланса / 250 ₽", "90 дней / спишется с баланса / 700 ₽"]);
    await page.rows()[1].click();
    const keys = page.cabinet.keys();
    assert.equal(keys[keys.indexOf("POST cabinet/subscription/renew") + 1], "GET cabinet/balance");
    assert.deepEqual(page.cabinet.requests.find((r) => r.key === "POST cabinet/subscription/renew").body,
      { period_days: 90 });
    assert.deepEqual(page.home(), ["msg info", "Подписка продлена."]);
  });
  const empty = [
    ["no table", {}],
    ["only bad days", { periods: { 0: 1, x: 2 } }],
    ["a list", []],
  ];
  for (const [name, body] of empty) {
    await t.test(name, async () => {
      const page = await accountPage({ "GET cabinet/subscription/renewal-options": [200, body] });
      await page.el("renewButton").click();
      assert.deepEqual(page.home(), ["msg err", "Продлевать нечего: сроков для текущего тарифа не предлагается."]);
    });
  }
  await t.test("a lost connection", async () => {
    const page = await accountPage({
      "GET cabinet/subscription/renewal-options": new Error("нет соединения с сервером. Проверьте интернет."),
    });
    await page.el("renewButton").click();
    assert.deepEqual(page.home(), ["msg err", "нет соединения с сервером. Проверьте интернет."]);
  });
});

test("devices", async (t) => {
  const devices = { devices: [
    { hwid: "a/b c", device_model: "Ноутбук", platform: "Linux" },
    { id: 0, hwid: "", name: "Без ключа" },
    { id: 42, device_os: "Windows", updated_at: "2026-01-01" },
  ] };
  const page = await accountPage({
    "GET cabinet/subscription/devices?subscription_id=11": [200, devices],
    "DELETE cabinet/subscription/devices/a%2Fb%20c": [200, {}],
    "DELETE cabinet/subscription/devices/42": [404, {}],
  });
  page.run("state").subscription = { id: 11, device_limit: 3 };
  const open = async () => {
    await page.el("openDevices").click();
    assert.equal(page.el("pickTitle").textContent, "Подключённые устройства");
    assert.equal(page.el("pickMessage").textContent, "Занято 3 из 3");
  };
  await t.test("the list", async () => {
    await open();
    assert.deepEqual(page.rowTexts(),
      ["Ноутбук / Linux", "Без ключа / нажмите, чтобы отключить", "Устройство / Windows · 2026-01-01"]);
  });
  await t.test("a device without a key", async () => {
    await open();
    await page.rows()[1].click();
    assert.equal(page.pickerShown(), false);
    assert.deepEqual(page.home(),
      ["msg err", "У этого устройства нет опознавателя — отключить его можно только в кабинете."]);
  });
  await t.test("Отмена does nothing", async () => {
    await open();
    await page.rows()[0].click();
    assert.equal(page.el("pickTitle").textContent, "Отключить «Ноутбук»?");
    assert.equal(page.el("pickMessage").className, "msg info hidden");
    assert.deepEqual(page.rowTexts(),
      ["Отключить / освободит место в лимите тарифа", "Отмена / оставить как есть"]);
    const before = page.cabinet.requests.length;
    await page.rows()[1].click();
    assert.equal(page.cabinet.requests.length, before);
    assert.equal(page.pickerShown(), false);
  });
  await t.test("a removal by the percent-encoded key, then the reload", async () => {
    await open();
    await page.rows()[0].click();
    await page.rows()[0].click();
    const keys = page.cabinet.keys();
    assert.ok(keys.indexOf("DELETE cabinet/subscription/devices/a%2Fb%20c") < keys.lastIndexOf("GET cabinet/subscriptions"));
    assert.deepEqual(page.home(), ["msg info", "Устройство «Ноутбук» отключено."]);
  });
  await t.test("a refused removal reloads nothing", async () => {
    await open();
    await page.rows()[2].click();
    assert.equal(page.el("pickTitle").textContent, "Отключить «устройство»?");
    await page.rows()[0].click();
    assert.equal(page.cabinet.keys().at(-1), "DELETE cabinet/subscription/devices/42");
    assert.deepEqual(page.home(), ["msg err", "Сервис не найден."]);
  });
  await t.test("no subscription chosen: no query, no note", async () => {
    const bare = await accountPage({ "GET cabinet/subscriptions": [200, { subscriptions: [] }],
      "GET cabinet/subscription/devices": [200, { items: [] }] });
    await bare.el("openDevices").click();
    assert.equal(bare.el("pickMessage").className, "msg info hidden");
    assert.deepEqual(bare.rowTexts(), []);
    assert.equal(bare.el("pickList").children[0].textContent, "Вариантов нет.");
  });
});

test("promo code", async (t) => {
  const submit = (page) => page.el("promoForm").listeners.submit[0]({ preventDefault() {} });
  for (const [name, typed] of [["empty", ""], ["blank", "   \t "]]) {
    await t.test(name + " sends nothing and shows nothing", async () => {
      const page = await accountPage({});
      page.el("promoCode").value = typed;
      await submit(page);
      assert.deepEqual(page.cabinet.requests, []);
      assert.deepEqual(page.home(), ["msg err hidden", ""]);
    });
  }
  const replies = [
    ["the reply's message", { message: "Начислено 100 ₽" }, "Начислено 100 ₽"],
    ["no message", {}, "Промокод применён."],
    ["an empty message", { message: "" }, "Промокод применён."],
    ["a message that is an object", { message: { a: 1 } }, "Промокод применён."],
  ];
  for (const [name, reply, text] of replies) {
    await t.test("success: " + name, async () => {
      const page = await accountPage({ "POST cabinet/promocode/activate": [200, reply] });
      page.el("promoCode").value = "  summer25 ";
      const done = submit(page);
      assert.equal(page.el("promoSubmit").disabled, true);
      assert.deepEqual(page.home(), ["msg info", "Проверяю промокод…"]);
      await done;
      assert.deepEqual(page.cabinet.requests[0], { key: "POST cabinet/promocode/activate", body: { code: "summer25" } });
      assert.equal(page.el("promoCode").value, "");
      assert.ok(page.cabinet.keys().includes("GET cabinet/subscriptions"));
      assert.deepEqual(page.home(), ["msg info", text]);
      assert.equal(page.el("promoSubmit").disabled, false);
    });
  }
  await t.test("an invalid code keeps the field and shows the cabinet's text", async () => {
    const page = await accountPage({ "POST cabinet/promocode/activate": [400, { detail: "Промокод не найден" }] });
    page.el("promoCode").value = "nope";
    await submit(page);
    assert.equal(page.el("promoCode").value, "nope");
    assert.deepEqual(page.home(), ["msg err", "Промокод не найден"]);
    assert.deepEqual(page.cabinet.keys(), ["POST cabinet/promocode/activate"]);
    assert.equal(page.el("promoSubmit").disabled, false);
  });
  await t.test("a portal's page in place of the reply applies nothing", async () => {
    const page = await accountPage({ "POST cabinet/promocode/activate": [200, "<html><body>Wi-Fi</body></html>"] });
    page.el("promoCode").value = "summer25";
    await submit(page);
    assert.equal(page.el("promoCode").value, "summer25");
    assert.deepEqual(page.home(), ["msg err", "Сервис не найден."]);
    assert.deepEqual(page.cabinet.keys(), ["POST cabinet/promocode/activate"]);
  });
});

test("referral", async (t) => {
  await t.test("picking the link opens it", async () => {
    const page = await accountPage({ "GET cabinet/referral": [200, { referral_link: "https://t.me/b?start=x",
      invited_count: 2, earned_kopeks: 0 }] });
    await page.el("openReferral").click();
    assert.equal(page.el("pickTitle").textContent, "Приглашайте друзей");
    assert.equal(page.el("pickMessage").textContent, "Приглашено: 2 · заработано 0 ₽");
    assert.deepEqual(page.rowTexts(), ["https://t.me/b?start=x / нажмите, чтобы открыть в Telegram"]);
    await page.rows()[0].click();
    assert.deepEqual(page.calls.filter((c) => c.command === "open_url").map((c) => c.args),
      [{ url: "https://t.me/b?start=x" }]);
  });
  await t.test("without a link picking only closes the picker", async () => {
    const page = await accountPage({ "GET cabinet/referral": [200, { total_invited: 1 }] });
    await page.el("openReferral").click();
    assert.deepEqual(page.rowTexts(), ["Ссылки пока нет / нажмите, чтобы открыть в Telegram"]);
    await page.rows()[0].click();
    assert.equal(page.pickerShown(), false);
    assert.equal(page.calls.filter((c) => c.command === "open_url").length, 0);
  });
});

test("logout", async (t) => {
  const kept = { vm_guest_subscription: "https://sub.test/g", vm_tun: "1", vm_hwid: "h", vm_server: "2",
    vm_update_hidden: "9.9.9", vm_subscription: "x" };
  const cases = [
    ["account: disconnect, the cabinet with the refresh token, the tokens go", {}, undefined,
      ["disconnect", "http"], { refresh_token: "r1" },
      { vm_guest_subscription: "https://sub.test/g", vm_tun: "1", vm_hwid: "h", vm_server: "2",
        vm_update_hidden: "9.9.9" }],
    ["account: a failed disconnect skips the cabinet", {}, () => { throw "не удалось отключить"; },
      ["disconnect"], null,
      { vm_guest_subscription: "https://sub.test/g", vm_tun: "1", vm_hwid: "h", vm_server: "2",
        vm_update_hidden: "9.9.9" }],
  ];
  for (const [name, storage, disconnect, commands, body, left] of cases) {
    await t.test(name, async () => {
      // The account's own address is the guest link, so the start-up keeps the link.
      const page = await accountPage({ "POST cabinet/auth/logout": [500, {}],
        "GET cabinet/subscriptions": [200, { subscriptions: [{ id: 1, subscription_url: "https://sub.test/g" }] }] },
        { storage: { ...kept, ...storage }, disconnect });
      let reloaded = 0;
      page.context.location = { reload: () => ++reloaded };
      await page.el("logout").click();
      assert.deepEqual(page.calls.map((c) => c.command), commands);
      if (body) assert.deepEqual(JSON.parse(page.calls[1].args.request.body), body);
      assert.deepEqual(page.storage.snapshot(), left);
      assert.equal(reloaded, 1);
    });
  }
  await t.test("guest: disconnect, no cabinet, only the guest link goes", async () => {
    const page = loadPage({ storage: { ...kept }, commands: { disconnect: () => null, load_subscription: () => [] } });
    await page.settle();
    let reloaded = 0;
    page.context.location = { reload: () => ++reloaded };
    page.calls.length = 0;
    await page.el("logout").click();
    assert.deepEqual(page.calls.map((c) => c.command), ["disconnect"]);
    const { vm_guest_subscription: _, ...rest } = kept;
    assert.deepEqual(page.storage.snapshot(), rest);
    assert.equal(reloaded, 1);
  });
});

// Whatever the cabinet sends, nothing escapes as an exception and nothing it sent becomes
// markup: every picker row holds only the page's own tags.
test("cabinet replies of any shape", async (t) => {
  const markup = "<img src=x onerror=alert(1)>";
  const shapes = [null, 7, "text", [], {}, [markup], { [markup]: markup }];
  const wrapped = (key) => [
    { [key]: { a: { name: markup } } },
    { [key]: [null, 5, markup, [], { name: markup, device_model: markup, hwid: markup, referral_link: markup,
      periods: { [markup]: 1, 3: markup }, traffic_limit_gb: markup, device_limit: markup }] },
  ];
  const flows = [
    ["openTariffs", "GET cabinet/subscription/purchase-options", wrapped("tariffs")],
    ["renewButton", "GET cabinet/subscription/renewal-options", [{ periods: { 3: markup, [markup]: 2 } }]],
    ["openDevices", "GET cabinet/subscription/devices", wrapped("devices")],
    ["openReferral", "GET cabinet/referral", [{ referral_link: markup, invited_count: markup, earned_kopeks: markup }]],
  ];
  for (const [button, route, extra] of flows) {
    for (const body of [...shapes, ...extra]) {
      await t.test(button + " " + JSON.stringify(body).slice(0, 60), async () => {
        const page = await accountPage({ [route]: [200, body], "GET cabinet/balance": [200, { balance: markup }] });
        await page.run("loadBalance")();
        await page.el(button).click();
        // Go one level deeper where the rows lead to another picker.
        if (page.pickerShown() && page.rows().length) await page.rows().at(-1).click();
        for (const row of page.rows()) assert.doesNotMatch(row.innerHTML, /<img/);
      });
    }
  }
});
