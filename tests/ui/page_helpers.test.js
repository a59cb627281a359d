// The page's pure helpers, run outside the web view (see page_context.js).
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage: loadScripts, FakeElement } = require("./page_context");

function loadPage() {
  return loadScripts().context;
}

function fakeElement() {
  return new FakeElement("div");
}

test("escape", async (t) => {
  const page = loadPage();
  const cases = [
    ["plain text", "Нидерланды 1", "Нидерланды 1"],
    ["markup", "<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"],
    ["ampersand first, so entities are not doubled wrongly", "&lt;", "&amp;lt;"],
    ["double quote", 'say "hi"', "say &quot;hi&quot;"],
    ["single quote stays", "it's", "it's"],
    ["all at once", `<a href="x">&</a>`, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"],
    ["number", 42, "42"],
    ["zero", 0, "0"],
    ["false", false, "false"],
    ["null", null, ""],
    ["undefined", undefined, ""],
  ];
  for (const [name, input, expected] of cases) {
    await t.test(name, () => assert.equal(page.escape(input), expected));
  }
});

test("message", async (t) => {
  const page = loadPage();
  const cases = [
    ["default kind is err", ["Ошибка"], "msg err", "Ошибка"],
    ["info", ["Готово", "info"], "msg info", "Готово"],
    ["empty text hides", ["", "info"], "msg info hidden", ""],
    ["no text hides", [undefined], "msg err hidden", ""],
    ["null text hides", [null, "info"], "msg info hidden", ""],
    ["a number is text", [0], "msg err", "0"],
  ];
  for (const [name, args, className, text] of cases) {
    await t.test(name, () => {
      const box = fakeElement();
      // Whatever the box held before, only msg, the kind and maybe hidden remain.
      box.className = "msg info hidden stale";
      box.textContent = "old";
      page.message(box, ...args);
      assert.equal(box.className, className);
      assert.equal(box.textContent, text);
    });
  }
});

test("blob drift goes there and back once per period", () => {
  const page = loadPage();
  const drift = { period: 26, dx: 70, dy: 50, grow: 0.08 };
  const at = (s) => page.blobTransform(drift, s);
  assert.equal(at(0), "translate(0.0px, 0.0px) scale(1.0000)");
  assert.equal(at(13), "translate(70.0px, 50.0px) scale(1.0800)");
  assert.equal(at(26), at(0));
  assert.equal(at(6.5), at(19.5));
});
