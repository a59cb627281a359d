// The update prompt and the exit dialog outside the web view: what a check_update reply
// offers, the progress line, the dialog's states, the exit hint and the Escape key's order.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./page_context");

const FROM_SOURCE = "Приложение собрано из исходников.";
const SELF_INSTALL = "Приложение скачает и поставит обновление само.";

function reply(fields) {
  return { version: "1.3.0", notes: null, can_install: false, command: null, failed: false, ...fields };
}

test("what a check_update reply offers", async (t) => {
  const page = loadPage();
  const cases = [
    ["AppImage with notes", reply({ can_install: true, notes: "Быстрее" }), "",
      { title: "Вышла версия 1.3.0", install: true, text: "Быстрее", html: null }],
    ["AppImage without notes", reply({ can_install: true }), "",
      { title: "Вышла версия 1.3.0", install: true, text: SELF_INSTALL, html: null }],
    ["AppImage with empty notes", reply({ can_install: true, notes: "" }), "",
      { title: "Вышла версия 1.3.0", install: true, text: SELF_INSTALL, html: null }],
    ["a package installation", reply({ command: "sudo apt install ./VelmoraVPN.deb", notes: "n" }), "",
      { title: "Вышла версия 1.3.0", install: false, text: null,
        html: 'Приложение установлено пакетом, поэтому обновляет его система:<br><span class="mono">' +
          "sudo apt install ./VelmoraVPN.deb</span>" }],
    ["a command is escaped", reply({ command: "<b>&" }), "",
      { title: "Вышла версия 1.3.0", install: false, text: null,
        html: 'Приложение установлено пакетом, поэтому обновляет его система:<br><span class="mono">&lt;b&gt;&amp;</span>' }],
    ["a build from source", reply({ notes: "n" }), "",
      { title: "Вышла версия 1.3.0", install: false, text: FROM_SOURCE, html: null }],
    ["an empty command is a source build", reply({ command: "" }), "",
      { title: "Вышла версия 1.3.0", install: false, text: FROM_SOURCE, html: null }],
    ["can_install must be true itself", reply({ can_install: "true" }), "",
      { title: "Вышла версия 1.3.0", install: false, text: FROM_SOURCE, html: null }],
    ["another version than the dismissed one", reply({}), "1.2.9",
      { title: "Вышла версия 1.3.0", install: false, text: FROM_SOURCE, html: null }],
    ["the dismissed version", reply({ can_install: true }), "1.3.0", null],
    ["a failed check", reply({ failed: true }), "", null],
    ["no newer version", reply({ version: null }), "", null],
    ["an empty version", reply({ version: "" }), "", null],
    ["a version that is not text", reply({ version: 130 }), "", null],
    ["no reply", null, "", null],
    ["a reply that is text", "1.3.0", "", null],
  ];
  for (const [name, answer, hidden, expected] of cases) {
    await t.test(name, () => {
      const offer = page.run("updateOffer")(answer, hidden);
      if (expected === null) assert.equal(offer, null);
      else assert.deepEqual({ title: offer.title, install: offer.install, text: offer.text, html: offer.html }, expected);
    });
  }
});

test("the progress line", async (t) => {
  const page = loadPage();
  const cases = [
    ["part of a known length", { downloaded: 3670016, total: 44040192 }, "3.5 МБ из 42.0 МБ", 8.333333333333332],
    ["unknown length", { downloaded: 3670016, total: 0 }, "3.5 МБ", null],
    ["more than the length", { downloaded: 44040193, total: 44040192 }, "42.0 МБ из 42.0 МБ", 100],
    ["the whole file", { downloaded: 1048576, total: 1048576 }, "1.0 МБ из 1.0 МБ", 100],
    ["the first bytes", { downloaded: 0, total: 1048576 }, "0.0 МБ из 1.0 МБ", 0],
    ["fields missing", {}, "0.0 МБ", null],
    ["no payload", null, "0.0 МБ", null],
    ["texts for numbers", { downloaded: "x", total: "y" }, "0.0 МБ", null],
  ];
  for (const [name, progress, text, width] of cases) {
    await t.test(name, () => {
      const view = page.run("progressView")(progress);
      assert.equal(view.text, text);
      assert.equal(view.width, width === null ? null : width + "%");
    });
  }
});

test("the check runs once the start-up has entered, then every 6 hours", async () => {
  const timers = [];
  let release;
  const loaded = new Promise((resolve) => (release = resolve));
  const page = loadPage({
    storage: { vm_guest_subscription: "https://sub.test/g" },
    setInterval: (fn, ms) => timers.push([fn, ms]),
    commands: { load_subscription: () => loaded.then(() => []), check_update: () => reply({}) },
  });
  await page.settle();
  assert.deepEqual(page.calls.map((c) => c.command), ["status", "load_subscription"]);
  assert.equal(timers.length, 0);
  release();
  await page.settle();
  assert.deepEqual(page.calls.map((c) => c.command), ["status", "load_subscription", "check_update"]);
  assert.equal(timers.length, 1);
  assert.equal(timers[0][1], 21600000);
  await timers[0][0]();
  assert.equal(page.calls.at(-1).command, "check_update");
});

