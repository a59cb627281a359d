// Guest access on the page (activation, the guest form, the QR button and file input, "Войти в
// аккаунт") against fake native commands; the QR reading itself is guest_qr.test.js's.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./page_context");

const LINK = "https://sub.example/guest/1";
const SERVERS = [{ index: 0, name: "Амстердам", transport: "tls · tcp" }];
const UNRECOGNISED = "Ссылка не распознана. Нужна ссылка на подписку по https или QR из приложения владельца.";

function guestPage(commands = {}, storage = {}) {
  const page = loadPage({
    scripts: ["api.js", "guest.js", "app.js"],
    commands: { load_subscription: () => SERVERS, ...commands },
  });
  for (const [key, value] of Object.entries(storage)) page.storage.setItem(key, value);
  page.fire = (id, type) => {
    const node = page.el(id);
    return Promise.all((node.listeners[type] || []).map((h) => h({ target: node, preventDefault() {} })));
  };
  page.box = (id) => ({ text: page.el(id).textContent, kind: page.el(id).className });
  // The start-up's own state query and update check aside.
  page.sent = () => page.calls.map((c) => c.command).filter((c) => c !== "status" && c !== "check_update");
  return page;
}

test("activateGuestSubscription", async (t) => {
  await t.test("a link of no accepted form loads nothing", async () => {
    const page = guestPage();
    const wrapped = ["https://sub.example/guest/ma in", "velmoravpn://sub/https://sub.example/guest/ma in"];
    for (const raw of ["http://sub.example/1", "", "velmoravpn://", "javascript:alert(1)", ...wrapped]) {
      await page.run("activateGuestSubscription")(raw);
      assert.deepEqual(page.box("authMessage"), { text: UNRECOGNISED, kind: "msg err" });
    }
    assert.deepEqual(page.sent(), []);
    assert.equal(page.el("guestSubmit").disabled, false);
  });

  for (const [name, storage, guestMode] of [
    ["nobody signed in: guest mode", {}, true],
    ["a signed-in account uses the link instead", { vm_refresh: "R1", vm_access: "A1" }, false],
  ]) {
    await t.test(name, async () => {
      let during = null;
      const page = guestPage(
        {
          load_subscription: (args) => {
            during = {
              args: { ...args },
              stored: page.storage.getItem("vm_guest_subscription"),
              box: page.box("authMessage"),
              disabled: [page.el("guestSubmit").disabled, page.el("guestQrButton").disabled],
            };
            return SERVERS;
          },
        },
        storage,
      );
      page.run("state.subscriptions = [{ id: 1 }, { id: 2 }]; state.subIndex = 1; state.subscription = { id: 2 }");
      await page.run("activateGuestSubscription")("  velmoravpn://sub/" + encodeURIComponent(LINK) + "\n");
      assert.equal(during.args.url, LINK);
      assert.equal(during.stored, null);
      assert.deepEqual(during.box, { text: "Проверяю подписку…", kind: "msg info" });
      assert.deepEqual(during.disabled, [true, true]);
      assert.equal(page.storage.getItem("vm_guest_subscription"), LINK);
      const state = JSON.parse(page.run("JSON.stringify(state)"));
      assert.equal(state.guestMode, guestMode);
      assert.equal(state.usingSharedSubscription, true);
      assert.deepEqual([state.subscription, state.subscriptions, state.subIndex], [null, [], 0]);
      assert.deepEqual(state.servers, SERVERS);
      assert.equal(page.el("auth").hidden, true);
      assert.equal(page.el("home").hidden, false);
      assert.equal(page.el("serverName").textContent, "Амстердам");
      assert.equal(page.el("planName").textContent, "Гостевая подписка");
      assert.equal(page.el("guestAccountLogin").hidden, !guestMode);
      assert.deepEqual(page.box("homeMessage"), { text: "Гостевая подписка подключена.", kind: "msg info" });
      assert.deepEqual([page.el("guestSubmit").disabled, page.el("guestQrButton").disabled], [false, false]);
    });
  }

  await t.test("a subscription that does not load stores nothing", async () => {
    const page = guestPage({
      load_subscription: () => {
        throw "подписка пуста или в незнакомом формате";
      },
    });
    await page.run("activateGuestSubscription")(LINK);
    assert.deepEqual(page.box("authMessage"), {
      text: "Не удалось загрузить подписку: подписка пуста или в незнакомом формате",
      kind: "msg err",
    });
    assert.equal(page.storage.getItem("vm_guest_subscription"), null);
    assert.equal(page.el("auth").hidden, false);
    assert.equal(page.el("home").hidden, true);
    assert.deepEqual([page.el("guestSubmit").disabled, page.el("guestQrButton").disabled], [false, false]);
  });
});

