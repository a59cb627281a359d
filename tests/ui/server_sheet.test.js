// The server sheet of app.js with a provider-sized list: which rows are drawn for a scroll
// position, the chosen row's mark as rows come and go, literal names, and picks at both ends.
// Layout is the test's: the panel's view height, and (where a case says so) row heights.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./page_context");

const VIEW = 560;

function servers(count, name = (i) => "Сервер " + (i + 1)) {
  return Array.from({ length: count }, (_, i) => ({ index: i, name: name(i), transport: "tls · ws" }));
}

// A page with `list` applied and the sheet's panel `VIEW` px high. `height` (of a row's name)
// gives rows a laid-out height, with an 8 px gap under each; without it nothing is laid out.
function sheetPage(list, { storage = {}, height } = {}) {
  const page = loadPage({ storage, commands: { connect: () => null } });
  const list_ = page.el("serverList");
  const panel = list_.parentElement;
  panel.clientHeight = VIEW;
  if (height) {
    const made = page.context.document.createElement;
    page.context.document.createElement = (tag) => {
      const node = made(tag);
      node.getBoundingClientRect = () => ({ height: height(node.innerHTML) });
      return node;
    };
    page.context.getComputedStyle = () => ({ marginBottom: "8px" });
  }
  page.context.applyServers(list);
  const scroll = (top) => {
    panel.scrollTop = top;
    for (const handler of panel.listeners.scroll || []) handler({ target: panel });
  };
  const rows = () => list_.children;
  const names = () => rows().map((r) => /<div>(.*?)<\/div>/.exec(r.innerHTML)[1]);
  const pad = (side) => parseFloat(list_.style["padding" + side]);
  return { page, panel, list: list_, scroll, rows, names, pad };
}

test("rowOffsets and rowWindow", async (t) => {
  const { rowOffsets, rowWindow } = loadPage().context;
  await t.test("offsets", () => {
    assert.deepEqual([...rowOffsets(new Float64Array([70, 80, 90]))], [0, 70, 150, 240]);
    assert.deepEqual([...rowOffsets(new Float64Array(0))], [0]);
  });
  const even = rowOffsets(new Float64Array(10000).fill(70));
  const uneven = rowOffsets(new Float64Array([10, 100, 10, 10]));
  // [offsets, top, height, margin, first, end]
  const cases = [
    ["the top, no margin", even, 0, 560, 0, 0, 8],
    ["a row's top at the view's top", even, 700, 140, 0, 10, 12],
    ["a row cut at both edges", even, 705, 140, 0, 10, 13],
    ["a margin on each side", even, 700, 140, 140, 8, 14],
    ["a margin above the top", even, 0, 560, 600, 0, 17],
    ["the end", even, 699440, 560, 600, 9983, 10000],
    ["past the end: the last row", even, 800000, 560, 0, 9999, 10000],
    ["a view of no height: the row under it", even, 735, 0, 0, 10, 11],
    ["uneven rows", uneven, 50, 10, 0, 1, 2],
    ["uneven rows, a margin", uneven, 50, 10, 55, 0, 3],
    ["no rows", rowOffsets(new Float64Array(0)), 0, 560, 600, 0, 0],
  ];
  for (const [name, offsets, top, height, margin, first, end] of cases) {
    await t.test(name, () => assert.deepEqual({ ...rowWindow(offsets, top, height, margin) }, { first, end }));
  }
});