// A page whose check_update answers with whatever `answers.check` holds and whose
// install_update waits until the test settles it.
async function updatePage(storage) {
  const answers = { check: reply({ can_install: true, notes: "Быстрее" }) };
  const install = {};
  const page = loadPage({
    storage,
    commands: {
      check_update: () => {
        if (answers.check instanceof Error) throw answers.check.message;
        return answers.check;
      },
      install_update: (args) => args && args.cancel ? null
        : new Promise((resolve, reject) => Object.assign(install, { resolve, reject })),
    },
  });
  await page.settle();
  page.answers = answers;
  page.install = install;
  page.check = async () => {
    await page.run("checkUpdate")();
  };
  page.shown = (id) => !page.el(id).classList.contains("hidden");
  page.buttons = () => [page.el("updateNow").textContent, page.el("updateNow").disabled, page.el("updateLater").disabled];
  return page;
}

test("the update dialog", async (t) => {
  await t.test("offered after start-up, then Не сейчас stores the version", async () => {
    const page = await updatePage();
    assert.equal(page.shown("updateAsk"), true);
    assert.equal(page.el("updateTitle").textContent, "Вышла версия 1.3.0");
    assert.equal(page.el("updateNotes").textContent, "Быстрее");
    assert.equal(page.shown("updateNow"), true);
    page.el("updateLater").onclick();
    assert.equal(page.shown("updateAsk"), false);
    assert.equal(page.storage.getItem("vm_update_hidden"), "1.3.0");
    await page.check();
    assert.equal(page.shown("updateAsk"), false);
    page.answers.check = reply({ version: "1.3.1", command: "sudo pacman -Syu velmora-vpn" });
    await page.check();
    assert.equal(page.shown("updateAsk"), true);
    assert.equal(page.shown("updateNow"), false);
    assert.equal(page.el("updateNow").onclick, null);
    assert.match(page.el("updateNotes").innerHTML, /<span class="mono">sudo pacman -Syu velmora-vpn<\/span>$/);
    page.el("updateLater").onclick();
    assert.equal(page.storage.getItem("vm_update_hidden"), "1.3.1");
  });
  await t.test("a dismissed version stays hidden after a restart", async () => {
    const page = await updatePage({ vm_update_hidden: "1.3.0" });
    assert.equal(page.shown("updateAsk"), false);
  });
  for (const [name, answer] of [["a rejected check", new Error("нет")], ["a failed check", reply({ failed: true })]]) {
    await t.test(name + " shows nothing", async () => {
      const page = await updatePage();
      page.el("updateLater").onclick();
      page.storage.removeItem("vm_update_hidden");
      page.answers.check = answer;
      await page.check();
      assert.equal(page.shown("updateAsk"), false);
    });
  }
  await t.test("install, a periodic check during it, failure and Повторить", async () => {
    const page = await updatePage();
    page.el("updateNow").onclick();
    assert.deepEqual(page.buttons(), ["Обновляю…", true, false]);
    assert.equal(page.el("updateLater").textContent, "Остановить загрузку");
    assert.equal(page.shown("updateBar"), true);
    assert.equal(page.shown("updateProgress"), true);
    page.emit("update-progress", { downloaded: 3670016, total: 44040192 });
    assert.equal(page.el("updateProgress").textContent, "3.5 МБ из 42.0 МБ");
    assert.equal(page.el("updateFill").style.width, "8.333333333333332%");
    page.emit("update-progress", { downloaded: 4194304, total: 0 });
    assert.equal(page.el("updateProgress").textContent, "4.0 МБ");
    assert.equal(page.el("updateFill").style.width, "8.333333333333332%");

    page.answers.check = reply({ version: "1.3.2", can_install: true, notes: "Ещё быстрее" });
    await page.check();
    assert.equal(page.el("updateTitle").textContent, "Вышла версия 1.3.2");
    assert.equal(page.el("updateNotes").textContent, "Ещё быстрее");
    assert.deepEqual(page.buttons(), ["Обновляю…", true, false]);

    page.install.reject("не удалось поставить обновление: подпись не сошлась");
    await page.settle();
    assert.deepEqual(page.buttons(), ["Повторить", false, false]);
    assert.equal(page.el("updateLater").textContent, "Не сейчас");
    assert.equal(page.shown("updateBar"), false);
    assert.equal(page.shown("updateProgress"), false);
    assert.equal(page.el("updateNotes").textContent, "не удалось поставить обновление: подпись не сошлась");

    // A later offer keeps "Повторить", and it installs again.
    await page.check();
    assert.deepEqual(page.buttons(), ["Повторить", false, false]);
    page.el("updateNow").onclick();
    assert.deepEqual(page.buttons(), ["Обновляю…", true, false]);
    await page.settle();
    assert.equal(page.calls.filter((c) => c.command === "install_update").length, 2);
  });
  await t.test("the second button stops a download and keeps the version on offer", async () => {
    const page = await updatePage();
    page.el("updateNow").onclick();
    page.emit("update-progress", { downloaded: 1048576, total: 2097152 });
    page.el("updateLater").onclick();
    assert.equal(page.shown("updateAsk"), false);
    assert.equal(page.storage.getItem("vm_update_hidden"), null);
    await page.settle();
    const installs = page.calls.filter((c) => c.command === "install_update");
    assert.equal(installs.length, 2);
    assert.deepEqual(installs[1].args, { cancel: true });
    page.install.reject("обновление остановлено");
    await page.settle();
    assert.deepEqual(page.buttons(), ["Обновить", false, false]);
    assert.equal(page.el("updateLater").textContent, "Не сейчас");
    assert.equal(page.el("updateFill").style.width, "0%");
    assert.equal(page.el("updateNotes").textContent, "Быстрее");
    // Offered again; now "Не сейчас" dismisses it.
    await page.check();
    assert.equal(page.shown("updateAsk"), true);
    page.el("updateLater").onclick();
    assert.equal(page.storage.getItem("vm_update_hidden"), "1.3.0");
  });
});