test("the guest form sends the value as typed, after emptying the box", async () => {
  let box = null;
  const page = guestPage({ load_subscription: () => ((box = page.box("authMessage")), SERVERS) });
  page.run('message(byId("authMessage"), "старое")');
  page.el("guestLink").value = " " + LINK + " ";
  await page.fire("guestForm", "submit");
  assert.deepEqual(box, { text: "Проверяю подписку…", kind: "msg info" });
  assert.equal(page.calls.find((c) => c.command === "load_subscription").args.url, LINK);
});

test("the QR button empties the file input before opening its chooser", async () => {
  const page = guestPage();
  const input = page.el("guestQrFile");
  input.value = "C:\\fakepath\\code.png";
  let valueWhenOpened = null;
  input.click = () => (valueWhenOpened = input.value);
  await page.fire("guestQrButton", "click");
  assert.equal(valueWhenOpened, "");
});

test("a chosen file", async (t) => {
  // decodeQrFile answers from the test: a text, or a thrown value.
  function withReader(answer) {
    const page = guestPage();
    page.context.pageError = (text) => page.run("Error")(text);
    const real = page.context.GuestAccess;
    page.reads = [];
    page.context.GuestAccess = {
      parseSharedSubscription: real.parseSharedSubscription,
      decodeQrFile: async (file, decoder) => {
        page.reads.push({ file, decoder, disabled: page.el("guestQrButton").disabled, box: page.box("authMessage") });
        return answer.call(page.context);
      },
    };
    return page;
  }
  const cases = [
    ["a link is written into the field and activated", () => LINK, LINK, "Гостевая подписка подключена.", "homeMessage"],
    ["a code that is no link", () => "просто текст", "просто текст", UNRECOGNISED, "authMessage"],
    ["a reading failure shows its message", function () { throw this.pageError("QR-код не распознан. Выберите более чёткое изображение."); },
      "", "QR-код не распознан. Выберите более чёткое изображение.", "authMessage"],
    ["a failure without a message shows its text", () => { throw "сбой"; }, "", "сбой", "authMessage"],
  ];
  for (const [name, answer, field, text, box] of cases) {
    await t.test(name, async () => {
      const page = withReader(answer);
      page.el("guestLink").value = "";
      const file = { name: "code.png", size: 10 };
      page.el("guestQrFile").files = [file, { name: "second.png" }];
      await page.fire("guestQrFile", "change");
      assert.equal(page.reads.length, 1);
      assert.equal(page.reads[0].file, file);
      assert.equal(page.reads[0].decoder, undefined); // the page's global jsQR by default
      assert.equal(page.reads[0].disabled, true);
      assert.deepEqual(page.reads[0].box, { text: "Читаю QR-код…", kind: "msg info" });
      assert.equal(page.el("guestLink").value, field);
      assert.equal(page.el(box).textContent, text);
      assert.equal(page.el("guestQrButton").disabled, false);
    });
  }

  await t.test("no file: nothing happens", async () => {
    const page = withReader(() => LINK);
    page.el("guestQrFile").files = [];
    await page.fire("guestQrFile", "change");
    assert.equal(page.reads.length, 0);
    assert.equal(page.el("authMessage").textContent, "");
  });
});

test("Войти в аккаунт", async (t) => {
  const SAVED = { text: "Гостевая подписка сохранена. Войдите в свой аккаунт.", kind: "msg info" };
  const cases = [
    ["not connected: no native command", false, null, [], true],
    ["connected: disconnects first", true, null, ["disconnect"], true],
    ["a failed disconnect stops there", true, "не удалось отключиться", ["disconnect"], false],
  ];
  for (const [name, connected, failure, sent, toLogin] of cases) {
    await t.test(name, async () => {
      const page = guestPage({
        disconnect: () => {
          if (failure) throw failure;
          return null;
        },
      }, { vm_guest_subscription: LINK });
      page.run("hide(byId('auth')); show(byId('home'))");
      page.run("state.connected = " + connected);
      await page.fire("guestAccountLogin", "click");
      assert.deepEqual(page.sent(), sent);
      assert.equal(page.run("state.connected"), false);
      assert.equal(page.el("auth").hidden, !toLogin);
      assert.equal(page.el("home").hidden, toLogin);
      assert.deepEqual(page.box("authMessage"), toLogin ? SAVED : { text: "", kind: "msg hidden" });
      assert.equal(page.storage.getItem("vm_guest_subscription"), LINK);
    });
  }
});