test("the sheet draws the rows near the view of a 10,000-server list", async (t) => {
  await t.test("opened at the top: the rows in view, in order, then a margin; the list keeps its full height", async () => {
    const s = sheetPage(servers(10000));
    s.page.el("serverPick").click();
    assert.equal(s.page.el("sheet").hidden, false);
    const guess = s.page.run("sheetRowGuess");
    assert.equal(s.rows().length, Math.ceil(VIEW / guess));
    assert.deepEqual(s.names().slice(0, 3), ["Сервер 1", "Сервер 2", "Сервер 3"]);
    assert.equal(s.pad("Top"), 0);
    assert.equal(s.pad("Top") + s.rows().length * guess + s.pad("Bottom"), 10000 * guess);
    await s.page.settle();
    assert.equal(s.rows().length, Math.ceil((VIEW + s.page.run("SHEET_MARGIN")) / guess));
    assert.equal(s.names()[0], "Сервер 1");
    assert.equal(s.pad("Top") + s.rows().length * guess + s.pad("Bottom"), 10000 * guess);
  });
  await t.test("scrolled: the rows drawn cover the view, and the rest is padding", () => {
    const s = sheetPage(servers(10000));
    s.page.el("serverPick").click();
    const guess = s.page.run("sheetRowGuess");
    for (const top of [5000 * guess + 13, 120, 9990 * guess, 0, 7777 * guess]) {
      s.scroll(top);
      const first = s.pad("Top") / guess;
      assert.ok(s.pad("Top") <= top && s.pad("Top") + s.rows().length * guess >= top + VIEW, "covered at " + top);
      assert.equal(s.names()[0], "Сервер " + (first + 1));
      assert.equal(s.pad("Top") + s.rows().length * guess + s.pad("Bottom"), 10000 * guess);
      assert.ok(s.rows().length < 40);
    }
  });
  await t.test("the last row is reached at the bottom and picked", async () => {
    const s = sheetPage(servers(10000));
    s.page.el("serverPick").click();
    s.scroll(10000 * s.page.run("sheetRowGuess") - VIEW);
    assert.equal(s.pad("Bottom"), 0);
    const last = s.rows().at(-1);
    assert.equal(s.names().at(-1), "Сервер 10000");
    await last.click();
    assert.equal(s.page.run("state.selected"), 9999);
    assert.equal(s.page.storage.getItem("vm_server"), "9999");
    assert.equal(s.page.el("serverName").textContent, "Сервер 10000");
    assert.equal(s.page.el("sheet").hidden, true);
  });
  await t.test("a reopened sheet starts afresh from the list of the moment", () => {
    const s = sheetPage(servers(10000));
    s.page.el("serverPick").click();
    s.scroll(4000 * 73);
    s.page.context.applyServers(servers(3, (i) => "Новый " + i));
    s.scroll(0);
    s.page.el("serverPick").click();
    assert.deepEqual(s.names(), ["Новый 0", "Новый 1", "Новый 2"]);
    assert.equal(s.pad("Bottom"), 0);
  });
});

// A load that ends while the sheet is open replaces the list under it: the sheet shows the
// new list at once, and a click picks the server its row shows.
test("a list replaced under the open sheet", async (t) => {
  const shownName = (s, row) => /<div>(.*?)<\/div>/.exec(row.innerHTML)[1];
  const cases = [
    ["10,000 servers, then 20, scrolled to the end", servers(10000), servers(20, (i) => "Новый " + (i + 1)), 1e9],
    ["the same length in another order", servers(5), servers(5, (i) => "Сервер " + (5 - i)), 0],
  ];
  for (const [name, before, after, top] of cases) {
    await t.test(name, async () => {
      const s = sheetPage(before);
      s.page.el("serverPick").click();
      s.scroll(top);
      s.page.context.applyServers(after);
      const guess = s.page.run("sheetRowGuess");
      const first = s.pad("Top") / guess;
      assert.ok(s.rows().length > 0);
      assert.deepEqual(s.names(), after.slice(first, first + s.rows().length).map((x) => x.name));
      assert.equal(s.pad("Top") + s.pad("Bottom") + s.rows().length * guess, after.length * guess);
      const row = s.rows().at(-1);
      const clicked = shownName(s, row);
      await row.click();
      assert.equal(s.page.el("serverName").textContent, clicked);
      assert.equal(s.page.storage.getItem("vm_server"), String(after.findIndex((x) => x.name === clicked)));
      assert.equal(s.page.el("sheet").hidden, true);
    });
  }
  await t.test("a row of the list that went picks nothing", async () => {
    const s = sheetPage(servers(5));
    s.page.el("serverPick").click();
    const stale = s.rows()[3];
    s.page.context.applyServers(servers(5, (i) => "Другой " + (i + 1)));
    await stale.click();
    assert.equal(s.page.run("state.selected"), 0);
    assert.equal(s.page.el("serverName").textContent, "Другой 1");
    assert.equal(s.page.storage.getItem("vm_server"), null);
  });
});