async function exitPage(extra = {}) {
  const page = loadPage({ commands: { quit_app: () => null, ...extra } });
  const focused = [];
  page.el("exitHide").focus = () => focused.push("exitHide");
  const hides = [];
  page.context.shellBridge.window.hide = () => hides.push("hide");
  page.focused = focused;
  page.hides = hides;
  page.shown = (id) => !page.el(id).classList.contains("hidden");
  await page.settle();
  return page;
}

test("the exit dialog", async (t) => {
  const hints = [
    [true, "«Свернуть» — VPN продолжит работать, приложение останется в трее. " +
      "«Выйти» — соединение разорвётся, процессы закроются, порты освободятся."],
    [false, "«Свернуть» — приложение останется в трее и откроется по значку. " +
      "«Выйти» — закроется полностью, вместе со своими процессами."],
  ];
  for (const [connected, hint] of hints) {
    await t.test("close-requested while " + (connected ? "connected" : "disconnected"), async () => {
      const page = await exitPage();
      page.run("state").connected = connected;
      page.emit("close-requested", null);
      assert.equal(page.shown("exitAsk"), true);
      assert.equal(page.el("exitHint").textContent, hint);
      assert.deepEqual(page.focused, ["exitHide"]);
    });
  }
  const closers = [
    ["Свернуть в трей hides the window too", (p) => p.el("exitHide").click(), ["hide"]],
    ["Отмена", (p) => p.el("exitCancel").click(), []],
    ["the overlay", (p) => p.el("exitAsk").click(), []],
  ];
  for (const [name, act, hides] of closers) {
    await t.test(name, async () => {
      const page = await exitPage();
      page.emit("close-requested", null);
      await act(page);
      await page.settle();
      assert.equal(page.shown("exitAsk"), false);
      assert.deepEqual(page.hides, hides);
    });
  }
  await t.test("a click on the card is not one on the overlay", async () => {
    const page = await exitPage();
    page.emit("close-requested", null);
    page.el("exitAsk").listeners.click.forEach((h) => h({ target: page.el("exitHint") }));
    assert.equal(page.shown("exitAsk"), true);
  });
  await t.test("Выйти полностью", async () => {
    const page = await exitPage();
    page.emit("close-requested", null);
    await page.el("exitQuit").click();
    await page.settle();
    assert.deepEqual(["exitQuit", "exitHide", "exitCancel"].map((id) => page.el(id).disabled), [true, true, true]);
    assert.equal(page.el("exitHint").textContent, "Отключаюсь и закрываю процессы…");
    assert.deepEqual(page.calls.filter((c) => c.command === "quit_app").length, 1);
    // Still closable while the program winds down, and never enabled again.
    page.run("onEscape")({ key: "Escape" });
    assert.equal(page.shown("exitAsk"), false);
    page.emit("close-requested", null);
    assert.equal(page.el("exitQuit").disabled, true);
  });
});

test("Escape closes the topmost overlay only", async (t) => {
  const overlays = ["exitAsk", "pickSheet", "sheet"];
  const cases = [
    ["all three", ["exitAsk", "pickSheet", "sheet"], [["pickSheet", "sheet"], ["sheet"], [], []]],
    ["exit dialog and picker", ["exitAsk", "pickSheet"], [["pickSheet"], [], []]],
    ["picker and server sheet", ["pickSheet", "sheet"], [["sheet"], []]],
    ["the update prompt stays", ["updateAsk", "sheet"], [["updateAsk"], ["updateAsk"]]],
  ];
  for (const [name, open, after] of cases) {
    await t.test(name, async () => {
      const page = await exitPage();
      for (const id of open) page.el(id).classList.remove("hidden");
      for (const expected of after) {
        page.run("onEscape")({ key: "Escape" });
        const shown = [...overlays, "updateAsk"].filter((id) => page.shown(id));
        assert.deepEqual(shown.sort(), [...expected].sort());
      }
    });
  }
  await t.test("other keys do nothing", async () => {
    const page = await exitPage();
    page.el("exitAsk").classList.remove("hidden");
    page.run("onEscape")({ key: "Enter" });
    assert.equal(page.shown("exitAsk"), true);
  });
});