test("the chosen server's mark as rows are drawn again", async () => {
  const s = sheetPage(servers(10000), { storage: { vm_server: "9990" } });
  const marked = () => s.rows().filter((r) => r.getAttribute("aria-selected") === "true").map((r) => s.names()[s.rows().indexOf(r)]);
  s.page.el("serverPick").click();
  assert.deepEqual(marked(), []);
  assert.ok(s.rows().every((r) => r.getAttribute("aria-selected") === "false"));
  s.scroll(10000 * 73 - VIEW);
  assert.deepEqual(marked(), ["Сервер 9991"]);
  s.scroll(9000 * 73);
  assert.deepEqual(marked(), []);
  s.scroll(9985 * 73);
  assert.deepEqual(marked(), ["Сервер 9991"]);
  await s.rows()[2].click();
  assert.equal(s.page.run("state.selected"), s.pad("Top") / 73 + 2);
  const picked = "Сервер " + (s.page.run("state.selected") + 1);
  s.page.el("serverPick").click();
  s.scroll(9985 * 73);
  assert.deepEqual(marked(), [picked]);
});

test("names and transports far down the list stay literal", () => {
  const hostile = '<img src=x onerror="alert(1)">';
  const list = servers(10000, (i) => (i === 9999 ? hostile : "Сервер " + (i + 1)));
  list[9999].transport = "<b>tcp</b> & ws";
  const s = sheetPage(list);
  s.page.el("serverPick").click();
  s.scroll(10000 * 73 - VIEW);
  const row = s.rows().at(-1);
  assert.equal(row.innerHTML.includes("<img"), false);
  assert.ok(row.innerHTML.includes("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"));
  assert.ok(row.innerHTML.includes("&lt;b&gt;tcp&lt;/b&gt; &amp; ws"));
});

test("rows of several heights", async (t) => {
  // Every third name is long and wraps its row to 97 px; the others are 61 px.
  const tall = (i) => i % 3 === 0;
  const list = () => servers(10000, (i) => (tall(i) ? "Длинное имя " : "Сервер ") + (i + 1));
  const height = (html) => (html.includes("Длинное") ? 97 : 61);
  // Where the browser puts a drawn row: the list's top padding, then the rows before it.
  const layoutTop = (s, row) => {
    let y = s.pad("Top");
    for (const r of s.rows()) {
      if (r === row) return y;
      y += height(r.innerHTML) + 8;
    }
    throw new Error("not drawn");
  };
  const atTop = (s) => s.rows().find((r) => layoutTop(s, r) + height(r.innerHTML) + 8 > s.panel.scrollTop);

  await t.test("the height most rows first drawn have counts for the rows not drawn yet", () => {
    const s = sheetPage(list(), { height });
    s.page.el("serverPick").click();
    // Row 0 is tall, yet most are 61 px: 69 px with the gap, and the list is about as long
    // as 10,000 of those (neither the first row's 105 px nor a fixed guess).
    assert.equal(s.page.run("sheetRowGuess"), 69);
    const drawn = s.rows().reduce((sum, r) => sum + height(r.innerHTML) + 8, 0);
    const total = s.pad("Top") + drawn + s.pad("Bottom");
    assert.ok(Math.abs(total - 690000) < 2000, String(total));
  });
  await t.test("scrolling up over rows of another height keeps what is in view in place", () => {
    const s = sheetPage(list(), { height });
    s.page.el("serverPick").click();
    s.scroll(6000 * 80);
    let prior = s.panel.scrollTop;
    for (let step = 0; step < 40; ++step) {
      const anchor = atTop(s);
      const seen = layoutTop(s, anchor) - s.panel.scrollTop;
      s.scroll(s.panel.scrollTop - 150);
      assert.equal(layoutTop(s, anchor) - s.panel.scrollTop, seen + 150, "step " + step);
      const end = s.rows().at(-1);
      assert.ok(s.pad("Top") <= s.panel.scrollTop && layoutTop(s, end) + 105 >= s.panel.scrollTop + VIEW, "covered");
      assert.ok(s.panel.scrollTop < prior);
      prior = s.panel.scrollTop;
    }
  });
  await t.test("the bottom reaches the last row with no padding under it", () => {
    const s = sheetPage(list(), { height });
    s.page.el("serverPick").click();
    s.scroll(1e9);
    assert.equal(s.names().at(-1), list()[9999].name);
    assert.equal(s.pad("Bottom"), 0);
  });
});
